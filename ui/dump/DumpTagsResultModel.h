#pragma once

#include "tasks/DumpTagsTask.h"

#include <QAbstractTableModel>

#include <vector>

namespace Quillon {

// The tags read from the files: one row per file, one column per tag.
class DumpTagsResultModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;
    ~DumpTagsResultModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Columns read "0010,0010" with the tag's name as tool tip; rows show the file name with the whole path
    // as tool tip.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void setResults(std::vector<DumpTagsResult> results);
    const std::vector<DumpTagsResult>& results() const { return m_results; }

private:
    std::vector<DumpTagsResult> m_results;
};

} // namespace Quillon
