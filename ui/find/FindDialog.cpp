#include "ui/find/FindDialog.h"

#include "config/Tool.h"
#include "tasks/Reporter.h"
#include "ui/common/LogFileLine.h"
#include "ui_FindDialog.h"

namespace Quillon {

FindDialog::FindDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::FindDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, toolName(Tool::Find), this), 1, 0);
}

FindDialog::~FindDialog() = default;

void FindDialog::showResult(const QString& resultDump)
{
    m_ui->textViewerFindResults->setPlaceholderText(tr("No matches"));
    m_ui->textViewerFindResults->setPlainText(resultDump);
    m_ui->textViewerFindResults->moveCursor(QTextCursor::Start);
}

void FindDialog::showFailedResult(const QString& resultDump)
{
    m_ui->textViewerFindResults->setPlaceholderText(tr("No matches arrived before the query failed"));
    m_ui->textViewerFindResults->setPlainText(resultDump);
    m_ui->textViewerFindResults->moveCursor(QTextCursor::Start);
}

} // namespace Quillon
