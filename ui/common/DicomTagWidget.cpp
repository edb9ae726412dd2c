#include "ui/common/DicomTagWidget.h"

#include "ui_DicomTagWidget.h"

namespace Quillon {

DicomTagWidget::DicomTagWidget(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DicomTagWidget>())
{
    m_ui->setupUi(this);
    setContentsMargins(0, 0, 0, 0);
    connect(m_ui->spinBoxGroup, qOverload<int>(&QSpinBox::valueChanged), this,
            &DicomTagWidget::updateTagName);
    connect(m_ui->spinBoxElement, qOverload<int>(&QSpinBox::valueChanged), this,
            &DicomTagWidget::updateTagName);
    const int upperCaseZeroPadded = qtext::HexSpinBox::UpperCase | qtext::HexSpinBox::ZeroPadded;
    m_ui->spinBoxGroup->setFlags(upperCaseZeroPadded);
    m_ui->spinBoxElement->setFlags(upperCaseZeroPadded);
    updateTagName();
}

DicomTagWidget::~DicomTagWidget() = default;

DcmTag DicomTagWidget::tag() const
{
    return DcmTag(static_cast<Uint16>(m_ui->spinBoxGroup->value()),
                  static_cast<Uint16>(m_ui->spinBoxElement->value()));
}

void DicomTagWidget::setTag(const DcmTagKey& key)
{
    m_ui->spinBoxGroup->setValue(key.getGroup());
    m_ui->spinBoxElement->setValue(key.getElement());
}

void DicomTagWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_ui->spinBoxGroup->setFocus();
    m_ui->spinBoxGroup->selectAll();
}

void DicomTagWidget::updateTagName()
{
    m_ui->labelTagName->setText(QString::fromLatin1(tag().getTagName()));
}

} // namespace Quillon
