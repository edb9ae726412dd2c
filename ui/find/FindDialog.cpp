/*
 * Moves the responses and log messages of a running query into the window in small timed steps.
 * The job's thread turns each response into a row and posts it to a shared inbox; log messages
 * wait in a queue of the dialog. A timer drains both, and append puts each group of rows into the
 * text view and the table model, then updates the count. The table shows the model through a
 * sorting and filtering proxy, so view rows must be mapped to source rows before the model's rows
 * are indexed.
 */
#include "ui/find/FindDialog.h"

#include "config/Tool.h"
#include "tasks/FindTableModel.h"
#include "tasks/Reporter.h"
#include "ui/common/LogFileLine.h"
#include "ui/common/Prompts.h"
#include "ui/find/FindTableProxy.h"
#include "ui_FindDialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>

namespace Quillon {

namespace {

// How often waiting responses are taken in, and for how long at most each time: the window answers in
// between.
constexpr int batchIntervalMs = 50;
// With a tick every 50 ms, at most about 15 ms go to filling the views and the rest stays free for
// input and painting.
constexpr qint64 batchBudgetMs = 15;
// The time is checked between steps, so these step sizes bound how far one turn can overrun its
// budget.
constexpr std::size_t rowsPerStep = 64;
constexpr std::size_t logLinesPerStep = 1024;

// A cell as one spreadsheet cell: tabs and line breaks would split it.
QString tabSafe(const std::string& cell)
{
    QString text = QString::fromStdString(cell);
    for (QChar& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

} // namespace

// The proxy is built on m_model, which therefore has to stay declared before m_proxy in the class:
// members are initialised in declaration order. Level and table are fixed for the dialog's
// lifetime.
FindDialog::FindDialog(Reporter* reporter, int level, FindTable table, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::FindDialog>()), m_level(level),
      m_inbox(std::make_shared<FindRowInbox>()), m_model(new FindTableModel(std::move(table), this)),
      m_proxy(new FindTableProxy(m_model, this)), m_batchTimer(new QTimer(this))
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, this, &FindDialog::logMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, toolName(Tool::Find), this), 1, 0);

    // The text grows by many insertions; nobody undoes them, and an undo stack would keep each.
    m_ui->textViewerFindResults->setUndoRedoEnabled(false);

    QTableView* view = m_ui->tableViewResults;
    view->setModel(m_proxy);
    // Rows of one height let the view lay out any number of them at once.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setSectionsMovable(false);
    view->horizontalHeader()->setStretchLastSection(true);
    // Arrival order until the user picks a column.
    view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // Enabling sorting sorts at once by the header's current indicator, which is why the indicator
    // is cleared first.
    view->setSortingEnabled(true);
    // The columns come from the table passed in, so their widths can be set before a response has
    // arrived.
    for (int column = 0; column < m_model->columnCount(); ++column) {
        view->setColumnWidth(column, 160);
    }

    auto* copyAction = new QAction(tr("&Copy"), view);
    copyAction->setShortcut(QKeySequence::Copy);
    // Limits the shortcut to the table and its children, so that the same keys in the text views
    // still copy text.
    copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    view->addAction(copyAction);
    connect(copyAction, &QAction::triggered, this, &FindDialog::copySelection);
    connect(m_ui->pushButtonCopy, &QPushButton::clicked, this, &FindDialog::copySelection);
    connect(m_ui->pushButtonExportCsv, &QPushButton::clicked, this, &FindDialog::exportCsv);
    connect(m_ui->pushButtonExportJson, &QPushButton::clicked, this, &FindDialog::exportJson);
    connect(m_ui->lineEditFilter, &QLineEdit::textChanged, this, &FindDialog::filterChanged);
    connect(view, &QTableView::doubleClicked, this, &FindDialog::rowActivated);
    // The same levels as in rowActivated; keep the two in step, or the tip promises a query that
    // does not come.
    if (m_level == int(QueryLevel::Patient) || m_level == int(QueryLevel::Study) ||
        m_level == int(QueryLevel::Series)) {
        view->setToolTip(tr("Double-click a row to query the level below it"));
    }

    // Rows are retrieved at the levels that have a retrieve, once some are selected.
    m_ui->pushButtonRetrieve->setVisible(retrieveLevelOf(m_level).has_value());
    m_ui->pushButtonRetrieve->setEnabled(false);
    // The selection model exists once the view has its model, so this has to follow setModel.
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this, view] { m_ui->pushButtonRetrieve->setEnabled(view->selectionModel()->hasSelection()); });
    connect(m_ui->pushButtonRetrieve, &QPushButton::clicked, this, &FindDialog::retrieveSelection);

    connect(m_batchTimer, &QTimer::timeout, this, &FindDialog::takeResponses);
    m_batchTimer->start(batchIntervalMs);
    showCount();
}

