/*
 * Shows the messages of a commitment job as they arrive and lets the user save its result as CSV.
 * The save button starts disabled; showReport() keeps its own copy of the rows and enables it.
 * saveReport() writes from that copy, so it does not need the task and can run more than once.
 */
#include "ui/commitment/StorageCommitmentDialog.h"

#include "config/Tool.h"
#include "tasks/Reporter.h"
#include "tasks/StorageCommitmentTask.h"
#include "ui/common/LogFileLine.h"
#include "ui/common/Prompts.h"
#include "ui_StorageCommitmentDialog.h"

#include <QDir>
#include <QHBoxLayout>
#include <QPushButton>

#include <filesystem>
#include <fstream>

namespace Quillon {

StorageCommitmentDialog::StorageCommitmentDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::StorageCommitmentDialog>()),
      m_saveReport(new QPushButton(tr("Save &report..."), this))
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, toolName(Tool::StorageCommitment), this), 1, 0);
    m_saveReport->setObjectName("pushButtonSaveReport");
    m_saveReport->setEnabled(false);
    // An auto-default button could be pressed by Enter elsewhere in the dialog.
    m_saveReport->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_saveReport);
    m_ui->gridLayout->addLayout(buttons, 2, 0);
    connect(m_saveReport, &QPushButton::clicked, this, &StorageCommitmentDialog::saveReport);
}

void StorageCommitmentDialog::showReport(const CommitmentRows& rows)
{
    m_rows = rows;
    m_saveReport->setEnabled(true);
}

void StorageCommitmentDialog::saveReport()
{
    const QString path = Prompts::saveCsvFileName(this, tr("Save Commitment Report"), "commitment-report");
    if (path.isEmpty()) {
        return;
    }
    // toStdString() gives UTF-8 and u8path() expects it, so file names outside the local code page
    // work too.
    std::ofstream out(std::filesystem::u8path(QDir::toNativeSeparators(path).toStdString()),
                      std::ios::binary | std::ios::trunc);
    if (out) {
        writeCommitmentReportCsv(m_rows, out);
        // Pushes the buffered rows out now, so that a late failure such as a full disk shows in
        // the stream state tested below.
        out.flush();
    }
    // True for a file that could not be opened as well as for a failed write.
    if (!out) {
        Prompts::critical(this, tr("Saving the Report Failed"),
                          tr("The report could not be written to '%1'.").arg(QDir::toNativeSeparators(path)));
    }
}

StorageCommitmentDialog::~StorageCommitmentDialog() = default;

} // namespace Quillon
