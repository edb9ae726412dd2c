/*
 * Runs a folder comparison as a background job and shows its outcome in a table that fills in
 * slices. start() connects the job's signals and launches it; progress, then a result or a
 * failure, then the end of the job arrive on the window's thread. The result goes to the model,
 * and takeRows() releases its rows on a timer until none is pending. m_outcome records that the
 * job reported something, m_ended that it is over; together they tell a finished run from a
 * stopped one and decide when finishedFilling() is due.
 */
#include "ui/dump/DiffFolderDialog.h"

#include "tasks/JobRunner.h"
#include "ui/common/ScreenFit.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DiffFolderModel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

namespace Quillon {

namespace {

// How often rows are taken into the table, and for how long at most each time: the window answers in
// between.
constexpr int batchIntervalMs = 50;
// With 30 ms of work in every 50 ms, about 20 ms remain for painting and input.
constexpr qint64 batchBudgetMs = 30;
// The clock is read only between steps, so one step of this size can overrun the budget by the
// time it takes.
constexpr int rowsPerStep = 500;

} // namespace

DiffFolderDialog::DiffFolderDialog(QString leftPath, QString rightPath, DiffIgnoreList ignore,
                                   QWidget* parent)
    : QDialog(parent), m_leftPath(std::move(leftPath)), m_rightPath(std::move(rightPath)),
      m_ignore(std::move(ignore)), m_model(new DiffFolderModel(this)), m_summary(new QLabel(this)),
      m_progressText(new QLabel(this)), m_progressBar(new QProgressBar(this)),
      m_stop(new QPushButton(tr("&Stop"), this)), m_table(new QTableView(this)),
      m_batchTimer(new QTimer(this))
{
    setWindowTitle(tr("Diff Folders"));
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    resize(1200, 700);
    fitToAvailableScreen(this);

    auto* layout = new QGridLayout(this);
    auto* leftLabel = new QLabel(tr("Left folder: %1").arg(m_leftPath), this);
    leftLabel->setObjectName("labelLeftFolder");
    auto* rightLabel = new QLabel(tr("Right folder: %1").arg(m_rightPath), this);
    rightLabel->setObjectName("labelRightFolder");
    m_summary->setObjectName("labelSummary");
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progressText->setObjectName("labelProgress");
    m_progressBar->setObjectName("progressBar");
    m_stop->setObjectName("pushButtonStop");
    // A push button in a QDialog is an auto-default one, so Enter could otherwise press Stop.
    m_stop->setAutoDefault(false);
    m_table->setObjectName("tableViewDifferences");
    layout->addWidget(leftLabel, 0, 0, 1, 3);
    layout->addWidget(rightLabel, 1, 0, 1, 3);
    layout->addWidget(m_progressText, 2, 0);
    layout->addWidget(m_progressBar, 2, 1);
    layout->addWidget(m_stop, 2, 2);
    layout->addWidget(m_summary, 3, 0, 1, 3);
    layout->addWidget(m_table, 4, 0, 1, 3);
    layout->setColumnStretch(1, 1);

    // The model has to be set before the column widths below: without it the header has no
    // sections to resize.
    m_table->setModel(m_model);
    // Rows of one height let the view lay out any number of them at once.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setToolTip(tr("Double-click a changed pair to see its diff"));
    const int widths[] = {160, 300, 110, 300, 300};
    for (int column = 0; column < int(std::size(widths)); ++column) {
        m_table->setColumnWidth(column, widths[column]);
    }
    connect(m_table, &QTableView::doubleClicked, this, &DiffFolderDialog::openPair);
    connect(m_batchTimer, &QTimer::timeout, this, &DiffFolderDialog::takeRows);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_task) {
            m_task->cancel();
            m_progressText->setText(tr("Stopping..."));
        }
    });
}

DiffFolderDialog::~DiffFolderDialog()
{
    // The job works on the task object that this dialog owns, so the members must not be destroyed
    // until the job has returned. For a job that has already ended the wait returns at once.
    if (m_task) {
        m_task->cancel();
        m_future.waitForFinished();
    }
}

