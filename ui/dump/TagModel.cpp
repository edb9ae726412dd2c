#include "ui/dump/TagModel.h"

#include <QRegularExpression>

namespace Quillon {

namespace {

QString fourHexDigits(Uint16 number)
{
    return QString("%1").arg(number, 4, 16, QChar('0')).toUpper();
}

} // namespace

QString groupElementText(const DcmTagKey& tag)
{
    return fourHexDigits(tag.getGroup()) + ',' + fourHexDigits(tag.getElement());
}

std::optional<DcmTagKey> tagFromGroupElementText(const QString& text)
{
    static const QRegularExpression pattern("^([0-9A-Fa-f]{4}),([0-9A-Fa-f]{4})$");
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return DcmTagKey(static_cast<Uint16>(match.captured(1).toUInt(nullptr, 16)),
                     static_cast<Uint16>(match.captured(2).toUInt(nullptr, 16)));
}

QString tagName(const DcmTag& tag)
{
    // The toolkit looks the name up on first use and keeps it in the object, so it asks a copy.
    DcmTag copy(tag);
    return QString::fromLatin1(copy.getTagName());
}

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
    return QString("%1 (%2)").arg(tagName(tag), groupElementText(tag));
}

bool TagModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (parent.isValid() || row < 0 || count < 1 || row + count > size()) {
        return false;
    }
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
