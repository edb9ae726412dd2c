/*
 * Runs scripted jobs behind the real job dialogs and checks the status line: its text, its colour
 * and its Stop button. A test creates a reporter, a task that writes to it and a dialog that
 * listens, then hands all three to startLoggedJob. The job's messages reach the dialog through the
 * event loop, so results are polled for with a timeout. Closing the dialog at the end must lead to
 * its deletion, which a QPointer observes. The last test starts no job and drives the saving of a
 * store report directly.
 */
#include "FakePrompts.h"
#include "tasks/Reporter.h"
#include "tasks/Task.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/common/JobStarters.h"
#include "ui/common/JobStatus.h"
#include "ui/dump/DumpTagsDialog.h"
#include "ui/echo/EchoDialog.h"
#include "ui/find/FindDialog.h"
#include "ui/store/StoreDialog.h"

#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <thread>

using namespace Quillon;

namespace {

// Logs the given lines, then, if told to, waits (at most 30 s) until it is asked to stop.
class ScriptedTask : public Task
{
public:
    // The reporter is borrowed, not owned, and must live until run() returns.
    ScriptedTask(Reporter* reporter, std::function<void(Reporter&)> lines, bool untilStopped)
        : m_reporter(reporter), m_lines(std::move(lines)), m_untilStopped(untilStopped)
    {
    }

    void run() override
    {
        // The script runs on the thread that calls run(), so what it captures must still be valid
        // there; the tests capture by value or not at all.
        m_lines(*m_reporter);
        if (!m_untilStopped) {
            return;
        }
        QElapsedTimer waited;
        waited.start();
        // The time limit keeps a job that is never asked to stop from occupying its thread for
        // good.
        while (!isCanceled() && waited.elapsed() < 30000) {
            std::this_thread::yield();
        }
        // The flag is read again because the loop has two ways out: a stop gives the text the
        // tests expect, a timeout gives one that fails their comparison.
        m_reporter->warning(isCanceled() ? "Job stopped by the user" : "never stopped");
    }

private:
    Reporter* m_reporter;
    std::function<void(Reporter&)> m_lines;
    bool m_untilStopped;
};

} // namespace

// The status line at the top of every job dialog: the outcome, coloured, as soon as the job ends; Stop.
class JobStatusTest : public QObject
{
    Q_OBJECT

private:
    // Finds the label by object name anywhere below the dialog; the result is null if there is
    // none.
    static QLabel* outcome(QDialog* dialog) { return dialog->findChild<QLabel*>("labelOutcome"); }

private slots:
    void outcomeIsTheLastLineColouredByResult_data()
    {
        QTest::addColumn<int>("category"); // of the last line
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("warningOnTheWay");
        QTest::newRow("success") << int(MessageCategory::Info) << "Echo succeeded: status 0x0"
                                 << "#007000" << false;
        QTest::newRow("warning") << int(MessageCategory::Warning) << "Find canceled by the peer"
                                 << "#808000" << false;
        QTest::newRow("failure") << int(MessageCategory::Error) << "C-ECHO failed: refused"
                                 << "#c00000" << false;
        // The last line is Info, which alone gives #007000 as in the first row. The earlier
        // warning turns the colour to #808000, while the text is still that of the last line.
        QTest::newRow("finished after a warning") << int(MessageCategory::Info) << "1 sent, 1 skipped"
                                                  << "#808000" << true;
    }

    void outcomeIsTheLastLineColouredByResult()
    {
        QFETCH(int, category);
        QFETCH(QString, line);
        QFETCH(QString, colour);
        QFETCH(bool, warningOnTheWay);
        QWidget page;
        // Reporter and task are allocated on the heap and not deleted here: once started, they go
        // with the dialog after it has closed and run() has returned.
        auto* reporter = new Reporter();
        auto* task = new ScriptedTask(
            reporter,
            [category, line, warningOnTheWay](Reporter& out) {
                out.info("Sending");
                if (warningOnTheWay) {
                    out.warning("Skipping file 'notes.txt' since it is not a valid DICOM file");
                }
                // The category travels as an int in the test data; Error takes the default branch.
                switch (static_cast<MessageCategory>(category)) {
                case MessageCategory::Info:
                    out.info(line.toStdString());
                    break;
                case MessageCategory::Warning:
                    out.warning(line.toStdString());
                    break;
                default:
                    out.error(line.toStdString());
                }
                // A Debug line after the result must not replace it: the label is still expected
                // to show the line logged before this one.
                out.debug("A-RELEASE-RP");
            },
            false);
        QPointer<EchoDialog> dialog = new EchoDialog(reporter, &page);
        startLoggedJob(task, reporter, dialog);
        // The line is the first thing in the dialog, above the log.
        auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
        QCOMPARE(grid->itemAtPosition(0, 0)->widget(), dialog->findChild<JobStatus*>());
        // Only the text is waited for. Colour and button are read straight after it, so the dialog
        // must update all three before control returns to the test.
        QTRY_COMPARE_WITH_TIMEOUT(outcome(dialog)->text(), line, 10000);
        QVERIFY(outcome(dialog)->styleSheet().contains(colour));
        auto* stop = dialog->findChild<QPushButton*>("pushButtonStop");
        QVERIFY(stop && !stop->isEnabled());
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    }

