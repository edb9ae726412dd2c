#pragma once

#include "dicom/TagText.h"

#include <QAbstractListModel>

#include <dcmtk/dcmdata/dctag.h>

#include <optional>
#include <vector>

namespace Quillon {

// The tags to dump, in order; the same tag may be listed more than once.
class TagModel : public QAbstractListModel
{
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;
    ~TagModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // "PatientName (0010,0010)"
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    void addTag(const DcmTag& tag);
    void setTag(int row, const DcmTag& tag);
    DcmTag tag(int row) const;
    int size() const;
    const std::vector<DcmTag>& tags() const { return m_tags; }

private:
    std::vector<DcmTag> m_tags;
};

} // namespace Quillon
