#pragma once

#include <QAbstractItemModel>
#include <QString>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dctag.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quillon {

// One node of a C-FIND query layout: the invisible root, an attribute with its match value, a sequence, or
// one item of a sequence. A well-formed tree has Tag and Sequence nodes below the root and below every
// SequenceItem, only SequenceItem nodes below a Sequence, and nothing below a Tag.
class QueryModelItem
{
public:
    enum Type
    {
        Root = 0,
        Tag = 1,
        Sequence = 2,
        SequenceItem = 3
    };

    QueryModelItem() = default;
    QueryModelItem(const QueryModelItem&) = delete;
    QueryModelItem& operator=(const QueryModelItem&) = delete;
    virtual ~QueryModelItem();

    virtual Type type() const = 0;
    // What a view shows for the node.
    virtual QString text() const = 0;

    // Throws std::logic_error for a row outside 0 ... childCount() - 1.
    QueryModelItem* child(int row) const;
    int childCount() const;
    // Position among the parent's children; 0 without a parent.
    int row() const;
    QueryModelItem* parent() const;

    void appendChild(std::unique_ptr<QueryModelItem> child);
    // Deletes the child with its subtree; a row out of range does nothing.
    void removeChild(int row);
    // Deletes rows first ... first + count - 1, the last one first; nothing unless all of them exist.
    void removeChildren(int first, int count);
    // Puts item at row and deletes the node that was there with its subtree. For a row out of range nothing
    // changes and item is deleted.
    void replaceChild(int row, std::unique_ptr<QueryModelItem> item);
    // Moves every child of other, in order, to the end of this node's children.
    void takeChildrenFrom(QueryModelItem& other);

private:
    std::vector<std::unique_ptr<QueryModelItem>> m_children;
    QueryModelItem* m_parent = nullptr;
};

class RootModelItem : public QueryModelItem
{
public:
    Type type() const override { return Root; }
    QString text() const override { return {}; }
};

// An attribute and its match value; "(0008,0050) AccessionNumber: \"\"".
class TagModelItem : public QueryModelItem
{
public:
    TagModelItem(DcmTag tag, QString value);
    Type type() const override { return Tag; }
    QString text() const override;
    const DcmTag& tag() const { return m_tag; }
    const QString& value() const { return m_value; }

private:
    DcmTag m_tag;
    QString m_value;
};

// A sequence attribute; "(0040,0100) ScheduledProcedureStepSequence".
class SequenceModelItem : public QueryModelItem
{
public:
    explicit SequenceModelItem(DcmTag tag);
    Type type() const override { return Sequence; }
    QString text() const override;
    const DcmTag& tag() const { return m_tag; }

private:
    DcmTag m_tag;
};

// One item of a sequence; "Item #n", counted from 1.
class SequenceItemModelItem : public QueryModelItem
{
public:
    Type type() const override { return SequenceItem; }
    QString text() const override;
};

// A Tag node for the key, with its dictionary VR and an empty value.
std::unique_ptr<QueryModelItem> makeTagItem(const DcmTagKey& key);

// The query layout as a read-only, one-column item model. Every index carries its node's address.
class QueryModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    using QAbstractItemModel::QAbstractItemModel;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The node of a valid index, else the root.
    QueryModelItem* itemFromIndex(const QModelIndex& index) const;
    // The index of a node of this model; the invalid index for the root.
    QModelIndex indexFromItem(const QueryModelItem* item) const;
    QueryModelItem::Type itemType(const QModelIndex& index) const;
    const QueryModelItem& root() const { return m_root; }

    // Appends item as the last child of the node of parent (the root for an invalid index).
    void appendItem(std::unique_ptr<QueryModelItem> item, const QModelIndex& parent);
    // Removes the node with its subtree; the root stays. The sequence items after a removed item are
    // renumbered, which dataChanged announces.
    void removeItem(const QModelIndex& index);
    // Puts item in place of the node, as a model reset. When a Sequence without items replaces a Sequence,
    // it takes over the old one's items; otherwise the old subtree is deleted.
    void replaceItem(const QModelIndex& index, std::unique_ptr<QueryModelItem> item);
    void clear();

private:
    mutable RootModelItem m_root;
};

// The C-FIND identifier for the tree, in the model's own order (not a view's). Every Tag node gives an
// element: its value as UTF-8 (a backslash separates values), or, when the value is empty, an empty element
// of the dictionary VR (UN for a tag that the dictionary does not know) as a return key. Elements end up in
// tag order. What cannot go into the identifier is left out with a sentence in warnings: a non-empty value
// for a VR that takes no text, a second Sequence node for a tag that is already there. A later Tag node for
// a tag that is already there replaces the earlier element, also with a warning. A node of the wrong type
// for its place is a programming error: std::logic_error.
DcmDataset buildQueryDataset(const QueryModel& model, std::vector<std::string>* warnings = nullptr);

// The tree below root as compact JSON text: an array of nodes, each {"type": "Tag", "tag": "gggg,eeee",
// "value": "..."}, {"type": "Sequence", "tag": "gggg,eeee", "children": [...]} or
// {"type": "SequenceItem", "children": [...]}.
QString queryLayoutToText(const QueryModelItem& root);

// The top-level nodes of a tree written by queryLayoutToText. Anything else (not JSON, unknown or missing
// members, a malformed tag, a node in the wrong place, a Sequence whose tag is not of VR SQ) gives nothing.
std::optional<std::vector<std::unique_ptr<QueryModelItem>>> queryLayoutFromText(const QString& text);

} // namespace Quillon