    void stopStopsTheJob_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::newRow("Echo") << "Echo";
        QTest::newRow("Find") << "Find";
        QTest::newRow("Storage Commitment") << "Storage Commitment";
        QTest::newRow("Dump tags") << "Dump tags";
    }

    void stopStopsTheJob()
    {
        QFETCH(QString, tool);
        QWidget page;
        auto* reporter = new Reporter();
        // With true, the job cannot finish by itself, so the checks made before the click do not
        // race with its end.
        auto* task = new ScriptedTask(
            reporter, [](Reporter& out) { out.info("Sending"); }, true);
        QDialog* made = nullptr;
        // A name that matches no branch falls through to the tags dialog, so a new data row needs
        // a branch of its own.
        if (tool == "Echo") {
            made = new EchoDialog(reporter, &page);
        } else if (tool == "Find") {
            made = new FindDialog(reporter, 2, FindTable(), &page);
        } else if (tool == "Storage Commitment") {
            made = new StorageCommitmentDialog(reporter, &page);
        } else {
            made = new DumpTagsDialog(reporter, &page);
        }
        QPointer<QDialog> dialog(made);
        startLoggedJob(task, reporter, dialog);
        QCOMPARE(outcome(dialog)->text(), QString("Running..."));
        // Exactly one button in the whole dialog tree: two would mean that both the dialog and the
        // status line supply one.
        QCOMPARE(dialog->findChildren<QPushButton*>("pushButtonStop").size(), 1);
        auto* stop = dialog->findChild<QPushButton*>("pushButtonStop");
        QVERIFY(stop->isEnabled());
        stop->click();
        // Checked without running the event loop: the click itself must disable the button, before
        // the job has reported its end.
        QVERIFY(!stop->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(outcome(dialog)->text(), QString("Job stopped by the user"), 10000);
        QVERIFY(outcome(dialog)->styleSheet().contains("#808000"));
        // Stopping ends the job but leaves the dialog open, so the log can still be read.
        QVERIFY(dialog->isVisible());
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    }

    // Store has a Stop button of its own: the line adds none.
    void storeKeepsItsOwnStop()
    {
        QWidget page;
        auto* reporter = new Reporter();
        auto* task = new ScriptedTask(
            reporter, [](Reporter& out) { out.info("Store finished"); }, false);
        QPointer<StoreDialog> dialog = new StoreDialog(reporter, &page);
        startLoggedJob(task, reporter, dialog);
        QCOMPARE(dialog->findChildren<QPushButton*>("pushButtonStop").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(outcome(dialog)->text(), QString("Store finished"), 10000);
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    }

    // The report's chooser suggests a dated name; a name chosen without a suffix gets ".csv".
    void storeReportGetsSuffixAndSuggestedName()
    {
        FakePrompts prompts;
        QTemporaryDir folder;
        // On the stack, unlike in the other tests, since no job is started that would delete it;
        // declared before the dialog, it outlives it.
        Reporter reporter;
        StoreDialog dialog(&reporter, nullptr);
        // Handing over a report stands in for a finished job; an empty one is enough to be saved.
        dialog.showFinished(std::make_shared<const StoreReport>());
        // The answer is set before the click because the chooser opens during it; the checks below
        // follow without any waiting.
        prompts.answer(folder.filePath("report"));
        dialog.findChild<QPushButton*>("pushButtonSaveReport")->click();
        QVERIFY(prompts.messageBoxes.isEmpty());
        QCOMPARE(prompts.choosers.size(), 1);
        // The suggestion is a path, so only its file name is matched: eight digits, a hyphen, six
        // digits, with the anchors ruling out anything before or after.
        QVERIFY2(QRegularExpression("^store-report-\\d{8}-\\d{6}\\.csv$")
                     .match(QFileInfo(prompts.choosers.first().dir).fileName())
                     .hasMatch(),
                 qPrintable(prompts.choosers.first().dir));
        QVERIFY(QFileInfo::exists(folder.filePath("report.csv")));
    }
};

QTEST_MAIN(JobStatusTest)
#include "test_jobstatus.moc"
