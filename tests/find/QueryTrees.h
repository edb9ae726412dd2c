/*
 * Lets a test state a query layout as nested plain values, load it into a QueryModel and read
 * results back as strings. fill passes each top-level Node to makeNode, which recurses through the
 * children and yields a finished model subtree. describe flattens a DcmItem and describeTree a
 * model subtree, so either can be compared as a QStringList.
 */
#pragma once

// Query layout trees written as values, and the identifier and the tree as lines of text, for comparing.

#include "dicom/QueryModel.h"

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <QMetaType>
#include <QStringList>

#include <vector>

struct Node
{
    Quillon::QueryModelItem::Type type;
    DcmTagKey key;
    QString value;
    std::vector<Node> children;
};

using Tree = std::vector<Node>;
// Lets a Tree travel in a QVariant, which QTest data columns need.
Q_DECLARE_METATYPE(Tree)

inline Node tag(const DcmTagKey& key, const QString& value = {})
{
    return {Quillon::QueryModelItem::Tag, key, value, {}};
}

inline Node seq(const DcmTagKey& key, std::vector<Node> items = {})
{
    return {Quillon::QueryModelItem::Sequence, key, {}, std::move(items)};
}

inline Node item(std::vector<Node> children = {})
{
    // Key and value stay empty because makeNode ignores both for a sequence item.
    return {Quillon::QueryModelItem::SequenceItem, {}, {}, std::move(children)};
}

inline std::unique_ptr<Quillon::QueryModelItem> makeNode(const Node& node)
{
    using namespace Quillon;
    std::unique_ptr<QueryModelItem> made;
    switch (node.type) {
    case QueryModelItem::Tag:
        made = std::make_unique<TagModelItem>(DcmTag(node.key), node.value);
        break;
    case QueryModelItem::Sequence:
        made = std::make_unique<SequenceModelItem>(DcmTag(node.key));
        break;
    // Every type other than Tag and Sequence ends up here as a sequence item.
    default:
        made = std::make_unique<SequenceItemModelItem>();
        break;
    }
    for (const Node& child : node.children) {
        // The child arrives with its own subtree complete, and its ownership moves to the parent.
        made->appendChild(makeNode(child));
    }
    return made;
}

inline void fill(Quillon::QueryModel& model, const Tree& tree)
{
    for (const Node& node : tree) {
        model.appendItem(makeNode(node), QModelIndex());
    }
}

// One line per element: "(0010,0010) PN 'value'"; a sequence as "(0040,0100) SQ <items>", followed by the
// elements of its items prefixed with "(0040,0100)#<n> ".
inline QStringList describe(DcmItem& dataset, const QString& prefix = {})
{
    QStringList lines;
    for (unsigned long i = 0; i < dataset.card(); ++i) {
        DcmElement* element = dataset.getElement(i);
        const QString key = prefix + element->getTag().toString().c_str();
        const QString vr = DcmVR(element->getVR()).getVRName();
        if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element)) {
            lines << QString("%1 %2 %3").arg(key, vr).arg(sequence->card());
            for (unsigned long n = 0; n < sequence->card(); ++n) {
                // Items count from 1 and prefixes add up with depth: a date in the first item
                // reads "(0040,0100)#1 (0040,0002) DA '...'".
                lines << describe(*sequence->getItem(n), QString("%1#%2 ").arg(key).arg(n + 1));
            }
        } else {
            OFString value;
            element->getOFStringArray(value);
            // One arg() call with three strings replaces in a single pass, so a value that
            // contains "%1" stays intact.
            lines << QString("%1 %2 '%3'").arg(key, vr, QString::fromStdString(value.c_str()));
        }
    }
    return lines;
}

// The tree's display texts, two spaces of indentation per level, in the model's own order.
inline QStringList describeTree(const Quillon::QueryModelItem& node, const QString& indent = {})
{
    QStringList lines;
    // The node's own text is left out, so the call on a root lists only what lies below it.
    for (int row = 0; row < node.childCount(); ++row) {
        lines << indent + node.child(row)->text();
        lines << describeTree(*node.child(row), indent + "  ");
    }
    return lines;
}
