#include "ui/dump/DiffPage.h"

#include "tasks/DiffIgnore.h"
#include "ui/common/Prompts.h"
#include "ui/dump/DiffDialog.h"
#include "ui_DiffPage.h"

#include <QDir>
#include <QRegularExpression>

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

// The rules of the ignore field: separated by spaces, commas inside a rule ("0010,0010").
QStringList ignoreEntries(const QString& text)
{
    return text.split(QRegularExpression("[\\s;]+"), Qt::SkipEmptyParts);
}

} // namespace

DiffPage::DiffPage(IDumpSettings* settings, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DiffPage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    m_ui->lineEditIgnore->setText(m_settings->diffIgnore().join(' '));
    connect(m_ui->toolButtonBrowseLeftDicomFile, &QToolButton::clicked, this, &DiffPage::browseLeft);
    connect(m_ui->lineEditLeftDicomFile, &QLineEdit::textChanged, this, &DiffPage::updateDiffButton);
    connect(m_ui->toolButtonBrowseRightDicomFile, &QToolButton::clicked, this, &DiffPage::browseRight);
    connect(m_ui->lineEditRightDicomFile, &QLineEdit::textChanged, this, &DiffPage::updateDiffButton);
    connect(m_ui->pushButtonDiff, &QPushButton::clicked, this, &DiffPage::diffClicked);
    // Return in any field starts the diff, once both paths are there.
    for (QLineEdit* field :
         {m_ui->lineEditLeftDicomFile, m_ui->lineEditRightDicomFile, m_ui->lineEditIgnore}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (m_ui->pushButtonDiff->isEnabled()) {
                diffClicked();
            }
        });
    }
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

// The ignore list is read first: a rule that cannot be read stops the diff, and the settings keep the last
// list that could.
void DiffPage::diffClicked()
{
    QString error;
    const std::optional<DiffIgnoreList> ignore =
        DiffIgnoreList::parse(ignoreEntries(m_ui->lineEditIgnore->text()), &error);
    if (!ignore) {
        Prompts::critical(this, tr("Invalid Ignore List"), error);
        return;
    }
    m_settings->setDiffIgnore(ignore->entries());
    auto dialog = std::make_unique<DiffDialog>(this);
    if (!dialog->diffFiles(m_ui->lineEditLeftDicomFile->text(), m_ui->lineEditRightDicomFile->text(),
                           *ignore)) {
        return;
    }
    connect(dialog.get(), &QDialog::finished, dialog.get(), &QObject::deleteLater);
    dialog->setWindowModality(Qt::NonModal);
    dialog.release()->show();
}

} // namespace Quillon
