/*
 * Lets the user choose a node type with its tag or value and builds a new tree node from the
 * choice. createItem() and editItem() each set up a dialog on the stack, offer the fitting types
 * through addType() and hand over to run(), which shows it and makes the node. The type box steers
 * the rest: its item data holds the node type, and the page shown, the tag read and the node made
 * follow from it. The caller owns the node and has to put it into the tree itself.
 */
#include "ui/find/QueryLayoutDialog.h"

#include "dicom/QueryModel.h"
#include "ui/common/Prompts.h"
#include "ui_QueryLayoutDialog.h"

#include <stdexcept>

namespace Quillon {

QueryLayoutDialog::QueryLayoutDialog(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::QueryLayoutDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Connected before addType() is called: the first type added becomes the current one, and that
    // signal brings up its page.
    connect(m_ui->comboBoxType, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { showPageOf(currentType()); });
    connect(m_ui->pushButtonAddEdit, &QPushButton::clicked, this, &QueryLayoutDialog::accept);
    connect(m_ui->pushButtonCancel, &QPushButton::clicked, this, &QueryLayoutDialog::reject);
}

QueryLayoutDialog::~QueryLayoutDialog() = default;

int QueryLayoutDialog::currentType() const
{
    return m_ui->comboBoxType->currentData().toInt();
}

DcmTag QueryLayoutDialog::currentTag() const
{
    switch (currentType()) {
    case QueryModelItem::Tag:
        return m_ui->widgetDicomTag->tag();
    case QueryModelItem::Sequence:
        return m_ui->widgetDicomTagSequence->tag();
    default:
        throw std::logic_error("No tag exists for type " + std::to_string(currentType()));
    }
}

std::unique_ptr<QueryModelItem> QueryLayoutDialog::createItem(int parentType, QWidget* parent)
{
    QueryLayoutDialog dialog(parent);
    if (parentType == QueryModelItem::Sequence) {
        dialog.addType(tr("SequenceItem"), QueryModelItem::SequenceItem);
    } else {
        dialog.addType(tr("Tag"), QueryModelItem::Tag);
        dialog.addType(tr("Sequence"), QueryModelItem::Sequence);
    }
    return dialog.run(tr("Add Query Layout Item"), tr("&Add"));
}

std::unique_ptr<QueryModelItem> QueryLayoutDialog::editItem(const QueryModelItem& item, QWidget* parent)
{
    QueryLayoutDialog dialog(parent);
    dialog.addType(tr("Tag"), QueryModelItem::Tag);
    dialog.addType(tr("Sequence"), QueryModelItem::Sequence);
    switch (item.type()) {
    case QueryModelItem::Tag: {
        const auto& tagItem = static_cast<const TagModelItem&>(item);
        dialog.m_ui->widgetDicomTag->setTag(tagItem.tag());
        dialog.m_ui->lineEditValue->setText(tagItem.value());
        break;
    }
    case QueryModelItem::Sequence:
        dialog.m_ui->widgetDicomTagSequence->setTag(static_cast<const SequenceModelItem&>(item).tag());
        // Index 1 is the Sequence added second above. A Tag needs no such step, as the first entry
        // is current from the start; another order of the addType() calls would open the wrong
        // page.
        dialog.m_ui->comboBoxType->setCurrentIndex(1);
        break;
    // A SequenceItem is made without a tag or value, so callers have to keep it out, as
    // QueryLayoutWidget::editIndex() does.
    default:
        throw std::logic_error("Editing of QueryModelItem of type " + std::to_string(item.type()) +
                               " is not supported");
    }
    return dialog.run(tr("Edit Query Layout Item"), tr("&Edit"));
}

void QueryLayoutDialog::accept()
{
    if (currentType() == QueryModelItem::Sequence) {
        const DcmTag tag = currentTag();
        if (tag.getEVR() != EVR_SQ) {
            const QString vr = tag.getEVR() == EVR_UNKNOWN ? tr("unknown") : QString(tag.getVRName());
            // The tag is copied for its name because getTagName() is not const, while tag is.
            Prompts::critical(this, tr("Not a Sequence"),
                              tr("%1 %2 is not a sequence (VR %3); choose a tag of VR SQ.")
                                  .arg(tag.toString().c_str(), DcmTag(tag).getTagName(), vr));
            // Without the call to QDialog::accept() the dialog stays open with its input, so
            // another tag can be chosen.
            return;
        }
    }
    QDialog::accept();
}

void QueryLayoutDialog::showPageOf(int type)
{
    switch (type) {
    case QueryModelItem::Tag:
        m_ui->stackedWidget->setCurrentWidget(m_ui->pageTag);
        break;
    case QueryModelItem::Sequence:
        m_ui->stackedWidget->setCurrentWidget(m_ui->pageSequence);
        break;
    case QueryModelItem::SequenceItem:
        m_ui->stackedWidget->setCurrentWidget(m_ui->pageSequenceItem);
        break;
    default:
        break;
    }
}

void QueryLayoutDialog::addType(const QString& text, int type)
{
    m_ui->comboBoxType->addItem(text, type);
}

std::unique_ptr<QueryModelItem> QueryLayoutDialog::run(const QString& title, const QString& acceptText)
{
    setWindowTitle(title);
    m_ui->pushButtonAddEdit->setText(acceptText);
    if (exec() != QDialog::Accepted) {
        return nullptr;
    }
    // The dialog is closed but still exists, so its widgets can be read here; accept() has already
    // turned down a Sequence whose tag is not of VR SQ.
    switch (currentType()) {
    case QueryModelItem::Tag:
        return std::make_unique<TagModelItem>(currentTag(), m_ui->lineEditValue->text());
    case QueryModelItem::Sequence:
        return std::make_unique<SequenceModelItem>(currentTag());
    case QueryModelItem::SequenceItem:
        return std::make_unique<SequenceItemModelItem>();
    default:
        throw std::logic_error("Unable to create item for type " + std::to_string(currentType()));
    }
}

} // namespace Quillon
