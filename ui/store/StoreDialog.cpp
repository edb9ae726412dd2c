/*
 * Follows one store from a busy bar through counted progress to its final summary. Stop only sends
 * a request; progress goes on being shown until the report arrives. Once showFinished() has kept
 * that report, its presence shuts out late progress and lets the report be saved.
 */
#include "ui/store/StoreDialog.h"

#include "config/Tool.h"
#include "tasks/Reporter.h"
#include "ui/common/LogFileLine.h"
#include "ui/common/Prompts.h"
#include "ui_StoreDialog.h"

#include <QDir>

#include <climits>
#include <filesystem>
#include <fstream>

namespace Quillon {

StoreDialog::StoreDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::StoreDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // A range from 0 to 0 makes the bar a busy indicator until the first progress brings a total.
    m_ui->progressBar->setRange(0, 0);
    // The reporter emits on the job's and the workers' threads, so the messages arrive queued.
    connect(reporter, &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, toolName(Tool::Store), this), 1, 0);
    connect(m_ui->pushButtonStop, &QPushButton::clicked, this, [this] {
        m_ui->pushButtonStop->setEnabled(false);
        m_ui->pushButtonStop->setText(tr("Stopping..."));
        // Only changes the wording of the final line, which then begins with "Stopped:".
        m_stopRequested = true;
        emit stopRequested();
    });
    connect(m_ui->pushButtonSaveReport, &QPushButton::clicked, this, &StoreDialog::saveReport);
}

StoreDialog::~StoreDialog() = default;

void StoreDialog::showProgress(const StoreProgress& progress)
{
    // Late or overtaken progress is dropped, so neither the bar nor the final summary is set back.
    // An equal file count passes, since the bytes sent may have grown.
    if (m_report || progress.filesDone < m_filesDone) {
        return;
    }
    m_filesDone = progress.filesDone;
    const int total = static_cast<int>(qMin<std::size_t>(progress.filesTotal, INT_MAX));
    // At least 1, because a total of 0 would turn the bar back into a busy indicator.
    m_ui->progressBar->setRange(0, qMax(1, total));
    m_ui->progressBar->setValue(static_cast<int>(qMin<std::size_t>(progress.filesDone, INT_MAX)));
    // Avoids a division by zero right after the start; 5 files at 0 seconds count as 5,000
    // files/s.
    const double seconds = qMax(progress.elapsedSeconds, 1e-3);
    m_ui->labelProgress->setText(
        tr("%1 of %2 files, %3 files/s, %4 MB/s")
            .arg(progress.filesDone)
            .arg(progress.filesTotal)
            .arg(static_cast<double>(progress.filesDone) / seconds, 0, 'f', 1)
            .arg(static_cast<double>(progress.bytesSent) / 1e6 / seconds, 0, 'f', 1));
}

void StoreDialog::showFinished(const StoreReportPtr& report)
{
    m_report = report;
    const StoreSummary& summary = report->summary;
    // The bar shows the files the store dealt with; after a stop, those it never reached are left out.
    const std::size_t reached = summary.total - qMin(summary.notSent, summary.total);
    m_ui->progressBar->setRange(0, qMax(1, static_cast<int>(qMin<std::size_t>(summary.total, INT_MAX))));
    // With 10 files of which 4 were not sent, the bar ends at 6 of 10. The qMin above keeps the
    // unsigned difference from wrapping round.
    m_ui->progressBar->setValue(static_cast<int>(qMin<std::size_t>(reached, INT_MAX)));
    const QString text = QString::fromStdString(summaryText(summary));
    m_ui->labelProgress->setText(m_stopRequested ? tr("Stopped: %1").arg(text) : text);
    m_ui->pushButtonStop->setEnabled(false);
    m_ui->pushButtonStop->setText(tr("S&top"));
    m_ui->pushButtonSaveReport->setEnabled(true);
}

void StoreDialog::saveReport()
{
    if (!m_report) {
        return;
    }
    const QString path = Prompts::saveCsvFileName(this, tr("Save Store Report"), "store-report");
    if (path.isEmpty()) {
        return;
    }
    // The path goes through UTF-8, so names beyond ASCII survive. Binary mode leaves line ends as
    // written, and an existing file is replaced.
    std::ofstream out(std::filesystem::u8path(QDir::toNativeSeparators(path).toStdString()),
                      std::ios::binary | std::ios::trunc);
    if (out) {
        writeStoreReportCsv(m_report->records, out);
        // Pushes out buffered data now, so that a full disk, for instance, shows in the stream's
        // state. The check below thus covers both a failed open and a failed write.
        out.flush();
    }
    if (!out) {
        Prompts::critical(this, tr("Saving the Report Failed"),
                          tr("The report could not be written to '%1'.").arg(QDir::toNativeSeparators(path)));
    }
}

} // namespace Quillon
