/*
 * Keeps a keyword field, two hexadecimal spin boxes and a name label in step. The spin boxes hold
 * the tag, and the keyword is another way to set them. A changed number runs numbersChanged(),
 * which refreshes the name and the keyword; a typed or completed keyword runs keywordTyped(),
 * which sets the numbers.
 */
#include "ui/common/DicomTagWidget.h"

#include "dicom/TagText.h"
#include "ui_DicomTagWidget.h"

#include <QCompleter>
#include <QStringListModel>

namespace Quillon {

DicomTagWidget::DicomTagWidget(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DicomTagWidget>())
{
    m_ui->setupUi(this);
    setContentsMargins(0, 0, 0, 0);
    auto* completer = new QCompleter(new QStringListModel(dictionaryKeywords(), this), this);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    m_ui->lineEditKeyword->setCompleter(completer);
    // textEdited reports only the user's typing, so the setText() in numbersChanged() does not
    // come back as input.
    connect(m_ui->lineEditKeyword, &QLineEdit::textEdited, this, &DicomTagWidget::keywordTyped);
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            &DicomTagWidget::keywordTyped);
    connect(m_ui->spinBoxGroup, qOverload<int>(&QSpinBox::valueChanged), this,
            &DicomTagWidget::numbersChanged);
    connect(m_ui->spinBoxElement, qOverload<int>(&QSpinBox::valueChanged), this,
            &DicomTagWidget::numbersChanged);
    const int upperCaseZeroPadded = qtext::HexSpinBox::UpperCase | qtext::HexSpinBox::ZeroPadded;
    m_ui->spinBoxGroup->setFlags(upperCaseZeroPadded);
    m_ui->spinBoxElement->setFlags(upperCaseZeroPadded);
    // Shows the starting tag, which no valueChanged signal has announced.
    numbersChanged();
}

DicomTagWidget::~DicomTagWidget() = default;

DcmTag DicomTagWidget::tag() const
{
    return DcmTag(static_cast<Uint16>(m_ui->spinBoxGroup->value()),
                  static_cast<Uint16>(m_ui->spinBoxElement->value()));
}

void DicomTagWidget::setTag(const DcmTagKey& key)
{
    // Each value that changes is signalled at once, so the display passes through a mixed tag:
    // from (0008,0018) to (0010,0020) it briefly shows (0010,0018).
    m_ui->spinBoxGroup->setValue(key.getGroup());
    m_ui->spinBoxElement->setValue(key.getElement());
}

void DicomTagWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_ui->spinBoxGroup->setFocus();
    m_ui->spinBoxGroup->selectAll();
}

void DicomTagWidget::numbersChanged()
{
    const QString name = tagName(tag());
    m_ui->labelTagName->setText(name);
    if (!m_followingKeyword) {
        // The name counts as a keyword only if it leads back to this very tag; otherwise the field
        // is emptied.
        const std::optional<DcmTagKey> named = tagFromKeyword(name);
        m_ui->lineEditKeyword->setText(named && *named == DcmTagKey(tag()) ? name : QString());
    }
}

void DicomTagWidget::keywordTyped(const QString& text)
{
    const std::optional<DcmTagKey> key = tagFromKeyword(text.trimmed());
    if (!key) {
        // An unknown or half-typed keyword leaves the numbers alone and is reported in the label;
        // blank text leaves the label as it was.
        if (!text.trimmed().isEmpty()) {
            m_ui->labelTagName->setText(tr("No tag has the keyword '%1'").arg(text.trimmed()));
        }
        return;
    }
    m_followingKeyword = true;
    setTag(*key);
    m_followingKeyword = false;
    // Needed even when the numbers stay the same: setValue() then emits nothing, and an earlier
    // message about an unknown keyword would remain.
    m_ui->labelTagName->setText(tagName(tag()));
}

} // namespace Quillon
