/*
 * Presents a folder comparison as a flat table whose rows are released bit by bit. setDiff() takes
 * the shared result and sorts indices into it, leaving the entries themselves untouched, and
 * starts with no row visible. appendRows() then raises m_shown, and the view sees only the rows
 * below that mark. Every row is looked up through m_order, so a row number is not an index into
 * the entries.
 */
#include "ui/dump/DiffFolderModel.h"

#include <algorithm>
#include <numeric>

namespace Quillon {

DiffFolderModel::DiffFolderModel(QObject* parent) : QAbstractTableModel(parent) {}

void DiffFolderModel::setDiff(std::shared_ptr<const FolderDiff> diff, QString leftName, QString rightName)
{
    beginResetModel();
    m_diff = std::move(diff);
    m_leftName = std::move(leftName);
    m_rightName = std::move(rightName);
    m_shown = 0;
    // Holds one index per entry, or none for a null diff, which gives an empty table.
    m_order.resize(m_diff ? m_diff->entries.size() : 0);
    std::iota(m_order.begin(), m_order.end(), 0);
    if (m_diff) {
        // The entries come by UID; a stable sort by kind keeps that order within a kind.
        const std::vector<FolderDiffEntry>& entries = m_diff->entries;
        // Kinds follow the order of their enum values. If entries 0, 1 and 2 have kinds 2, 1 and
        // 2, the order becomes 1, 0, 2.
        std::stable_sort(m_order.begin(), m_order.end(),
                         [&entries](int a, int b) { return entries[a].kind < entries[b].kind; });
    }
    endResetModel();
}

bool DiffFolderModel::appendRows(int count)
{
    // Returns whether rows are still pending. With 1000 of 1200 rows shown and a count of 500, 200
    // are added: rows 1000 to 1199 are announced, the last one included, and the result is false.
    const int rows = std::min(count, pendingRows());
    if (rows > 0) {
        // Views must be told before the row count changes, so m_shown is raised only between the
        // begin and end calls.
        beginInsertRows({}, m_shown, m_shown + rows - 1);
        m_shown += rows;
        endInsertRows();
    }
    return pendingRows() > 0;
}

int DiffFolderModel::pendingRows() const
{
    return static_cast<int>(m_order.size()) - m_shown;
}

const FolderDiffEntry& DiffFolderModel::entry(int row) const
{
    // Needs a diff to be set. The row is checked against the whole order, not against m_shown, and
    // at() throws for one outside it.
    return m_diff->entries.at(static_cast<std::size_t>(m_order.at(static_cast<std::size_t>(row))));
}

int DiffFolderModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : m_shown;
}

int DiffFolderModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString DiffFolderModel::kindText(FolderDiffEntry::Kind kind) const
{
    switch (kind) {
    case FolderDiffEntry::Kind::OnlyLeft:
        return tr("only in %1").arg(m_leftName);
    case FolderDiffEntry::Kind::OnlyRight:
        return tr("only in %1").arg(m_rightName);
    case FolderDiffEntry::Kind::Changed:
        return tr("changed");
    case FolderDiffEntry::Kind::DuplicateLeft:
        return tr("duplicate in %1").arg(m_leftName);
    case FolderDiffEntry::Kind::DuplicateRight:
        return tr("duplicate in %1").arg(m_rightName);
    case FolderDiffEntry::Kind::Unreadable:
        return tr("unreadable");
    }
    return {};
}

QVariant DiffFolderModel::data(const QModelIndex& index, int role) const
{
    // The tooltip gives the same text as the cell, so a value cut off by a narrow column can still
    // be read in full.
    if (!index.isValid() || index.row() >= m_shown || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) {
        return {};
    }
    const FolderDiffEntry& e = entry(index.row());
    switch (index.column()) {
    case KindColumn:
        return kindText(e.kind);
    case UidColumn:
        return e.sopInstanceUid;
    case ElementsColumn:
        if (e.kind != FolderDiffEntry::Kind::Changed) {
            return {};
        }
        // A total of 7 with 2 ignored reads "7 (2 ignored)"; without ignored elements the number
        // stands alone.
        return e.counts.ignored > 0 ? tr("%1 (%2 ignored)").arg(e.counts.total()).arg(e.counts.ignored)
                                    : QString::number(e.counts.total());
    case LeftFileColumn:
        return e.leftFile;
    case RightFileColumn:
        return e.rightFile;
    case NoteColumn:
        return e.message;
    default:
        return {};
    }
}

QVariant DiffFolderModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        // The base class numbers the rows from 1 in the vertical header.
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
    case KindColumn:
        return tr("Difference");
    case UidColumn:
        return tr("SOP Instance UID");
    case ElementsColumn:
        return tr("Changed elements");
    case LeftFileColumn:
        return tr("Left file");
    case RightFileColumn:
        return tr("Right file");
    case NoteColumn:
        return tr("Note");
    default:
        return {};
    }
}

} // namespace Quillon
