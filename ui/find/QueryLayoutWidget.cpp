/*
 * Shows a query tree sorted in a view and turns the user's changes into changes of the model
 * behind it. The view and its selection work with indexes of the proxy, while m_model takes its
 * own, so an index from the view has to pass through mapToSource() first. Whole trees come in
 * through setNodes(), from a default layout or from text, and go out as text or as a dataset.
 * m_level is set together with the tree and tells reset() which default to restore.
 */
#include "ui/find/QueryLayoutWidget.h"

#include "dicom/QueryLayouts.h"
#include "ui/find/QueryLayoutDialog.h"
#include "ui_QueryLayoutWidget.h"

#include <QKeyEvent>

#include <stdexcept>

namespace Quillon {

QueryLayoutWidget::QueryLayoutWidget(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::QueryLayoutWidget>())
{
    m_ui->setupUi(this);
    m_proxy.setSourceModel(&m_model);
    m_ui->treeView->setModel(&m_proxy);
    m_ui->treeView->sortByColumn(0, Qt::AscendingOrder);
    // After the view has taken the new rows in.
    connect(&m_proxy, &QAbstractItemModel::rowsInserted, m_ui->treeView, &QTreeView::expandAll);
    connect(m_ui->treeView, &QTreeView::doubleClicked, this, &QueryLayoutWidget::editIndex);
    connect(m_ui->pushButtonAdd, &QPushButton::clicked, this, &QueryLayoutWidget::add);
    connect(m_ui->pushButtonEdit, &QPushButton::clicked, this, &QueryLayoutWidget::edit);
    connect(m_ui->pushButtonRemove, &QPushButton::clicked, this, &QueryLayoutWidget::remove);
    connect(m_ui->pushButtonReset, &QPushButton::clicked, this, &QueryLayoutWidget::reset);
    // The view gets its selection model in setModel(), so this connection has to come after that
    // call.
    connect(m_ui->treeView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &QueryLayoutWidget::itemSelectionChanged);
    // A model reset clears the selection without selectionChanged, so the buttons are brought up
    // to date from here.
    connect(&m_proxy, &QAbstractItemModel::modelReset, this, &QueryLayoutWidget::itemSelectionChanged);
    itemSelectionChanged();
}

QueryLayoutWidget::~QueryLayoutWidget() = default;

void QueryLayoutWidget::applyDefaultLayout(int level)
{
    m_level = level;
    // The range is checked before the cast to QueryLevel: 0 to 4 have a default tree, while -1 or
    // 5 gives an empty one.
    const bool known =
        level >= static_cast<int>(QueryLevel::Worklist) && level <= static_cast<int>(QueryLevel::Image);
    setNodes(known ? defaultQueryLayout(static_cast<QueryLevel>(level))
                   : std::vector<std::unique_ptr<QueryModelItem>>{});
}

bool QueryLayoutWidget::applyLayoutText(int level, const QString& text)
{
    std::optional<std::vector<std::unique_ptr<QueryModelItem>>> nodes = queryLayoutFromText(text);
    if (!nodes) {
        applyDefaultLayout(level);
        return false;
    }
    m_level = level;
    setNodes(std::move(*nodes));
    return true;
}

QString QueryLayoutWidget::layoutText() const
{
    return queryLayoutToText(m_model.root());
}

int QueryLayoutWidget::level() const
{
    return m_level;
}

DcmDataset QueryLayoutWidget::queryDataset(std::vector<std::string>* warnings) const
{
    return buildQueryDataset(m_model, warnings);
}

void QueryLayoutWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete && m_ui->treeView->selectionModel()->hasSelection()) {
        remove();
    } else {
        // An ignored key goes on to the parent widget, so a page around the editor can still act
        // on Return, for instance.
        event->ignore();
    }
}

void QueryLayoutWidget::itemSelectionChanged()
{
    const bool hasSelection = m_ui->treeView->selectionModel()->hasSelection();
    m_ui->pushButtonEdit->setEnabled(hasSelection &&
                                     m_model.itemType(selectedIndex()) != QueryModelItem::SequenceItem);
    m_ui->pushButtonRemove->setEnabled(hasSelection);
}

void QueryLayoutWidget::add()
{
    const QModelIndex selected = selectedIndex();
    const int parentType = m_model.itemType(selected);
    std::unique_ptr<QueryModelItem> item = QueryLayoutDialog::createItem(parentType, this);
    if (!item) {
        return;
    }
    switch (parentType) {
    case QueryModelItem::Root:
    // A Tag takes no children, so with a Tag selected the new node goes to the top level, at
    // whatever depth that Tag lies.
    case QueryModelItem::Tag:
        m_model.appendItem(std::move(item), QModelIndex());
        break;
    case QueryModelItem::Sequence:
    case QueryModelItem::SequenceItem:
        m_model.appendItem(std::move(item), selected);
        break;
    default:
        throw std::logic_error("Don't know whether to add item with parent type " +
                               std::to_string(parentType) + " top-level or as child node.");
    }
}

void QueryLayoutWidget::edit()
{
    const QModelIndexList selected = m_ui->treeView->selectionModel()->selectedIndexes();
    if (!selected.isEmpty()) {
        editIndex(selected.first());
    }
}

void QueryLayoutWidget::editIndex(QModelIndex index)
{
    const QModelIndex modelIndex = m_proxy.mapToSource(index);
    // The Edit button is disabled for a SequenceItem, but a double click can still hit one, and
    // editItem() would throw for it.
    if (!modelIndex.isValid() || m_model.itemType(modelIndex) == QueryModelItem::SequenceItem) {
        return;
    }
    const QueryModelItem* node = m_model.itemFromIndex(modelIndex);
    std::unique_ptr<QueryModelItem> item = QueryLayoutDialog::editItem(*node, this);
    if (!item) {
        return;
    }
    // Parent and row are read before replaceItem(), where node gives way to the new one. The row
    // stays the same in the model, though the proxy may sort the node to another place.
    const QueryModelItem* parentNode = node->parent();
    const int row = modelIndex.row();
    m_model.replaceItem(modelIndex, std::move(item));
    // The reset has invalidated every index: find the edited node again through its parent.
    const QModelIndex edited =
        m_proxy.mapFromSource(m_model.index(row, 0, m_model.indexFromItem(parentNode)));
    m_ui->treeView->selectionModel()->setCurrentIndex(edited, QItemSelectionModel::ClearAndSelect);
    // The reset leaves the tree collapsed and sends no rowsInserted, so the expandAll() connected
    // to that signal does not run.
    m_ui->treeView->expandAll();
}

void QueryLayoutWidget::remove()
{
    const QModelIndex selected = selectedIndex();
    if (selected.isValid()) {
        m_model.removeItem(selected);
    }
}

void QueryLayoutWidget::reset()
{
    applyDefaultLayout(m_level);
}

QModelIndex QueryLayoutWidget::selectedIndex() const
{
    const QModelIndexList selected = m_ui->treeView->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QModelIndex() : m_proxy.mapToSource(selected.first());
}

void QueryLayoutWidget::setNodes(std::vector<std::unique_ptr<QueryModelItem>> nodes)
{
    // Clearing first makes this a replacement; an empty list therefore leaves an empty tree.
    m_model.clear();
    for (auto& node : nodes) {
        m_model.appendItem(std::move(node), QModelIndex());
    }
}

} // namespace Quillon