FindDialog::~FindDialog() = default;

// The closure holds its own reference to the inbox and its own copy of the table, and nothing of
// the dialog. The job can thus go on posting after the dialog is gone; those rows are freed with
// the last owner of the inbox.
std::function<void(DcmDataset&)> FindDialog::responseSink() const
{
    return [inbox = m_inbox, table = m_model->table()](DcmDataset& identifier) {
        inbox->post(table.makeRow(identifier));
    };
}

// Alternates between log and rows so that a long backlog of one does not hold up the other. With
// 200 rows waiting and time enough, the steps bring 64, 64, 64 and 8 rows, and a step that finds
// neither rows nor log lines ends the turn.
void FindDialog::takeResponses()
{
    QElapsedTimer spent;
    spent.start();
    while (spent.elapsed() < batchBudgetMs) {
        const bool logged = takeLogLines(logLinesPerStep);
        std::vector<FindTableRow> rows = m_inbox->take(rowsPerStep);
        if (rows.empty() && !logged) {
            break;
        }
        append(std::move(rows));
    }
}

void FindDialog::logMessage(const QString& text, MessageCategory category)
{
    // Queued even when the dialog is hidden: draining the whole queue afterwards keeps earlier
    // messages ahead of this one.
    m_logWaiting.emplace_back(text, category);
    // Nothing is drawn while the dialog is hidden (closed before the job ended): no need to wait.
    if (!isVisible()) {
        takeLogLines(m_logWaiting.size());
    }
}

bool FindDialog::takeLogLines(std::size_t most)
{
    // Fixed before the loop, because popping shrinks the queue that the count is taken from.
    const std::size_t count = std::min(most, m_logWaiting.size());
    for (std::size_t i = 0; i < count; ++i) {
        m_ui->logViewer->appendMessage(m_logWaiting.front().first, m_logWaiting.front().second);
        m_logWaiting.pop_front();
    }
    return count > 0;
}

// Empties the log queue first and then the inbox, without looking at the time. Rows posted while
// it runs are taken too, so it returns once a take comes back empty.
void FindDialog::flushResponses()
{
    while (takeLogLines(logLinesPerStep)) {
    }
    for (;;) {
        std::vector<FindTableRow> rows = m_inbox->take(rowsPerStep);
        if (rows.empty()) {
            return;
        }
        append(std::move(rows));
    }
}

void FindDialog::append(std::vector<FindTableRow> rows)
{
    // takeResponses comes here with no rows when a step moved log lines only.
    if (rows.empty()) {
        return;
    }
    std::string text;
    for (const FindTableRow& row : rows) {
        text += row.text;
    }
    // A cursor of its own: the reader's place in the text stays where it is; in an empty text, at its start.
    TextViewer* viewer = m_ui->textViewerFindResults;
    // Must be read before the insertion. In an empty text the reader's cursor sits at the
    // insertion point and would be pushed behind the new text, so it is moved back to the start.
    const bool wasEmpty = viewer->document()->isEmpty();
    QTextCursor end(viewer->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromStdString(text));
    if (wasEmpty) {
        viewer->moveCursor(QTextCursor::Start);
    }
    // Last use of rows, since they are moved away; the text above had to be gathered from them
    // first. The count follows because it reads the model.
    m_model->appendRows(std::move(rows));
    showCount();
}

int FindDialog::responseCount() const
{
    return m_model->rowCount();
}

// With 120 responses of which 30 pass the filter, the label reads "30 of 120 responses shown";
// with none hidden it reads "120 responses".
void FindDialog::showCount()
{
    const int all = m_model->rowCount();
    const int shown = m_proxy->rowCount();
    // The note waits until the inbox is empty as well: a query can end while its rows are still
    // queued, and "No matches" would then be wrong. The append that takes them in refreshes the
    // label.
    if (all == 0 && !m_emptyNote.isEmpty() && m_inbox->empty()) {
        m_ui->labelCount->setText(m_emptyNote);
        return;
    }
    const QString count = all == 1 ? tr("1 response") : tr("%1 responses").arg(all);
    m_ui->labelCount->setText(shown == all ? count : tr("%1 of %2 shown").arg(shown).arg(count));
}

void FindDialog::showResult()
{
    showOutcome(tr("No matches"));
}

void FindDialog::showFailedResult()
{
    showOutcome(tr("No matches arrived before the query failed"));
}

// The responses still waiting go in by the batch as before: taking them all at once would hold the window.
void FindDialog::showOutcome(const QString& emptyNote)
{
    m_emptyNote = emptyNote;
    m_ui->textViewerFindResults->setPlaceholderText(emptyNote);
    showCount();
}

