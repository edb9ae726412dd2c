#pragma once

#include "dicom/QueryModel.h"

#include <QSortFilterProxyModel>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace Ui {
class QueryLayoutWidget;
}

namespace Quillon {

// Edits the C-FIND identifier of one query level as a tree: a sorted view of the QueryModel with Add, Edit,
// Remove and Reset. Each level (Worklist 0, Patient 1, Study 2, Series 3, Image 4) has its default tree.
class QueryLayoutWidget : public QWidget
{
    Q_OBJECT

public:
    explicit QueryLayoutWidget(QWidget* parent = nullptr);
    ~QueryLayoutWidget() override;

    // Sets the level and replaces the tree with the level's default tree (empty for an unknown level).
    void applyDefaultLayout(int level);
    // Sets the level and the tree written by layoutText(). Text that is not such a tree gives the level's
    // default tree and false.
    bool applyLayoutText(int level, const QString& text);
    // The tree as text, to be given back to applyLayoutText.
    QString layoutText() const;
    // The level of the current tree.
    int level() const;

    // The identifier for the tree; what had to be left out of it is described in warnings.
    DcmDataset queryDataset(std::vector<std::string>* warnings = nullptr) const;

protected:
    // Delete removes the selected node.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void itemSelectionChanged();
    void add();
    void edit();
    void editIndex(QModelIndex index);
    void remove();
    // The level's default tree; the user's changes are lost.
    void reset();

private:
    // The first selected node's model index; the invalid index when nothing is selected.
    QModelIndex selectedIndex() const;
    void setNodes(std::vector<std::unique_ptr<QueryModelItem>> nodes);

    std::unique_ptr<Ui::QueryLayoutWidget> m_ui;
    QueryModel m_model;
    QSortFilterProxyModel m_proxy;
    int m_level = 0;
};

} // namespace Quillon
