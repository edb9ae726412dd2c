#include "ui/find/RetrieveJobDialog.h"

#include "tasks/Reporter.h"
#include "ui/common/LogFileLine.h"
#include "ui_RetrieveJobDialog.h"

#include <algorithm>

namespace Quillon {

RetrieveJobDialog::RetrieveJobDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::RetrieveJobDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, QStringLiteral("Retrieve"), this), 1, 0);
    // Busy until a response counts the sub-operations.
    m_ui->progressBar->setRange(0, 0);
    m_ui->labelProgress->setText(tr("Waiting for the peer's first response"));
}

RetrieveJobDialog::~RetrieveJobDialog() = default;

void RetrieveJobDialog::showProgress(int remaining, int completed, int failed, int warning)
{
    const int done = std::max(0, completed) + std::max(0, failed) + std::max(0, warning);
    // A final response may leave out the remaining count: then what is done is all.
    if (remaining < 0 && done == 0) {
        m_ui->progressBar->setRange(0, 0);
    } else {
        m_ui->progressBar->setRange(0, std::max(1, done + std::max(0, remaining)));
        m_ui->progressBar->setValue(done);
    }
    const auto count = [](int value) { return value < 0 ? QStringLiteral("?") : QString::number(value); };
    m_ui->labelProgress->setText(tr("%1 remaining, %2 completed, %3 failed, %4 warning")
                                     .arg(count(remaining), count(completed), count(failed), count(warning)));
}

} // namespace Quillon
