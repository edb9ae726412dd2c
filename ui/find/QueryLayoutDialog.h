#pragma once

#include <QDialog>

#include <dcmtk/dcmdata/dctag.h>

#include <memory>

namespace Ui {
class QueryLayoutDialog;
}

namespace Quillon {

class QueryModelItem;

// Adds or edits one node of a query layout: a Tag with its match value, a Sequence, or a SequenceItem.
// The combinations offered keep the tree well formed, and a Sequence must have a tag of VR SQ.
class QueryLayoutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit QueryLayoutDialog(QWidget* parent = nullptr);
    ~QueryLayoutDialog() override;

    // The QueryModelItem::Type of the current choice.
    int currentType() const;
    // The tag of the Tag or Sequence page, whichever is chosen; std::logic_error for any other type.
    DcmTag currentTag() const;

    // The node to put below a node of parentType: a SequenceItem below a Sequence, else a Tag or a Sequence.
    // Null when cancelled.
    static std::unique_ptr<QueryModelItem> createItem(int parentType, QWidget* parent);
    // A new node in place of item, a Tag or a Sequence; it starts without children. Null when cancelled.
    static std::unique_ptr<QueryModelItem> editItem(const QueryModelItem& item, QWidget* parent);

public slots:
    // Closes the dialog unless a Sequence is chosen whose tag is not of VR SQ; that is refused with a
    // message.
    void accept() override;

private:
    void showPageOf(int type);
    void addType(const QString& text, int type);
    // Runs the dialog; the node it makes, or null when cancelled.
    std::unique_ptr<QueryModelItem> run(const QString& title, const QString& acceptText);

    std::unique_ptr<Ui::QueryLayoutDialog> m_ui;
};

} // namespace Quillon
