#include "ui/dump/DiffPage.h"

#include "ui/dump/DiffDialog.h"
#include "ui/common/Prompts.h"
#include "ui_DiffPage.h"

#include <QDir>

namespace Quillon {

namespace {

// Starts the chooser at the field's path; cancelling leaves the field as it is.
void browseInto(QWidget* parent, QLineEdit& lineEdit, const QString& caption)
{
    const QString filePath = Prompts::openFileName(parent, caption, lineEdit.text());
    if (!filePath.isEmpty()) {
        lineEdit.setText(QDir::toNativeSeparators(filePath));
    }
}

} // namespace

DiffPage::DiffPage(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::DiffPage>())
{
    m_ui->setupUi(this);
    connect(m_ui->toolButtonBrowseLeftDicomFile, &QToolButton::clicked, this, &DiffPage::browseLeft);
    connect(m_ui->lineEditLeftDicomFile, &QLineEdit::textChanged, this, &DiffPage::updateDiffButton);
    connect(m_ui->toolButtonBrowseRightDicomFile, &QToolButton::clicked, this, &DiffPage::browseRight);
    connect(m_ui->lineEditRightDicomFile, &QLineEdit::textChanged, this, &DiffPage::updateDiffButton);
    connect(m_ui->pushButtonDiff, &QPushButton::clicked, this, &DiffPage::diffClicked);
}

DiffPage::~DiffPage() = default;

void DiffPage::browseLeft()
{
    browseInto(this, *m_ui->lineEditLeftDicomFile, tr("Select Left DICOM File"));
}

void DiffPage::browseRight()
{
    browseInto(this, *m_ui->lineEditRightDicomFile, tr("Select Right DICOM File"));
}

void DiffPage::updateDiffButton()
{
    m_ui->pushButtonDiff->setEnabled(!m_ui->lineEditLeftDicomFile->text().isEmpty() &&
                                     !m_ui->lineEditRightDicomFile->text().isEmpty());
}

void DiffPage::diffClicked()
{
    auto dialog = std::make_unique<DiffDialog>(this);
    if (!dialog->diffFiles(m_ui->lineEditLeftDicomFile->text(), m_ui->lineEditRightDicomFile->text())) {
        return;
    }
    connect(dialog.get(), &QDialog::finished, dialog.get(), &QObject::deleteLater);
    dialog->setWindowModality(Qt::NonModal);
    dialog.release()->show();
}

} // namespace Quillon
