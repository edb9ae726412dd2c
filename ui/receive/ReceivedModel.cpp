/*
 * Keeps the newest received instances in a deque, newest at the front, and serves them to views as
 * a table. New batches are inserted at the top and the surplus is removed from the bottom, each
 * step announced to the views by its own begin and end calls. Each row carries an arrival number,
 * which gives the time column a strict sort order. Display text and sort values come from the same
 * rows through different roles.
 */
#include "ui/receive/ReceivedModel.h"

#include <QDate>
#include <QDir>
#include <QLocale>

#include <algorithm>

namespace Quillon {

namespace {

// "20260102" as "2026-01-02"; anything that is not a date as it came.
QString dateText(const QString& studyDate)
{
    const QDate date = QDate::fromString(studyDate, "yyyyMMdd");
    // "20260230" names no existing day and is returned unchanged.
    return date.isValid() ? date.toString(Qt::ISODate) : studyDate;
}

QString sizeText(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace

ReceivedModel::ReceivedModel(QObject* parent) : QAbstractTableModel(parent) {}

int ReceivedModel::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ReceivedModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// With the folder "/data/in", "/data/in/a/1.dcm" is shown as "a/1.dcm". A file outside it, such as
// "/data/out/1.dcm", would become "../out/1.dcm" and is shown with its full path instead.
QString ReceivedModel::fileText(const ReceivedInstance& instance) const
{
    QString shown = m_folder.isEmpty() ? instance.path : QDir(m_folder).relativeFilePath(instance.path);
    if (shown.startsWith("..")) {
        shown = instance.path;
    }
    shown = QDir::toNativeSeparators(shown);
    return instance.duplicate ? tr("%1 (duplicate)").arg(shown) : shown;
}

QVariant ReceivedModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= ColumnCount) {
        return {};
    }
    const Row& entry = m_rows[static_cast<size_t>(index.row())];
    const ReceivedInstance& row = entry.instance;
    if (role == Qt::UserRole) {
        switch (index.column()) {
        case Time:
            return entry.arrival;
        case Size:
            return row.size;
        // The raw yyyyMMdd text sorts in date order as it is.
        case StudyDate:
            return row.studyDate;
        default:
            return data(index, Qt::DisplayRole);
        }
    }
    if (role == Qt::ToolTipRole) {
        switch (index.column()) {
        case SopClass:
            return row.sopClassUid;
        case TransferSyntax:
            return row.transferSyntaxUid;
        case Size:
            return tr("%L1 bytes").arg(row.size);
        case File:
            return QDir::toNativeSeparators(row.path);
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == Size) {
        return int(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    switch (index.column()) {
    case Time:
        return row.time.toString("yyyy-MM-dd hh:mm:ss");
    case CallingAet:
        return row.callingAet;
    case PatientName:
        return row.patientName;
    case StudyDate:
        return dateText(row.studyDate);
    case Modality:
        return row.modality;
    case SopClass:
        return row.sopClassName;
    case TransferSyntax:
        return row.transferSyntaxName;
    case Size:
        return sizeText(row.size);
    case File:
        return fileText(row);
    default:
        return {};
    }
}

QVariant ReceivedModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        // The base class numbers the rows for the vertical header.
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
    case Time:
        return tr("Time");
    case CallingAet:
        return tr("Calling AE");
    case PatientName:
        return tr("Patient name");
    case StudyDate:
        return tr("Study date");
    case Modality:
        return tr("Modality");
    case SopClass:
        return tr("SOP class");
    case TransferSyntax:
        return tr("Transfer syntax");
    case Size:
        return tr("Size");
    case File:
        return tr("File");
    default:
        return {};
    }
}

// With a maximum of 10,000 and 9,990 rows present, a batch of 20 first makes 10,010 rows; the 10
// oldest are then removed and counted. A batch of 10,003 skips its own first 3 and pushes out all
// the rows from before.
void ReceivedModel::add(const std::vector<ReceivedInstance>& instances)
{
    if (instances.empty()) {
        return;
    }
    // Only the newest that fit are inserted; the others count as dropped straight away.
    const size_t fitting = std::min(instances.size(), static_cast<size_t>(m_maximumRows));
    m_droppedRows += static_cast<qint64>(instances.size() - fitting);
    // The maximum is at least 1 and the batch is not empty, so the last row index here is not
    // negative.
    beginInsertRows(QModelIndex(), 0, static_cast<int>(fitting) - 1);
    // Goes from old to new with push_front, so the newest instance ends in row 0 with the highest
    // arrival number.
    for (size_t i = instances.size() - fitting; i < instances.size(); ++i) {
        m_rows.push_front(Row{++m_arrivals, instances[i]});
    }
    endInsertRows();
    dropBeyondMaximum();
}

void ReceivedModel::dropBeyondMaximum()
{
    const int count = rowCount();
    if (count <= m_maximumRows) {
        return;
    }
    // The oldest rows are at the end, so the surplus is one range at the bottom.
    beginRemoveRows(QModelIndex(), m_maximumRows, count - 1);
    m_droppedRows += count - m_maximumRows;
    m_rows.resize(static_cast<size_t>(m_maximumRows));
    endRemoveRows();
}

// Starts the counts anew as well; the folder and the maximum stay.
void ReceivedModel::clear()
{
    beginResetModel();
    m_rows.clear();
    m_droppedRows = 0;
    m_arrivals = 0;
    endResetModel();
}

// Views are not told of the change, so set the folder while the table is empty.
void ReceivedModel::setFolder(const QString& folder)
{
    m_folder = folder;
}

void ReceivedModel::setMaximumRows(int rows)
{
    // At least one row is kept, which add() relies on. A larger maximum does not bring back rows
    // already dropped.
    m_maximumRows = std::max(1, rows);
    dropBeyondMaximum();
}

} // namespace Quillon
