/*
 * Shows the text of a dump that has already been made, with an optional notice above it. The
 * constructor fills the view and hides the notice until showNotice is given a text; the file path
 * is kept so that the file can later be compared with another one.
 */
#include "ui/dump/DumpDialog.h"

#include "ui/common/Prompts.h"
#include "ui/common/ScreenFit.h"
#include "ui/dump/DiffDialog.h"
#include "ui_DumpDialog.h"

#include <QDir>

namespace Quillon {

DumpDialog::DumpDialog(const QString& filePath, const QString& dump, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::DumpDialog>()), m_filePath(filePath)
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    fitToAvailableScreen(this);
    m_ui->labelJobDescription->setText(QString("Dumping file '%1'").arg(filePath));
    showNotice(QString());
    m_ui->textViewerDump->setPlainText(dump);
    m_ui->textViewerDump->moveCursor(QTextCursor::Start);
    connect(m_ui->pushButtonDiff, &QPushButton::clicked, this, &DumpDialog::diffAgainstFile);
    m_ui->pushButtonDiff->setEnabled(true);
    m_ui->textViewerDump->setFocus();
}

DumpDialog::~DumpDialog() = default;

void DumpDialog::showNotice(const QString& notice)
{
    m_ui->labelNotice->setText(notice);
    m_ui->labelNotice->setVisible(!notice.isEmpty());
}

void DumpDialog::diffAgainstFile()
{
    const QString filePath = Prompts::openFileName(this, tr("Choose File to Diff Against"), QString());
    if (filePath.isEmpty()) {
        return;
    }
    // Can live on the stack because exec() returns only after the dialog has closed. When
    // diffFiles returns false, the dialog is not executed.
    DiffDialog diffDialog(this);
    if (diffDialog.diffFiles(m_filePath, QDir::toNativeSeparators(filePath))) {
        diffDialog.exec();
    }
}

} // namespace Quillon
