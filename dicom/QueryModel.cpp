/*
 * Holds a query as a tree of nodes, shows it through Qt's item model interface and turns it into a
 * DICOM data set or into JSON text and back. Parents own their children, and a child points back
 * to its parent without owning it; the model's indexes carry raw node pointers, so changes to a
 * displayed tree must go through QueryModel, which tells the views. The builder and the JSON
 * reader demand the same shape: tags and sequences at the top and inside items, and only items
 * inside a sequence.
 */
#include "dicom/QueryModel.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace Quillon {

// QueryModelItem

QueryModelItem::~QueryModelItem() = default;

QueryModelItem* QueryModelItem::child(int row) const
{
    if (row < 0 || row >= childCount()) {
        throw std::logic_error("QueryModel: No child at row " + std::to_string(row));
    }
    return m_children[static_cast<size_t>(row)].get();
}

int QueryModelItem::childCount() const
{
    return static_cast<int>(m_children.size());
}

// Found by searching the parent's children, so that no stored row can go stale when siblings are
// added or removed; the cost grows with their number. A node without a parent gives 0.
int QueryModelItem::row() const
{
    if (!m_parent) {
        return 0;
    }
    const auto& siblings = m_parent->m_children;
    const auto it =
        std::find_if(siblings.begin(), siblings.end(),
                     [this](const std::unique_ptr<QueryModelItem>& c) { return c.get() == this; });
    return static_cast<int>(it - siblings.begin());
}

QueryModelItem* QueryModelItem::parent() const
{
    return m_parent;
}

void QueryModelItem::appendChild(std::unique_ptr<QueryModelItem> child)
{
    child->m_parent = this;
    m_children.push_back(std::move(child));
}

void QueryModelItem::removeChild(int row)
{
    if (row >= 0 && row < childCount()) {
        m_children.erase(m_children.begin() + row);
    }
}

void QueryModelItem::removeChildren(int first, int count)
{
    // All or nothing: with 5 children, first 3 and count 3 end at 6, so nothing is removed. A node
    // without children returns here too, since first 0 is not below the count 0.
    if (first < 0 || first >= childCount() || count < 0 || first + count > childCount()) {
        return;
    }
    // From the back, so that the rows still to go keep their places: first 1 and count 3 erase
    // rows 3, 2 and 1.
    for (int row = first + count - 1; row >= first; --row) {
        m_children.erase(m_children.begin() + row);
    }
}

void QueryModelItem::replaceChild(int row, std::unique_ptr<QueryModelItem> item)
{
    if (row < 0 || row >= childCount()) {
        return;
    }
    item->m_parent = this;
    m_children[static_cast<size_t>(row)] = std::move(item);
}

void QueryModelItem::takeChildrenFrom(QueryModelItem& other)
{
    // appendChild makes this node the parent of each one; moving the vector alone would leave them
    // pointing at the old parent. other must be a different node, since the loop walks its list
    // while this one grows. The clear drops the empty pointers that the moves leave behind.
    for (auto& child : other.m_children) {
        appendChild(std::move(child));
    }
    other.m_children.clear();
}

// The node classes

namespace {

// The dictionary name; the toolkit looks it up on a non-const tag.
std::string tagName(const DcmTag& tag)
{
    DcmTag copy(tag);
    return copy.getTagName();
}

// "(0008,0050) AccessionNumber"
std::string tagText(const DcmTag& tag)
{
    return std::string(tag.toString().c_str()) + " " + tagName(tag);
}

} // namespace

TagModelItem::TagModelItem(DcmTag tag, QString value) : m_tag(std::move(tag)), m_value(std::move(value)) {}

QString TagModelItem::text() const
{
    return QString("%1 %2: \"%3\"")
        .arg(m_tag.toString().c_str(), QString::fromStdString(tagName(m_tag)), m_value);
}

SequenceModelItem::SequenceModelItem(DcmTag tag) : m_tag(std::move(tag)) {}

QString SequenceModelItem::text() const
{
    return QString::fromStdString(tagText(m_tag));
}

QString SequenceItemModelItem::text() const
{
    return QString("Item #%1").arg(row() + 1);
}

std::unique_ptr<QueryModelItem> makeTagItem(const DcmTagKey& key)
{
    // An empty value matches anything and asks the peer to return the attribute.
    return std::make_unique<TagModelItem>(DcmTag(key), QString());
}

// QueryModel

