/*
 * Holds the tag list as a flat, editable Qt model. Each change to the vector is announced to the
 * views, with insertions and removals bracketed by the begin and end calls Qt requires.
 */
#include "ui/dump/TagModel.h"

namespace Quillon {

TagModel::~TagModel() = default;

int TagModel::rowCount(const QModelIndex&) const
{
    return size();
}

QVariant TagModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= size() || role != Qt::DisplayRole) {
        return QVariant();
    }
    const DcmTag& tag = m_tags[static_cast<std::size_t>(index.row())];
    return tagTitle(tag);
}

bool TagModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (parent.isValid() || row < 0 || count < 1 || row + count > size()) {
        return false;
    }
    // Qt wants the last row inclusive, while erase takes an end past it: row 2 and count 2
    // announce rows 2 to 3 and erase up to index 4.
    beginRemoveRows(parent, row, row + count - 1);
    m_tags.erase(m_tags.begin() + row, m_tags.begin() + row + count);
    endRemoveRows();
    return true;
}

void TagModel::addTag(const DcmTag& tag)
{
    beginInsertRows(QModelIndex(), size(), size());
    m_tags.push_back(tag);
    endInsertRows();
}

void TagModel::setTag(int row, const DcmTag& tag)
{
    // at() throws for a row outside the list, before any change is announced.
    m_tags.at(static_cast<std::size_t>(row)) = tag;
    emit dataChanged(index(row), index(row));
}

DcmTag TagModel::tag(int row) const
{
    return m_tags.at(static_cast<std::size_t>(row));
}

int TagModel::size() const
{
    return static_cast<int>(m_tags.size());
}

} // namespace Quillon
