#include "cli/FindKey.h"

#include "cli/TagArgument.h"
#include "dicom/QueryModel.h"

#include <memory>
#include <vector>

namespace Quillon::Cli {

namespace {

// The child of node that is a Tag or Sequence node for tag; nullptr when there is none.
QueryModelItem* childFor(QueryModelItem& node, const DcmTagKey& tag)
{
    for (int row = 0; row < node.childCount(); ++row) {
        QueryModelItem* child = node.child(row);
        if ((child->type() == QueryModelItem::Tag && static_cast<TagModelItem*>(child)->tag() == tag) ||
            (child->type() == QueryModelItem::Sequence &&
             static_cast<SequenceModelItem*>(child)->tag() == tag)) {
            return child;
        }
    }
    return nullptr;
}

} // namespace

// Puts "-k Sequence.Key=value" into the layout: the sequences on the way are found or made (with one item,
// whose first item takes the key), and a key already there gets the value in place of its own.
void addKey(QueryModelItem& root, const QString& argument)
{
    const int equals = argument.indexOf(QLatin1Char('='));
    const QString keyText = equals < 0 ? argument : argument.left(equals);
    const QString value = equals < 0 ? QString() : argument.mid(equals + 1);
    const std::vector<DcmTag> path = parseTagPath(keyText);
    QueryModelItem* node = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        QueryModelItem* sequence = childFor(*node, path[i]);
        if (sequence && sequence->type() != QueryModelItem::Sequence) {
            const int row = sequence->row();
            node->replaceChild(row, std::make_unique<SequenceModelItem>(path[i]));
            sequence = node->child(row);
        }
        if (!sequence) {
            node->appendChild(std::make_unique<SequenceModelItem>(path[i]));
            sequence = node->child(node->childCount() - 1);
        }
        if (sequence->childCount() == 0) {
            sequence->appendChild(std::make_unique<SequenceItemModelItem>());
        }
        node = sequence->child(0);
    }
    auto item = std::make_unique<TagModelItem>(path.back(), value);
    if (QueryModelItem* existing = childFor(*node, path.back())) {
        node->replaceChild(existing->row(), std::move(item));
    } else {
        node->appendChild(std::move(item));
    }
}

} // namespace Quillon::Cli
