/*
 * Wraps a tag field in a modal dialog and returns the tag that the user accepted. Both getTag()
 * functions create the dialog on the stack, set a starting tag if they were given one, and leave
 * the rest to run(). That sets the title and the button text, blocks in exec() and then reads the
 * field; Cancel or Escape gives no tag.
 */
#include "ui/common/DicomTagDialog.h"

#include "ui/common/DicomTagWidget.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quillon {

DicomTagDialog::DicomTagDialog(QWidget* parent)
    : QDialog(parent), m_tagWidget(new DicomTagWidget(this)), m_acceptButton(new QPushButton(this))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_tagWidget->setObjectName("widgetDicomTag");
    m_acceptButton->setObjectName("pushButtonAccept");
    auto* cancelButton = new QPushButton(tr("&Cancel"), this);
    cancelButton->setObjectName("pushButtonCancel");

    auto* tagRow = new QHBoxLayout;
    tagRow->addWidget(m_tagWidget);
    tagRow->addStretch();
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_acceptButton);
    buttonRow->addWidget(cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(tagRow);
    layout->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    layout->addLayout(buttonRow);
    // As large as the labels, the values and the buttons need, and not resizable.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_acceptButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

std::optional<DcmTag> DicomTagDialog::getTag(QWidget* parent)
{
    DicomTagDialog dialog(parent);
    return dialog.run(tr("Add Dicom Tag"), tr("&Add"));
}

std::optional<DcmTag> DicomTagDialog::getTag(const DcmTagKey& tag, QWidget* parent)
{
    DicomTagDialog dialog(parent);
    // Set before run(), so that the dialog opens with this tag and accepting it unedited returns
    // the same group and element.
    dialog.m_tagWidget->setTag(tag);
    return dialog.run(tr("Edit Dicom Tag"), tr("&Edit"));
}

std::optional<DcmTag> DicomTagDialog::run(const QString& title, const QString& acceptText)
{
    setWindowTitle(title);
    m_acceptButton->setText(acceptText);
    if (exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    // The end of exec() only hides the dialog, so the field can still be read until getTag()
    // returns.
    return m_tagWidget->tag();
}

} // namespace Quillon