QModelIndex QueryModel::index(int row, int column, const QModelIndex& parent) const
{
    // hasIndex checks row and column against rowCount and columnCount, so that child is not called
    // with a row it would throw on. Only column 0 has children.
    if ((parent.isValid() && parent.column() != 0) || !hasIndex(row, column, parent)) {
        return {};
    }
    return createIndex(row, column, itemFromIndex(parent)->child(row));
}

QModelIndex QueryModel::parent(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return {};
    }
    return indexFromItem(itemFromIndex(index)->parent());
}

int QueryModel::rowCount(const QModelIndex& parent) const
{
    return parent.column() > 0 ? 0 : itemFromIndex(parent)->childCount();
}

int QueryModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant QueryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole)) {
        return {};
    }
    return itemFromIndex(index)->text();
}

QueryModelItem* QueryModel::itemFromIndex(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<QueryModelItem*>(index.internalPointer()) : &m_root;
}

QModelIndex QueryModel::indexFromItem(const QueryModelItem* item) const
{
    if (!item || item == &m_root) {
        return {};
    }
    return createIndex(item->row(), 0, const_cast<QueryModelItem*>(item));
}

QueryModelItem::Type QueryModel::itemType(const QModelIndex& index) const
{
    return itemFromIndex(index)->type();
}

void QueryModel::appendItem(std::unique_ptr<QueryModelItem> item, const QModelIndex& parent)
{
    QueryModelItem* node = itemFromIndex(parent);
    // Qt must be told the new row before the tree changes, so it is worked out first: the count
    // before the append is the row that the child will get.
    const int row = node->childCount();
    beginInsertRows(parent, row, row);
    node->appendChild(std::move(item));
    endInsertRows();
}

void QueryModel::removeItem(const QModelIndex& index)
{
    QueryModelItem* node = itemFromIndex(index);
    QueryModelItem* parentNode = node->parent();
    if (!parentNode) {
        return;
    }
    // Everything that is needed later is read now, because removeChild destroys the node.
    const int row = node->row();
    const bool renumbers = node->type() == QueryModelItem::SequenceItem && row + 1 < parentNode->childCount();
    const QModelIndex parentIndex = index.parent();
    beginRemoveRows(parentIndex, row, row);
    parentNode->removeChild(row);
    endRemoveRows();
    // The items after the removed one now show other numbers.
    if (renumbers) {
        // With 4 items and row 1 removed, 3 are left and rows 1 to 2 are announced as changed.
        emit dataChanged(this->index(row, 0, parentIndex),
                         this->index(parentNode->childCount() - 1, 0, parentIndex));
    }
}

void QueryModel::replaceItem(const QModelIndex& index, std::unique_ptr<QueryModelItem> item)
{
    QueryModelItem* node = itemFromIndex(index);
    QueryModelItem* parentNode = node->parent();
    if (!parentNode) {
        return;
    }
    // A full reset, since the replacement can bring other children, and indexes hold pointers to
    // nodes that are about to be destroyed.
    beginResetModel();
    // A sequence replaced by an empty sequence keeps its items, as when only its tag changes. This
    // has to come before replaceChild, which destroys the old node and what is still in it.
    if (node->type() == QueryModelItem::Sequence && item->type() == QueryModelItem::Sequence &&
        item->childCount() == 0) {
        item->takeChildrenFrom(*node);
    }
    parentNode->replaceChild(node->row(), std::move(item));
    endResetModel();
}

void QueryModel::clear()
{
    beginResetModel();
    m_root.removeChildren(0, m_root.childCount());
    endResetModel();
}

// The identifier

namespace {

// The VR in which an element of the tag goes on the wire: the dictionary's, with its choices (US or SS,
// OB or OW) settled, and UN for a tag that the dictionary does not know.
DcmVR sendableVr(const DcmTag& tag)
{
    return tag.getEVR() == EVR_UNKNOWN ? DcmVR(EVR_UN) : DcmVR(tag.getVR().getValidEVR());
}

// Walks the node tree and fills the toolkit's data set: fill and putSequence call each other, one
// level deeper for each nested sequence. Keys that cannot be sent are reported and skipped, while
// a node in the wrong place throws. The warnings list is not owned and may be null, which drops
// the texts.
class IdentifierBuilder
{
public:
    explicit IdentifierBuilder(std::vector<std::string>* warnings) : m_warnings(warnings) {}

