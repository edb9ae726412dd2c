#pragma once

#include "tasks/FindTable.h"
#include "tasks/Reporter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <QDialog>
#include <QMetaType>

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QElapsedTimer;
class QTimer;

namespace Ui {
class FindDialog;
}

namespace Quillon {

class FindRowInbox;
class FindTableModel;
class FindTableProxy;
class Reporter;

// The log of one find job and its responses, shown while they arrive: as a table (a row per response, to
// sort, filter, copy and export) and as the text of every identifier. Both fill in batches, so that the
// window stays responsive however many responses come.
class FindDialog : public QDialog
{
    Q_OBJECT

public:
    // level is the query level of the job, table the shape of its responses.
    FindDialog(Reporter* reporter, int level, FindTable table, QWidget* parent);
    ~FindDialog() override;

    // What the job hands each response to, on its thread: it makes the row there and leaves it for the
    // window. Safe to outlive the dialog.
    std::function<void(DcmDataset&)> responseSink() const;

    // The query ended with success or a cancel: an empty result says "No matches". Responses still waiting
    // go in by the batch.
    void showResult();
    // The same for a query that failed: an empty result says that nothing had matched before the failure.
    void showFailedResult();

    // Takes the waiting responses into both tabs now, without the batching: for tests and the benchmark.
    void flushResponses();
    // How many responses the table holds.
    int responseCount() const;

signals:
    // The user asked for the level below a row: the series of a study, the images of a series.
    void queryOneLevelDown(int level, const Quillon::ResponseKeys& keys);
    // The user asked to retrieve the selected rows (in the table's order).
    void retrieveRequested(const std::vector<Quillon::ResponseKeys>& rows);

private:
    // Takes waiting log lines and responses for a short while at most, then leaves the rest to the next
    // turn.
    void takeResponses();
    // A message of the job's log: it waits for the next batch, so that a backlog of thousands (a query logs
    // every response) is not worked off at once.
    void logMessage(const QString& text, Quillon::MessageCategory category);
    // Takes the log messages that wait, up to most; false when none waited.
    bool takeLogLines(std::size_t most);
    void append(std::vector<FindTableRow> rows);
    void showCount();
    void filterChanged(const QString& text);
    void copySelection();
    void exportCsv();
    void exportJson();
    // The source rows as the table shows them, in its order.
    std::vector<int> shownRows() const;
    void save(const QString& filePath, const std::string& bytes);
    void rowActivated(const QModelIndex& index);
    void retrieveSelection();
    // The selected rows of the table's source, in the table's order.
    std::vector<int> selectedRows() const;
    void showOutcome(const QString& emptyNote);

    std::unique_ptr<Ui::FindDialog> m_ui;
    int m_level;
    std::shared_ptr<FindRowInbox> m_inbox;
    // The job's log messages not yet in the log view, oldest first.
    std::deque<std::pair<QString, MessageCategory>> m_logWaiting;
    FindTableModel* m_model;
    FindTableProxy* m_proxy;
    QTimer* m_batchTimer;
    // What an empty result says once the query has ended; empty before.
    QString m_emptyNote;
};

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::ResponseKeys)
