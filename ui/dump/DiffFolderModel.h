#pragma once

#include "tasks/FolderDiff.h"

#include <QAbstractTableModel>

#include <memory>
#include <vector>

namespace Quillon {

// The entries of a folder comparison as table rows, grouped by kind (only left, only right, changed,
// duplicates, unreadable files) and by SOP Instance UID within a kind. The rows are taken in by the batch
// (appendRows), so that a comparison of any size goes into a view without holding the window.
class DiffFolderModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        KindColumn,
        UidColumn,
        ElementsColumn,
        LeftFileColumn,
        RightFileColumn,
        NoteColumn,
        ColumnCount
    };

    explicit DiffFolderModel(QObject* parent = nullptr);

    // Takes the comparison in, with no row shown yet; the names tell the two folders apart in the rows.
    void setDiff(std::shared_ptr<const FolderDiff> diff, QString leftName, QString rightName);
    // Shows up to count more rows; false once every row is shown.
    bool appendRows(int count);
    int pendingRows() const;

    // The entry of a shown row.
    const FolderDiffEntry& entry(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QString kindText(FolderDiffEntry::Kind kind) const;

    std::shared_ptr<const FolderDiff> m_diff;
    // The entries' indexes in the order of the rows.
    std::vector<int> m_order;
    int m_shown = 0;
    QString m_leftName;
    QString m_rightName;
};

} // namespace Quillon