    // Fills target from the children of node, which are Tag and Sequence nodes.
    void fill(DcmItem& target, const QueryModelItem& node)
    {
        for (int row = 0; row < node.childCount(); ++row) {
            const QueryModelItem& child = *node.child(row);
            switch (child.type()) {
            case QueryModelItem::Tag:
                putTag(target, static_cast<const TagModelItem&>(child));
                break;
            case QueryModelItem::Sequence:
                putSequence(target, static_cast<const SequenceModelItem&>(child));
                break;
            default:
                throwMisplaced(child);
            }
        }
    }

private:
    void putTag(DcmItem& target, const TagModelItem& node)
    {
        const DcmTag& tag = node.tag();
        const std::string value = node.value().toStdString();
        // Asked before the insertion, after which the tag would be there in either case.
        const bool present = target.tagExists(tag);
        if (target.putAndInsertOFStringArray(tag, value, true).bad()) {
            // A value that does not fit is left out with a warning. For an empty value only the
            // way through a string has failed, and the element is made directly with the VR from
            // sendableVr.
            if (!value.empty()) {
                warn(fmt::format("Query key {}: value '{}' cannot be sent as {}, left out", tagText(tag),
                                 value, sendableVr(tag).getVRName()));
                return;
            }
            const OFCondition cond = insertEmptyElement(target, tag);
            if (cond.bad()) {
                warn(fmt::format("Query key {}: an empty element of VR {} cannot be made ({}), left out",
                                 tagText(tag), sendableVr(tag).getVRName(), cond.text()));
                return;
            }
        }
        if (present) {
            warn(fmt::format("Query key {} appears twice; the later value '{}' replaces the earlier one",
                             tagText(tag), value));
        }
    }

    void putSequence(DcmItem& target, const SequenceModelItem& node)
    {
        // Always written as SQ, whatever the dictionary says of the tag.
        auto sequence = std::make_unique<DcmSequenceOfItems>(DcmTag(node.tag(), DcmVR(EVR_SQ)));
        for (int row = 0; row < node.childCount(); ++row) {
            const QueryModelItem& child = *node.child(row);
            if (child.type() != QueryModelItem::SequenceItem) {
                throwMisplaced(child);
            }
            auto item = std::make_unique<DcmItem>();
            fill(*item, child);
            sequence->append(item.release());
        }
        // false keeps an element of the same tag that is already there, so here the earlier one
        // wins, unlike in putTag. The pointer lets go only after a successful insert; otherwise it
        // still frees the sequence.
        if (target.insert(sequence.get(), false).good()) {
            sequence.release();
        } else {
            warn(fmt::format("Sequence {} appears twice; the second is left out", tagText(node.tag())));
        }
    }

    static OFCondition insertEmptyElement(DcmItem& target, const DcmTag& tag)
    {
        DcmElement* element = nullptr;
        OFCondition cond = DcmItem::newDicomElementWithVR(element, DcmTag(tag, sendableVr(tag)));
        if (cond.good()) {
            // The item owns the element once it is inserted; after a failure it is still ours to
            // delete.
            cond = target.insert(element, true);
            if (cond.bad()) {
                delete element;
            }
        }
        return cond;
    }

    [[noreturn]] static void throwMisplaced(const QueryModelItem& node)
    {
        throw std::logic_error("QueryModelItem of type " + std::to_string(node.type()) +
                               " can not be used to build the query dataset");
    }

    void warn(std::string text)
    {
        if (m_warnings) {
            m_warnings->push_back(std::move(text));
        }
    }

    std::vector<std::string>* m_warnings;
};

} // namespace

DcmDataset buildQueryDataset(const QueryModel& model, std::vector<std::string>* warnings)
{
    DcmDataset dataset;
    IdentifierBuilder(warnings).fill(dataset, model.root());
    return dataset;
}

// The layout as text