void DiffFolderDialog::start()
{
    m_task = std::make_unique<FolderDiffTask>(QFile::encodeName(m_leftPath).toStdString(),
                                              QFile::encodeName(m_rightPath).toStdString(), m_ignore, false);
    // The job emits on its thread: the signals arrive queued, in order, before the watcher's end.
    connect(m_task.get(), &FolderDiffTask::progress, this, &DiffFolderDialog::showProgress);
    connect(m_task.get(), &FolderDiffTask::diffSucceeded, this, &DiffFolderDialog::showResult);
    connect(m_task.get(), &FolderDiffTask::diffFailed, this, &DiffFolderDialog::showFailure);
    // The finished signal is connected before setFuture(), so that even a job that ends at once is
    // noticed.
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, &DiffFolderDialog::jobEnded);
    m_progressText->setText(tr("Reading files..."));
    // A range of 0 to 0 makes the bar a busy indicator until a total is known.
    m_progressBar->setRange(0, 0);
    m_future = startJob(*m_task);
    watcher->setFuture(m_future);
}

bool DiffFolderDialog::isRunning() const
{
    return m_task && !m_ended;
}

void DiffFolderDialog::showProgress(int phase, int done, int total)
{
    // Once the job is over, its final text must not be replaced by progress.
    if (m_ended) {
        return;
    }
    if (phase == FolderDiffTask::Reading) {
        m_progressText->setText(total > 0 ? tr("Reading files: %1 of %2").arg(done).arg(total)
                                          : tr("Finding files: %1").arg(done));
    } else {
        m_progressText->setText(tr("Comparing pairs: %1 of %2").arg(done).arg(total));
    }
    // While files are still being found the total is 0, which keeps the bar in its busy state;
    // with 40 of 200 it becomes an ordinary bar at 20 percent.
    m_progressBar->setRange(0, total);
    m_progressBar->setValue(done);
}

void DiffFolderDialog::showResult(std::shared_ptr<const FolderDiff> diff)
{
    m_outcome = true;
    const auto [leftName, rightName] = sideNames(m_leftPath, m_rightPath);
    // The summary is made first, because the next call moves the shared pointer away and leaves
    // diff null.
    m_summary->setText(folderDiffSummary(diff->counts, leftName, rightName));
    m_model->setDiff(std::move(diff), leftName, rightName);
    // The first slice is taken at once, so a short result is complete without the timer; the timer
    // starts only when rows are left over.
    takeRows();
    if (m_model->pendingRows() > 0) {
        m_batchTimer->start(batchIntervalMs);
    }
}

void DiffFolderDialog::showFailure(const QString& message)
{
    m_outcome = true;
    m_summary->setText(tr("Failed: %1").arg(message));
    m_summary->setStyleSheet("color: #c00000;");
}

void DiffFolderDialog::jobEnded()
{
    m_ended = true;
    m_stop->setEnabled(false);
    m_progressBar->hide();
    // A failure counts as an outcome too, so it also ends with "Done" and its message stays in the
    // summary. Only a job that reported neither result nor failure is shown as stopped.
    m_progressText->setText(m_outcome ? tr("Done") : tr("Stopped"));
    if (!m_outcome) {
        m_summary->setText(tr("Stopped before the end: nothing to show."));
    }
    // Whichever comes last, the end of the job or the last row, emits the signal: here when the
    // table is already full, otherwise in takeRows().
    if (m_model->pendingRows() == 0) {
        emit finishedFilling();
    }
}

void DiffFolderDialog::takeRows()
{
    QElapsedTimer spent;
    spent.start();
    // With 1200 rows and time enough, the steps add 500, 500 and 200; the third reports that
    // nothing is left and ends the timer. When the budget runs out first, the next tick goes on
    // from there.
    while (spent.elapsed() < batchBudgetMs) {
        if (!m_model->appendRows(rowsPerStep)) {
            m_batchTimer->stop();
            if (m_ended) {
                emit finishedFilling();
            }
            return;
        }
    }
}

void DiffFolderDialog::openPair(const QModelIndex& index)
{
    if (!index.isValid()) {
        return;
    }
    const FolderDiffEntry& entry = m_model->entry(index.row());
    // Only a changed pair is opened as a two-file diff; a double-click on a row of another kind
    // does nothing.
    if (entry.kind != FolderDiffEntry::Kind::Changed) {
        return;
    }
    // Owned here until the diff has succeeded, so a failed one is destroyed on return. After that
    // the dialog deletes itself when it is closed, and several can be open beside this window.
    auto dialog = std::make_unique<DiffDialog>(this);
    if (!dialog->diffFiles(entry.leftFile, entry.rightFile, m_ignore)) {
        return;
    }
    connect(dialog.get(), &QDialog::finished, dialog.get(), &QObject::deleteLater);
    dialog->setWindowModality(Qt::NonModal);
    dialog.release()->show();
}

} // namespace Quillon