void FindDialog::filterChanged(const QString& text)
{
    m_proxy->setFilterText(text);
    showCount();
}

// Maps each visible row to its place in the model, in view order. If the view shows source rows 4,
// 0 and 2 from top to bottom, the result is 4, 0, 2, and the exports follow it.
std::vector<int> FindDialog::shownRows() const
{
    std::vector<int> rows;
    rows.reserve(std::size_t(m_proxy->rowCount()));
    for (int row = 0; row < m_proxy->rowCount(); ++row) {
        rows.push_back(m_proxy->mapToSource(m_proxy->index(row, 0)).row());
    }
    return rows;
}

std::vector<int> FindDialog::selectedRows() const
{
    QModelIndexList selected = m_ui->tableViewResults->selectionModel()->selectedRows();
    // Sorted by view row, before the mapping: source rows are numbered by arrival, so sorting
    // afterwards would lose the order the user sees.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<int> rows;
    rows.reserve(std::size_t(selected.size()));
    for (const QModelIndex& index : selected) {
        rows.push_back(m_proxy->mapToSource(index).row());
    }
    return rows;
}

// The selected rows in the table's order under the header, tab-separated, for a spreadsheet.
void FindDialog::copySelection()
{
    const std::vector<int> selected = selectedRows();
    if (selected.empty()) {
        return;
    }
    QStringList lines;
    QStringList header;
    for (const std::string& keyword : m_model->table().header()) {
        header << tabSafe(keyword);
    }
    lines << header.join('\t');
    for (const int source : selected) {
        const FindTableRow& row = m_model->rows()[std::size_t(source)];
        QStringList cells;
        for (const std::string& cell : row.cells) {
            cells << tabSafe(cell);
        }
        lines << cells.join('\t');
    }
    QApplication::clipboard()->setText(lines.join('\n') + '\n');
}

// The rows as the table shows them, filtered and sorted.
void FindDialog::exportCsv()
{
    const QString filePath = Prompts::saveCsvFileName(this, tr("Export Table as CSV"), "find");
    if (!filePath.isEmpty()) {
        save(filePath, findTableCsv(m_model->table().header(), m_model->rows(), shownRows()));
    }
}

void FindDialog::exportJson()
{
    QString filePath = Prompts::saveFileName(this, tr("Export Responses as JSON"), QDir::homePath(),
                                             tr("JSON files (*.json);;All files (*)"));
    if (filePath.isEmpty()) {
        return;
    }
    // A name typed as "result" becomes "result.json", while "result.txt" is kept as it is.
    if (QFileInfo(filePath).suffix().isEmpty()) {
        filePath += ".json";
    }
    save(filePath, findTableJson(m_model->rows(), shownRows()));
}

void FindDialog::save(const QString& filePath, const std::string& bytes)
{
    QSaveFile file(filePath);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure at any of
    // the three steps leaves an existing file as it was. The checks stop at the first failure,
    // whose text the message shows.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0 ||
        !file.commit()) {
        Prompts::critical(this, tr("Saving Failed"),
                          tr("Saving the responses to '%1' failed: %2").arg(filePath, file.errorString()));
    }
}

void FindDialog::retrieveSelection()
{
    // The keys are copied out of the model, so the list sent with the signal does not depend on
    // rows that arrive later.
    std::vector<ResponseKeys> rows;
    for (const int source : selectedRows()) {
        rows.push_back(m_model->rows()[std::size_t(source)].keys);
    }
    if (!rows.empty()) {
        emit retrieveRequested(rows);
    }
}

void FindDialog::rowActivated(const QModelIndex& index)
{
    if (!index.isValid()) {
        return;
    }
    // The view's index belongs to the proxy; used directly, it would pick the wrong response as
    // soon as the table is sorted or filtered.
    const ResponseKeys& keys = m_model->rows()[std::size_t(m_proxy->mapToSource(index).row())].keys;
    // Each level needs the keys that tie the lower query to this row. An empty key matches
    // everything in a DICOM query, so a row lacking one starts nothing. Worklist and image rows
    // fall through, as no level below them is offered.
    if (m_level == int(QueryLevel::Patient) && !keys.patientId.empty()) {
        emit queryOneLevelDown(int(QueryLevel::Study), keys);
    } else if (m_level == int(QueryLevel::Study) && !keys.studyInstanceUid.empty()) {
        emit queryOneLevelDown(int(QueryLevel::Series), keys);
    } else if (m_level == int(QueryLevel::Series) && !keys.studyInstanceUid.empty() &&
               !keys.seriesInstanceUid.empty()) {
        emit queryOneLevelDown(int(QueryLevel::Image), keys);
    }
}

} // namespace Quillon
