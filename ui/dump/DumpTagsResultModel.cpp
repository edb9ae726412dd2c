/*
 * Presents finished dump results as a read-only table with files down and tags across. The column
 * count and the column headers are taken from the first result, so the results passed to
 * setResults must list the same tags in the same order. Replacing them resets the model, which
 * makes attached views read everything anew.
 */
#include "ui/dump/DumpTagsResultModel.h"

#include "ui/dump/TagModel.h"

namespace Quillon {

namespace {

QString pathText(const std::filesystem::path& path)
{
    return QString::fromStdString(path.u8string());
}

} // namespace

DumpTagsResultModel::~DumpTagsResultModel() = default;

int DumpTagsResultModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_results.size());
}

// Three files read for two tags give 3 rows and 2 columns; without results there is no first row
// to ask, hence 0.
int DumpTagsResultModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || m_results.empty() ? 0 : static_cast<int>(m_results.front().tagValues.size());
}

QVariant DumpTagsResultModel::data(const QModelIndex& index, int role) const
{
    // The column is checked against the first row's width alone, so a result with fewer values
    // would be read past its end.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount() ||
        role != Qt::DisplayRole) {
        return QVariant();
    }
    return m_results[static_cast<std::size_t>(index.row())]
        .tagValues[static_cast<std::size_t>(index.column())]
        .second;
}

QVariant DumpTagsResultModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The two roles share the range checks below: display gives the short form, the tool tip the
    // long one.
    if (section < 0 || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) {
        return QVariant();
    }
    if (orientation == Qt::Horizontal && section < columnCount()) {
        const DcmTag& tag = m_results.front().tagValues[static_cast<std::size_t>(section)].first;
        return role == Qt::DisplayRole ? tagTitle(tag) : tagName(tag);
    }
    if (orientation == Qt::Vertical && section < rowCount()) {
        const std::filesystem::path& path = m_results[static_cast<std::size_t>(section)].sourcePath;
        return role == Qt::DisplayRole ? pathText(path.filename()) : pathText(path);
    }
    return QVariant();
}

void DumpTagsResultModel::setResults(std::vector<DumpTagsResult> results)
{
    beginResetModel();
    m_results = std::move(results);
    endResetModel();
}

} // namespace Quillon