namespace {

// These names are the text format: queryLayoutFromText accepts an object only with exactly the
// members of its type, so renaming one makes texts written earlier unreadable.
const QString typeKey = "type";
const QString tagKey = "tag";
const QString valueKey = "value";
const QString childrenKey = "children";

QString typeName(QueryModelItem::Type type)
{
    switch (type) {
    case QueryModelItem::Tag:
        return "Tag";
    case QueryModelItem::Sequence:
        return "Sequence";
    case QueryModelItem::SequenceItem:
        return "SequenceItem";
    default:
        return "Root";
    }
}

// Four hex digits on each side, as keyFromText requires: Patient ID gives 0010,0020.
QString keyText(const DcmTagKey& key)
{
    return QString::asprintf("%04x,%04x", key.getGroup(), key.getElement());
}

// The members written for each type are just those that nodeFromJson demands, so the two must
// change together.
QJsonArray childrenToJson(const QueryModelItem& node)
{
    QJsonArray children;
    for (int row = 0; row < node.childCount(); ++row) {
        const QueryModelItem& child = *node.child(row);
        QJsonObject object{{typeKey, typeName(child.type())}};
        switch (child.type()) {
        case QueryModelItem::Tag:
            object.insert(tagKey, keyText(static_cast<const TagModelItem&>(child).tag()));
            object.insert(valueKey, static_cast<const TagModelItem&>(child).value());
            break;
        case QueryModelItem::Sequence:
            object.insert(tagKey, keyText(static_cast<const SequenceModelItem&>(child).tag()));
            object.insert(childrenKey, childrenToJson(child));
            break;
        default:
            object.insert(childrenKey, childrenToJson(child));
            break;
        }
        children.append(object);
    }
    return children;
}

std::optional<DcmTagKey> keyFromText(const QJsonValue& value)
{
    static const QRegularExpression pattern("^([0-9A-Fa-f]{4}),([0-9A-Fa-f]{4})$");
    const QRegularExpressionMatch match = pattern.match(value.toString());
    if (!value.isString() || !match.hasMatch()) {
        return std::nullopt;
    }
    return DcmTagKey(static_cast<Uint16>(match.captured(1).toUInt(nullptr, 16)),
                     static_cast<Uint16>(match.captured(2).toUInt(nullptr, 16)));
}

// Both lists are sorted to compare them whatever their order, so a missing member and an extra one
// both fail.
bool hasMembers(const QJsonObject& object, QStringList names)
{
    QStringList keys = object.keys();
    keys.sort();
    names.sort();
    return keys == names;
}

// The nodes of a JSON array, each of one of the allowed types; nullopt when anything does not fit.
using Nodes = std::vector<std::unique_ptr<QueryModelItem>>;

std::optional<Nodes> nodesFromJson(const QJsonValue& value, bool itemsOnly);

std::unique_ptr<QueryModelItem> nodeFromJson(const QJsonValue& value, bool itemOnly)
{
    if (!value.isObject()) {
        return nullptr;
    }
    const QJsonObject object = value.toObject();
    const QString type = object.value(typeKey).toString();
    std::unique_ptr<QueryModelItem> node;
    // Refuses an item outside a sequence and anything else inside one, which keeps
    // IdentifierBuilder from meeting a misplaced node in a layout read from text.
    if (itemOnly != (type == "SequenceItem")) {
        return nullptr;
    }
    if (type == "Tag" && hasMembers(object, {typeKey, tagKey, valueKey}) &&
        object.value(valueKey).isString()) {
        const std::optional<DcmTagKey> key = keyFromText(object.value(tagKey));
        return key ? std::make_unique<TagModelItem>(DcmTag(*key), object.value(valueKey).toString())
                   : nullptr;
    }
    if (type == "Sequence" && hasMembers(object, {typeKey, tagKey, childrenKey})) {
        const std::optional<DcmTagKey> key = keyFromText(object.value(tagKey));
        if (!key || DcmTag(*key).getEVR() != EVR_SQ) {
            return nullptr;
        }
        node = std::make_unique<SequenceModelItem>(DcmTag(*key));
    } else if (type == "SequenceItem" && hasMembers(object, {typeKey, childrenKey})) {
        node = std::make_unique<SequenceItemModelItem>();
    } else {
        return nullptr;
    }
    std::optional<Nodes> children =
        nodesFromJson(object.value(childrenKey), node->type() == QueryModelItem::Sequence);
    // One bad node anywhere below makes its parents fail as well, so the whole text is refused
    // instead of being read in part.
    if (!children) {
        return nullptr;
    }
    for (auto& child : *children) {
        node->appendChild(std::move(child));
    }
    return node;
}

std::optional<Nodes> nodesFromJson(const QJsonValue& value, bool itemsOnly)
{
    if (!value.isArray()) {
        return std::nullopt;
    }
    Nodes nodes;
    for (const QJsonValue& element : value.toArray()) {
        std::unique_ptr<QueryModelItem> node = nodeFromJson(element, itemsOnly);
        if (!node) {
            return std::nullopt;
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

} // namespace

QString queryLayoutToText(const QueryModelItem& root)
{
    // The root itself is not written, only the array of its children; a root without any gives [].
    return QString::fromUtf8(QJsonDocument(childrenToJson(root)).toJson(QJsonDocument::Compact));
}

std::optional<std::vector<std::unique_ptr<QueryModelItem>>> queryLayoutFromText(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        return std::nullopt;
    }
    // false because the top level follows the same rule as the inside of an item: tags and
    // sequences, no bare items. The nodes come back without a parent and get one when appended.
    return nodesFromJson(document.array(), false);
}

} // namespace Quillon
