// The storage commitment job against the test peer as the remote node: the result on the same association and
// on new associations, reports for other transactions, callers that bring nothing, failures, and the stop.

#include "AcceptorPort.h"
#include "CommitmentFiles.h"
#include "MessageLog.h"
#include "PipeDeadline.h"
#include "TestPeer.h"

#include "dicom/Network.h"
#include "tasks/Csv.h"
#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "tasks/StorageCommitmentTask.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <sstream>

using namespace Quillon;

namespace {

// Drives the storage commitment job against a test peer and checks three views of each exchange:
// the job's signals, its log lines and what the peer printed. CommitmentRun builds the job with
// its log and signal spies and runs it to the end inside its constructor, so a test only looks at
// the outcome afterwards. stopEndsEveryWait instead starts the job in the background, because it
// has to cancel it in the middle of a wait. The tests share one network limit, which initTestCase
// shortens and FullNetworkLimit raises for a single test. Where the peer reports on a new
// association, the listen port is chosen before the peer starts, since the peer is given that
// address.
const int info = int(MessageCategory::Info);

// The network limit of most tests: silent callers end their waits after a few seconds instead of a minute.
const std::chrono::seconds shortNetworkLimit{3};

// The network limit at its default while the object lives, for tests that show that a wait ends well before
// it.
class FullNetworkLimit
{
public:
    // The limit is one shared setting, not one per job, so the object has to exist before the job
    // starts and outlive it.
    FullNetworkLimit() { Dicom::setNetworkTimeout(Dicom::defaultNetworkTimeout); }
    // Puts back the short limit, not whatever was set before, so two of these objects must not
    // overlap. Because a destructor does it, the limit is also restored when a failing check
    // leaves the test early.
    ~FullNetworkLimit() { Dicom::setNetworkTimeout(shortNetworkLimit); }

    // The destructor of a copy would bring back the short limit while the first object still
    // lives.
    FullNetworkLimit(const FullNetworkLimit&) = delete;
    FullNetworkLimit& operator=(const FullNetworkLimit&) = delete;
};

// The job as the page builds it, run on the test's thread; keeps what it reported and signalled.
struct CommitmentRun
{
    // Returns only when the job has ended, successfully or not. The spies are connected in the
    // initialiser list and the job starts in the body, so no signal can come before its spy.
    CommitmentRun(int peerPort, const QStringList& files, ResultChannel channel, int listenPort,
                  int waitSeconds = 20, const std::string& remoteAet = "TESTPEER")
        : task("ORVANE", Dicom::RemoteNode{remoteAet, "127.0.0.1", peerPort}, files,
               StorageCommitmentResultSettings{channel, std::chrono::seconds(waitSeconds), listenPort},
               &reporter),
          log(reporter), succeeded(&task, &StorageCommitmentTask::storageCommitmentSucceeded),
          failed(&task, &StorageCommitmentTask::storageCommitmentFailed),
          report(&task, &StorageCommitmentTask::storageCommitmentReport)
    {
        timer.start();
        task.run();
        // Covers the run alone, without the time for writing the files or starting the peer.
        elapsedMs = timer.elapsed();
    }

    // Needs at least one logged message, since last() on an empty list is not allowed.
    MessageLog::Message last() const { return log.messages.last(); }
    QStringList warnings() const { return log.texts(MessageCategory::Warning); }
    // Joins the texts of all categories in the order they were logged; the tests use it as the
    // failure text, to show the whole course of the job.
    QString all() const
    {
        QStringList lines;
        for (const MessageLog::Message& message : log.messages) {
            lines << message.text;
        }
        return lines.join('\n');
    }

    // The order of these members matters, because they are built from top to bottom: the task
    // takes the address of the reporter, the log listens to the reporter and the spies need the
    // task. Destruction runs the other way, so the reporter outlives the task.
    Reporter reporter;
    StorageCommitmentTask task;
    MessageLog log;
    QSignalSpy succeeded;
    QSignalSpy failed;
    QSignalSpy report;
    QElapsedTimer timer;
    qint64 elapsedMs = 0;
};

QStringList peerArguments(const QStringList& arguments, int listenPort)
{
    QStringList result = arguments;
    // contains compares whole entries, so an option that merely has "new" or "open" inside its
    // text does not match.
    if (arguments.contains("new") || arguments.contains("open")) {
        result << "--event-address" << QString("127.0.0.1:%1").arg(listenPort);
    }
    return result;
}

} // namespace

class CommitmentTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the tests. The row of failures_data that expects an end after 3 seconds depends
    // on this value.
    void initTestCase() { Dicom::setNetworkTimeout(shortNetworkLimit); }

    // Every way a remote node may deliver the result: the job answers every report and ends with the
    // summary.
    void resultArrives_data()
    {
        // The channel travels through the table as an int and is cast back to ResultChannel in the
        // test.
        QTest::addColumn<int>("channel");
        QTest::addColumn<QStringList>("peer");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QStringList>("peerSays");
        const int same = int(ResultChannel::SameAssociation);
        const int fresh = int(ResultChannel::NewAssociation);
        QTest::newRow("same association") << same << QStringList{"--event-report", "same"} << QStringList()
                                          << QStringList{"received N-EVENT-REPORT-RSP status=0x0000"};
        QTest::newRow("new association at once after the response")
            << fresh << QStringList{"--event-report", "new"} << QStringList()
            << QStringList{"event association accepted", "received N-EVENT-REPORT-RSP status=0x0000",
                           "event association released", "association released"};
        // The expected peer text is one string with line breaks, so its lines must follow each
        // other directly. It shows that the second report is answered too, although the first
        // already brought the result.
        QTest::newRow("two reports then a release")
            << fresh << QStringList{"--event-report", "new", "--event-count", "2"} << QStringList()
            << QStringList{"received N-EVENT-REPORT-RSP status=0x0000\nsent N-EVENT-REPORT-RQ\n"
                           "received N-EVENT-REPORT-RSP status=0x0000\nevent association released"};
        // A remote node reports on the first association while it stays open; its release sends the report
        // to the listen port.
        QTest::newRow("first association released at once")
            << fresh << QStringList{"--event-report", "open", "--event-delay", "30000"} << QStringList()
            << QStringList{"association released\nreporting on a new association",
                           "event association released"};
        // With a delay of 200 the report comes while the job still holds the first association. In
        // the row before, the delay of 30000 leaves time for the job to release it first, and the
        // report then goes to the listen port.
        QTest::newRow("first association kept open when the result comes on it")
            << same << QStringList{"--event-report", "open", "--event-delay", "200"} << QStringList()
            << QStringList{"reporting on the open association", "received N-EVENT-REPORT-RSP status=0x0000"};
        // A report for another transaction is answered with status 0x0000 and logged as a warning,
        // and the job goes on to the next one. The expected warning stops at the opening quote,
        // because the job's own Transaction UID after it is new in each run.
        QTest::newRow("another transaction first, same association")
            << same << QStringList{"--event-report", "same", "--event-foreign", "1"}
            << QStringList{"Answered an N-EVENT-REPORT-RQ for another transaction, Transaction UID "
                           "'1.2.826.0.1.5550199.99.666' instead of '"}
            << QStringList{"received N-EVENT-REPORT-RSP status=0x0000\nsent N-EVENT-REPORT-RQ\n"
                           "received N-EVENT-REPORT-RSP status=0x0000"};
        QTest::newRow("another transaction first, new association")
            << fresh << QStringList{"--event-report", "new", "--event-foreign", "1"}
            << QStringList{"Answered an N-EVENT-REPORT-RQ for another transaction"}
            << QStringList{"received N-EVENT-REPORT-RSP status=0x0000\nsent N-EVENT-REPORT-RQ\n"
                           "received N-EVENT-REPORT-RSP status=0x0000\nevent association released"};
        // The caller asks for the SCP role on its association. It has to be accepted and must then
        // send its report on that association, without a warning in the job's log.
        QTest::newRow("strict node that needs the SCP role")
            << fresh << QStringList{"--event-report", "new", "--event-scp-role"} << QStringList()
            << QStringList{"event association accepted\nsent N-EVENT-REPORT-RQ"};
        // An unexpected AE title brings a warning but no rejection: the result it delivers still
        // counts.
        QTest::newRow("caller with another AE title")
            << fresh << QStringList{"--event-report", "new", "--aet", "ARCHIVE2"}
            << QStringList{"The association for the Storage Commitment result comes from 'ARCHIVE2', not "
                           "from "
                           "the remote AE title 'TESTPEER'"}
            << QStringList{"event association released"};
    }

    void resultArrives()
    {
        QFETCH(int, channel);
        QFETCH(QStringList, peer);
        QFETCH(QStringList, warnings);
        QFETCH(QStringList, peerSays);
        // The port has to be known before the job listens on it, because the peer gets it among
        // its arguments.
        HeldAcceptorPort listenPort;
        QVERIFY(listenPort.port());
        TestPeer remote(peerArguments(peer, listenPort.port()));
        QVERIFY(remote.port());
        CommitmentFiles files;

        // Two instances, hence "2 of 2" in the summary below.
        CommitmentRun run(remote.port(), files.dicoms(2), ResultChannel(channel), listenPort.port());
        QVERIFY2(run.log.errors().isEmpty(), qPrintable(run.all()));
        QCOMPARE(run.succeeded.size(), 1);
        QCOMPARE(run.failed.size(), 0);
        QCOMPARE(int(run.last().category), info);
        QCOMPARE(run.last().text,
                 QString("Storage Commitment result: 2 of 2 committed, 0 failed, 0 not reported"));
        // The sizes are compared first, so the loop cannot read past the end of either list. The
        // texts are then compared by their start, since some rows leave out a part that varies.
        QCOMPARE(run.warnings().size(), warnings.size());
        for (int i = 0; i < warnings.size(); ++i) {
            QVERIFY2(run.warnings()[i].startsWith(warnings[i]), qPrintable(run.warnings()[i]));
        }
        // The protocol is logged: request and response, the report with its result, and the answer.
        const QString debug = run.log.debugs().join('\n');
        QVERIFY(debug.contains("N-ACTION RQ"));
        QVERIFY(debug.contains("N-ACTION RSP"));
        QVERIFY(debug.contains("N-EVENT-REPORT RQ"));
        QVERIFY(debug.contains("N-EVENT-REPORT result:\n"));
        QVERIFY(debug.contains(CommitmentFiles::instanceUid(2)));
        QVERIFY(debug.contains("N-EVENT-REPORT RSP"));
        // Waits instead of looking once, because the peer may print its last lines after the job
        // has returned.
        for (const QString& line : peerSays) {
            QVERIFY2(remote.waitForOutput(line), qPrintable(remote.output()));
        }
    }

    // Whatever keeps the result from arriving fails the job with one Error line, its last.
    void failures_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<QStringList>("peer");
        // Rows that are meant to run into the limit use 2 or 3 seconds. Rows with 20 fail for
        // another reason, and failures checks that they do not use up that time.
        QTest::addColumn<int>("waitSeconds");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("peerSays");
        const int same = int(ResultChannel::SameAssociation);
        const int fresh = int(ResultChannel::NewAssociation);
        // With no --event-report argument the peer accepts the request and then sends no result,
        // so the configured wait is what ends the job.
        QTest::newRow("no result on the same association")
            << same << QStringList() << 2
            << "Storage Commitment failed: No Storage Commitment result received in the configured timeout "
               "of 2 "
               "seconds."
            << QStringList() << "sent N-ACTION-RSP";
        // Here the first association is released in the normal way, and the time runs out while
        // the job waits on its listen port.
        QTest::newRow("no result on a new association") << fresh << QStringList() << 2
                                                        << "Storage Commitment failed: No Storage Commitment "
                                                           "result received in the configured timeout of 2 "
                                                           "seconds."
                                                        << QStringList() << "association released";
        // The job waits on the first association and opens no listener, so the peer's attempt to
        // connect fails and the result never reaches the job.
        QTest::newRow("result sent on the other channel")
            << same << QStringList{"--event-report", "new"} << 2
            << "Storage Commitment failed: No Storage Commitment result received in the configured timeout "
               "of 2 "
               "seconds."
            << QStringList() << "event association failed";
        // The command of the report arrives but its data set does not. The wait of 2 seconds must
        // cover the data set as well, or the job would hang after the command.
        QTest::newRow("data set of the result stalls on the same association")
            << same << QStringList{"--event-report", "same", "--event-dataset-stalls"} << 2
            << "Storage Commitment failed: No Storage Commitment result received in the configured timeout "
               "of 2 seconds."
            << QStringList() << "stalling inside the N-EVENT-REPORT data set";
        // The expected text ends at the colon because the cause after it is not fixed by the test.
        // An abort ends the job at once instead of using up its 20 seconds.
        QTest::newRow("abort before any report")
            << fresh << QStringList{"--event-report", "new", "--event-abort"} << 20
            << "Storage Commitment failed: Waiting for N-EVENT-REPORT-RQ failed: " << QStringList()
            << "event association aborted";
        // The job refuses the report and names in its error the code it sent; the peer prints the
        // same code as 0x0115.
        QTest::newRow("report without a data set, same association")
            << same << QStringList{"--event-report", "same", "--event-without-dataset"} << 20
            << "Storage Commitment failed: Received N-EVENT-REPORT-RQ without a data set, answered with code "
               "0x115"
            << QStringList() << "received N-EVENT-REPORT-RSP status=0x0115";
        QTest::newRow("report without a data set, new association")
            << fresh << QStringList{"--event-report", "new", "--event-without-dataset"} << 20
            << "Storage Commitment failed: Received N-EVENT-REPORT-RQ without a data set, answered with code "
               "0x115"
            << QStringList() << "received N-EVENT-REPORT-RSP status=0x0115";
        // The only report is for another transaction. Neither that report nor the release after it
        // ends the wait, so there are two warnings and the job still runs into its limit of 3
        // seconds.
        QTest::newRow("reports only for another transaction")
            << fresh << QStringList{"--event-report", "new", "--event-foreign", "1", "--event-count", "0"}
            << 3
            << "Storage Commitment failed: No Storage Commitment result received in the configured timeout "
               "of 3 "
               "seconds."
            << QStringList{"Answered an N-EVENT-REPORT-RQ for another transaction",
                           "'TESTPEER' released its association without a Storage Commitment result for this "
                           "transaction; the wait goes on"}
            << "event association released";
        // The caller offers only the Verification SOP class, for which the listener has no
        // presentation context. The rejection is a warning and the wait continues until it runs
        // out.
        QTest::newRow("caller for another SOP class")
            << fresh << QStringList{"--event-report", "new", "--event-sop-class", UID_VerificationSOPClass}
            << 3
            << "Storage Commitment failed: No Storage Commitment result received in the configured timeout "
               "of 3 "
               "seconds."
            << QStringList{"Rejecting association: No accepted presentation context (caller 'TESTPEER')"}
            << "event association rejected";
        // The shorter of the two limits ends the wait for the response: here the wait time of 2
        // seconds comes before the network limit of 3.
        QTest::newRow("no response to the request, wait time first")
            << same << QStringList{"--action-response", "never"} << 2
            << "Storage Commitment failed: No N-ACTION-RSP received in 2 seconds; the association is aborted"
            << QStringList() << "association aborted";
        // The other way round: the network limit of 3 seconds comes before the wait time of 10,
        // and the message names the 3. A wait time of exactly 10 also keeps this row out of the
        // elapsed time check in failures.
        QTest::newRow("no response to the request, network limit first")
            << fresh << QStringList{"--action-response", "never"} << 10
            << "Storage Commitment failed: No N-ACTION-RSP received in 3 seconds; the association is aborted"
            << QStringList() << "association aborted";
        // A refused request ends the job without any wait for a result. The message prints the
        // code without its leading zero.
        QTest::newRow("request refused") << same << QStringList{"--status", "0x0110"} << 20
                                         << "Storage Commitment failed: N-ACTION-RSP failed with code 0x110"
                                         << QStringList() << "sent N-ACTION-RSP";
    }

    void failures()
    {
        QFETCH(int, channel);
        QFETCH(QStringList, peer);
        QFETCH(int, waitSeconds);
        QFETCH(QString, error);
        QFETCH(QStringList, warnings);
        QFETCH(QString, peerSays);
        HeldAcceptorPort listenPort;
        QVERIFY(listenPort.port());
        TestPeer remote(peerArguments(peer, listenPort.port()));
        QVERIFY(remote.port());
        CommitmentFiles files;

        CommitmentRun run(remote.port(), files.dicoms(1), ResultChannel(channel), listenPort.port(),
                          waitSeconds);
        QCOMPARE(run.succeeded.size(), 0);
        QCOMPARE(run.failed.size(), 1);
        // Exactly one Error line, and the next check requires it to be the last line of the log,
        // so nothing may be logged after the failure.
        QCOMPARE(run.log.errors().size(), 1);
        QCOMPARE(run.last().category, MessageCategory::Error);
        QVERIFY2(run.last().text.startsWith(error), qPrintable(run.last().text));
        QCOMPARE(run.warnings().size(), warnings.size());
        for (int i = 0; i < warnings.size(); ++i) {
            QVERIFY2(run.warnings()[i].startsWith(warnings[i]), qPrintable(run.warnings()[i]));
        }
        // Applies to the rows with 20 seconds; the bound of 5 seconds below leaves a slow machine
        // some room and is still far from the 20.
        if (waitSeconds > 10) {
            // Not a time-out: the failure ends the wait at once.
            QVERIFY2(run.elapsedMs < 5000, qPrintable(QString::number(run.elapsedMs)));
        }
        QVERIFY2(remote.waitForOutput(peerSays), qPrintable(remote.output()));
    }

    void failedAndMissingInstancesAreListed_data()
    {
        QTest::addColumn<QStringList>("peer");
        // The marks %1 to %3 stand for the paths of the three files, which are not known until the
        // test has written them.
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("summary");
        // Of three instances the first fails with 0x0112 and the last is left out of the report,
        // so only the second is committed: 1 + 1 + 1 = 3.
        QTest::newRow("one failed, one not reported")
            << QStringList{"--event-failures", "0x0112", "--event-omit", "1"}
            << QStringList{"Not committed: " + CommitmentFiles::instanceUid(1) +
                               " (Failure Reason 0x112: No such object instance), file '%1'",
                           "Not reported: " + CommitmentFiles::instanceUid(3) + ", file '%3'"}
            << "Storage Commitment result: 1 of 3 committed, 1 failed, 1 not reported";
        // The reasons are given to the instances in order, 0x0110 to the first and 0x0131 to the
        // third, which leaves none committed.
        QTest::newRow("every reason named")
            << QStringList{"--event-failures", "0x0110,0x0119,0x0131"}
            << QStringList{"Not committed: " + CommitmentFiles::instanceUid(1) +
                               " (Failure Reason 0x110: Processing failure), file '%1'",
                           "Not committed: " + CommitmentFiles::instanceUid(2) +
                               " (Failure Reason 0x119: Class-instance conflict), file '%2'",
                           "Not committed: " + CommitmentFiles::instanceUid(3) +
                               " (Failure Reason 0x131: Duplicate transaction UID), file '%3'"}
            << "Storage Commitment result: 0 of 3 committed, 3 failed, 0 not reported";
        // An unknown code is still shown with its number, and the instance counts as failed like
        // any other.
        QTest::newRow("a reason the standard does not name")
            << QStringList{"--event-failures", "0x0999"}
            << QStringList{"Not committed: " + CommitmentFiles::instanceUid(1) +
                           " (Failure Reason 0x999: Unknown failure reason), file '%1'"}
            << "Storage Commitment result: 2 of 3 committed, 1 failed, 0 not reported";
        QTest::newRow("nothing reported")
            << QStringList{"--event-omit", "3"}
            << QStringList{"Not reported: " + CommitmentFiles::instanceUid(1) + ", file '%1'",
                           "Not reported: " + CommitmentFiles::instanceUid(2) + ", file '%2'",
                           "Not reported: " + CommitmentFiles::instanceUid(3) + ", file '%3'"}
            << "Storage Commitment result: 0 of 3 committed, 0 failed, 3 not reported";
    }

    // A result with failures is still a completed exchange: the job succeeds and says what failed, with the
    // file of each instance; the report lists every instance with its file and result.
    void failedAndMissingInstancesAreListed()
    {
        QFETCH(QStringList, peer);
        QFETCH(QStringList, warnings);
        QFETCH(QString, summary);
        TestPeer remote(QStringList{"--event-report", "same"} + peer);
        QVERIFY(remote.port());
        CommitmentFiles files;
        const QStringList paths = files.dicoms(3);
        // The listen port is 0 because the result comes on the first association and nothing has
        // to listen.
        CommitmentRun run(remote.port(), paths, ResultChannel::SameAssociation, 0);
        QVERIFY2(run.log.errors().isEmpty(), qPrintable(run.all()));
        QCOMPARE(run.succeeded.size(), 1);
        QStringList expected;
        // Uses replace instead of arg, because arg fills the lowest mark in the text: a warning
        // that holds only %3 would get the first path instead of the third. Each text is copied
        // first, since replace changes the string it is called on.
        for (const QString& warning : warnings) {
            expected
                << QString(warning).replace("%1", paths[0]).replace("%2", paths[1]).replace("%3", paths[2]);
        }
        // Compares complete texts in order, so the warnings have to follow the order of the chosen
        // files.
        QCOMPARE(run.warnings(), expected);
        QCOMPARE(run.report.size(), 1);
        // Takes the first argument of the first emission. A value of another type would come out
        // empty and fail the size check below, before a row is indexed.
        const auto rows = run.report.first().first().value<CommitmentRows>();
        QCOMPARE(int(rows.size()), 3);
        int failedRows = 0;
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(QString::fromStdString(rows[i].path), paths[i]);
            QCOMPARE(QString::fromStdString(rows[i].sopInstanceUid), CommitmentFiles::instanceUid(i + 1));
            // The comparison adds 1 for a failed row and 0 otherwise, so that the rows can be
            // checked against the "failed" count in the summary.
            failedRows += rows[i].result == "failed";
        }
        QVERIFY(summary.contains(QString("%1 failed").arg(failedRows)));
        std::ostringstream csv;
        writeCommitmentReportCsv(rows, csv);
        const auto records = readCsv(csv.str());
        QVERIFY(records);
        // One header record and three instances make 4, so record 1 is the first instance.
        QCOMPARE(int(records->size()), 4);
        QCOMPARE(QString::fromStdString(records->at(1).at(0)), paths[0]);
        QCOMPARE(run.last().text, summary);
        QCOMPARE(run.last().category, MessageCategory::Info);
    }

    void busyListenPortFailsBeforeTheRequest()
    {
        QTcpServer busy;
        // Port 0 lets the system choose a free port. The server keeps it occupied for the whole
        // test, so the job cannot listen there.
        QVERIFY(busy.listen(QHostAddress::Any, 0));
        TestPeer remote(
            {"--event-report", "new", "--event-address", QString("127.0.0.1:%1").arg(busy.serverPort())});
        QVERIFY(remote.port());
        CommitmentFiles files;
        CommitmentRun run(remote.port(), files.dicoms(1), ResultChannel::NewAssociation, busy.serverPort());
        QCOMPARE(run.failed.size(), 1);
        // Just the announcement and the failure. Any further step of the job that logged something
        // would change the count.
        QCOMPARE(run.log.messages.size(), 2);
        QVERIFY(run.log.messages.first().text.startsWith("Sending N-ACTION-RQ from 'ORVANE' to 'TESTPEER'"));
        QVERIFY2(
            run.last().text.startsWith("Storage Commitment failed: Failed to start Storage Commitment SCP: "),
            qPrintable(run.last().text));
        // The remote node was never asked: the job did not even connect.
        QVERIFY2(remote.drain(), qPrintable(remote.output()));
        // That a line is absent can only be claimed after the peer's output has been drained;
        // before that it might still be on its way.
        QVERIFY2(!remote.output().contains("association requested"), qPrintable(remote.output()));
        QVERIFY(!remote.output().contains("N-ACTION"));
    }

    // Only regular DICOM files with both UIDs go into the request; the others are named and left out. Pipes
    // and devices, chosen or inside a chosen folder, are never opened: a job that opened one would wait for a
    // writer for ever, so each pipe has a deadline that ends such a wait and fails the test.
    void unusableFilesAreSkipped()
    {
        TestPeer remote({"--event-report", "same"});
        QVERIFY(remote.port());
        CommitmentFiles files;
        const QString pipe = files.addPipe("pipe.dcm");
        // A pipe inside a chosen folder is met by the folder walk, not as a chosen path, and gets
        // another message than the chosen pipe.
        const QString pipeInFolder = files.addPipe("with-pipe/inner.dcm");
        const QString folder = files.path("with-pipe");
        // The deadlines have to exist before the job runs, since the job runs on this thread and a
        // blocked open would never return to the test.
        const PipeDeadline pipeDeadline(pipe, 20000);
        const PipeDeadline innerDeadline(pipeInFolder, 20000);
        // Only the first entry can be committed. The file called DICOMDIR is written with both
        // UIDs, just like good.dcm, so its name is the one thing that sets it apart; the number 0
        // leaves out the SOP Instance UID.
        const QStringList chosen{files.dicom("good.dcm", 1),
                                 files.addText("notes.txt"),
                                 pipe,
                                 files.path("missing.dcm"),
                                 files.dicom("DICOMDIR", 2),
                                 files.dicom("no-instance.dcm", 0),
                                 files.addText("empty.dcm", QByteArray()),
                                 "/dev/null",
                                 folder};
        CommitmentRun run(remote.port(), chosen, ResultChannel::SameAssociation, 0);
        QVERIFY(!pipeDeadline.expired());
        QVERIFY(!innerDeadline.expired());
        QCOMPARE(run.succeeded.size(), 1);
        const QString notDicom = "Skipping file '%1' since it is not a valid DICOM File";
        // Nine paths are chosen and eight warnings expected, in the order of the choice, because
        // good.dcm brings none. The chosen pipe, the nonexistent file, the empty file and the
        // device share the message for invalid DICOM files.
        QCOMPARE(
            run.warnings(),
            QStringList({notDicom.arg(chosen[1]), notDicom.arg(chosen[2]), notDicom.arg(chosen[3]),
                         QString("Skipping file '%1' since it is a DICOMDIR file").arg(chosen[4]),
                         QString("Skipping file '%1' since it has no SOP Class UID or no SOP Instance UID")
                             .arg(chosen[5]),
                         notDicom.arg(chosen[6]), notDicom.arg("/dev/null"),
                         QString("Skipping '%1' since it is neither a regular file nor a folder")
                             .arg(pipeInFolder)}));
        // Skipped files do not appear as "not reported": the total counts the instances of the
        // request, here 1.
        QCOMPARE(run.last().text,
                 QString("Storage Commitment result: 1 of 1 committed, 0 failed, 0 not reported"));
        QVERIFY(remote.waitForOutput("commitment requested for 1 instances in transaction"));
    }

    // A chosen folder is walked with its sub-folders, as the Store tool walks it.
    void foldersAreWalked()
    {
        TestPeer remote({"--event-report", "same"});
        QVERIFY(remote.port());
        CommitmentFiles files;
        // Makes the deepest folder and so its parents, which gives the walk three levels with one
        // DICOM file each.
        files.addFolder("walked/sub/deeper");
        files.dicom("walked/top.dcm", 1);
        files.dicom("walked/sub/a.dcm", 2);
        files.dicom("walked/sub/deeper/b.dcm", 3);
        const QString dicomdir = files.dicom("walked/sub/DICOMDIR", 4);
        const QString text = files.addText("walked/sub/deeper/readme.txt");
        const QString alsoChosen = files.dicom("chosen.dcm", 5);

        // The folder yields three instances and the file chosen after it a fourth. The DICOMDIR
        // and the text file are left out with a warning each.
        CommitmentRun run(remote.port(), {files.path("walked"), alsoChosen}, ResultChannel::SameAssociation,
                          0);
        QVERIFY2(run.log.errors().isEmpty(), qPrintable(run.all()));
        QCOMPARE(run.last().text,
                 QString("Storage Commitment result: 4 of 4 committed, 0 failed, 0 not reported"));
        QStringList warnings = run.warnings();
        // The order in which the walk meets the two files is not part of this test. After sorting,
        // the path with sub/DICOMDIR comes before sub/deeper, because capital letters sort first.
        warnings.sort();
        QCOMPARE(warnings,
                 QStringList({QString("Skipping file '%1' since it is a DICOMDIR file").arg(dicomdir),
                              QString("Skipping file '%1' since it is not a valid DICOM File").arg(text)}));
        QVERIFY(remote.waitForOutput("commitment requested for 4 instances"));
        // The chosen file after the folder is the last of the request.
        const QString debug = run.log.debugs().join('\n');
        // Compares where the two UIDs first appear in the debug log. The order of the files inside
        // the folder is deliberately left open.
        QVERIFY(debug.indexOf(CommitmentFiles::instanceUid(5)) >
                debug.indexOf(CommitmentFiles::instanceUid(3)));
    }

    void nothingToCommitSendsNothing()
    {
        TestPeer remote({"--event-report", "same"});
        QVERIFY(remote.port());
        CommitmentFiles files;
        // The one chosen file is not DICOM, so the list of instances ends up empty; that is a
        // failure with its own message, not a success with 0 of 0.
        CommitmentRun run(remote.port(), {files.addText("a.txt")}, ResultChannel::SameAssociation, 0);
        QCOMPARE(run.failed.size(), 1);
        QCOMPARE(run.last().text,
                 QString("Storage Commitment failed: None of the chosen files is a DICOM file "
                         "with an instance to commit"));
        QVERIFY2(remote.drain(), qPrintable(remote.output()));
        QVERIFY(!remote.output().contains("association requested"));
    }

    // Every request has a Transaction UID of its own under the organisation's root, logged at Info.
    void transactionUidIsNewForEveryRequest()
    {
        // One peer serves both requests, so its output holds both Transaction UIDs.
        TestPeer remote({"--event-report", "same"});
        QVERIFY(remote.port());
        CommitmentFiles files;
        QStringList uids;
        for (int i = 0; i < 2; ++i) {
            CommitmentRun run(remote.port(), files.dicoms(1), ResultChannel::SameAssociation, 0);
            QCOMPARE(run.succeeded.size(), 1);
            // The first message of the job ends with the UID. The $ makes the match run to the end
            // of the line, so text after the UID would fail the test.
            const QRegularExpressionMatch match =
                QRegularExpression("Transaction UID ([0-9.]+)$").match(run.log.messages.first().text);
            QVERIFY(match.hasMatch());
            QCOMPARE(run.log.messages.first().category, MessageCategory::Info);
            uids << match.captured(1);
        }
        // Waits for the later UID; the earlier request was completed before it, so its line can
        // then be checked without waiting.
        QVERIFY(remote.waitForOutput("in transaction " + uids[1]));
        QVERIFY(remote.output().contains("in transaction " + uids[0]));
        QVERIFY(uids[0] != uids[1]);
        for (const QString& uid : uids) {
            QVERIFY2(uid.startsWith("1.2.826.0.1.5550199.7.128."), qPrintable(uid));
            // DICOM allows at most 64 characters in a UID.
            QVERIFY2(uid.size() <= 64, qPrintable(uid));
        }
    }

    // A caller that connects to the listen port and says nothing keeps the remote node's association from
    // being served neither for the network limit nor for the wait: the result arrives at once.
    void silentCallerDoesNotHoldTheWait()
    {
        // With the short limit, a silent caller that did block the wait would be dropped after 3
        // seconds and the test could pass all the same.
        const FullNetworkLimit networkLimit;
        HeldAcceptorPort listenPort;
        QVERIFY(listenPort.port());
        TestPeer remote(peerArguments({"--event-report", "new", "--event-silent-caller"}, listenPort.port()));
        QVERIFY(remote.port());
        CommitmentFiles files;

        CommitmentRun run(remote.port(), files.dicoms(1), ResultChannel::NewAssociation, listenPort.port(),
                          30);
        QVERIFY2(run.log.errors().isEmpty(), qPrintable(run.all()));
        QCOMPARE(run.last().text,
                 QString("Storage Commitment result: 1 of 1 committed, 0 failed, 0 not reported"));
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join('\n')));
        // The two lines must follow each other, which proves that the silent caller was connected
        // before the association with the result was accepted.
        QVERIFY2(remote.waitForOutput("silent caller connected\nevent association accepted"),
                 qPrintable(remote.output()));
        // Well below the 30 seconds of the configured wait, so the job cannot have sat it out.
        QVERIFY2(run.elapsedMs < 20000, qPrintable(QString::number(run.elapsedMs)));
    }

    // A stop ends every wait of the job well before the network limit, and what is open is aborted: the
    // wait for the association, for the response, for the result on either channel (on the same association
    // also for its data set after the command), for the release of the first association, for a caller on
    // the listen port that says nothing or stops inside its association request, and for the release once
    // the result is in, which then counts.
    void stopEndsEveryWait_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<QStringList>("peer");
        // The line the peer prints when the job has reached the wait in question; the stop is sent
        // only after it has appeared.
        QTest::addColumn<QString>("waitingFrom");
        // Left empty in rows where the peer's output after the stop is not checked.
        QTest::addColumn<QString>("peerSaysAfter");
        // True when the result has arrived before the stop, in which case the job must still end
        // as a success.
        QTest::addColumn<bool>("resultIn");
        const int same = int(ResultChannel::SameAssociation);
        const int fresh = int(ResultChannel::NewAssociation);
        // The connection is taken but the association request stays unanswered, so the job is
        // stopped while it is still setting up the association.
        QTest::newRow("association request") << fresh << QStringList{"--association", "silent"}
                                             << "connection taken, staying silent" << QString() << false;
        QTest::newRow("response") << same << QStringList{"--action-response", "never"}
                                  << "not answering N-ACTION-RQ"
                                  << "association aborted" << false;
        QTest::newRow("result on the same association") << same << QStringList() << "sent N-ACTION-RSP"
                                                        << "association aborted" << false;
        QTest::newRow("data set of the result on the same association")
            << same << QStringList{"--event-report", "same", "--event-dataset-stalls"}
            << "stalling inside the N-EVENT-REPORT data set" << QString() << false;
        // Once the first association is released, only the wait on the listen port remains.
        QTest::newRow("result on a new association")
            << fresh << QStringList() << "association released" << QString() << false;
        // The peer answers the request and then reads nothing more, so the job's release gets no
        // reply.
        QTest::newRow("release of the first association")
            << fresh << QStringList{"--action-response", "then-deaf"} << "reading nothing more" << QString()
            << false;
        // With a count of 0 the peer's own association brings no report and is released again;
        // what stays connected is the caller that says nothing.
        QTest::newRow("silent caller on the listen port")
            << fresh << QStringList{"--event-report", "new", "--event-silent-caller", "--event-count", "0"}
            << "event association released" << QString() << false;
        QTest::newRow("caller that stops inside its association request")
            << fresh << QStringList{"--event-report", "new", "--event-stalled-caller", "--event-count", "0"}
            << "stalled caller sent the start of an association request" << QString() << false;
        // The result is already in and only the reply to the release is outstanding. The stop must
        // abort that association without turning the success into a failure, and the two peer
        // lines show the abort right after the unanswered release.
        QTest::newRow("release after the result on the same association")
            << same << QStringList{"--event-report", "same", "--release-unanswered"} << "release not answered"
            << "release not answered\nassociation aborted" << true;
        QTest::newRow("release of the first association after the result on a new one")
            << fresh << QStringList{"--event-report", "new", "--release-unanswered"} << "release not answered"
            << "release not answered\nassociation aborted" << true;
    }

    void stopEndsEveryWait()
    {
        QFETCH(int, channel);
        QFETCH(QStringList, peer);
        QFETCH(QString, waitingFrom);
        QFETCH(QString, peerSaysAfter);
        QFETCH(bool, resultIn);
        // With the limit at its default, a job that ends within the 10 seconds allowed below was
        // ended by the stop and not by a time-out.
        const FullNetworkLimit networkLimit;
        HeldAcceptorPort listenPort;
        QVERIFY(listenPort.port());
        TestPeer remote(peerArguments(peer, listenPort.port()), 120);
        QVERIFY(remote.port());
        CommitmentFiles files;
        Reporter reporter;
        MessageLog log(reporter);
        // The wait of 60 seconds is likewise longer than the test allows after the stop, so it
        // cannot be what ends the job.
        StorageCommitmentTask task(
            "ORVANE", Dicom::RemoteNode{"TESTPEER", "127.0.0.1", remote.port()}, files.dicoms(1),
            {ResultChannel(channel), std::chrono::seconds(60), listenPort.port()}, &reporter);
        QSignalSpy succeeded(&task, &StorageCommitmentTask::storageCommitmentSucceeded);
        QSignalSpy failed(&task, &StorageCommitmentTask::storageCommitmentFailed);
        QFutureWatcher<void> job;
        // Connected before setFuture, so that the end of a very short job cannot be missed.
        QSignalSpy ended(&job, &QFutureWatcher<void>::finished);
        job.setFuture(startJob(task));
        // A failing check returns from the test while the job may still run. The guard is declared
        // after the task, the reporter and the limit, so it is destroyed before them and waits for
        // the job while they still exist.
        const auto waitForJob = qScopeGuard([&] { job.waitForFinished(); });
        // The job is in the wait of this row.
        QVERIFY2(remote.waitForOutput(waitingFrom, 20000), qPrintable(remote.output()));

        QElapsedTimer timer;
        timer.start();
        task.cancel();
        // The finished signal of the watcher arrives through this thread's event loop, which the
        // macro keeps running while it waits.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
        // Well before the network limit.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        // Exactly one of the two signals must come, whichever way the job ended.
        QTRY_COMPARE(succeeded.size() + failed.size(), 1);
        QCOMPARE(succeeded.size(), resultIn ? 1 : 0);
        // The log lines cross to this thread queued: the last one may still be on its way.
        const QString lastLine = resultIn
                                     ? "Storage Commitment result: 1 of 1 committed, 0 failed, 0 not reported"
                                     : "Storage Commitment stopped before its result arrived";
        QTRY_COMPARE_WITH_TIMEOUT(log.messages.last().text, lastLine, 5000);
        // A stop that the user asked for is logged as a warning; the next check makes sure that no
        // Error line was written on the way.
        QCOMPARE(log.messages.last().category, resultIn ? MessageCategory::Info : MessageCategory::Warning);
        QVERIFY2(log.errors().isEmpty(), qPrintable(log.errors().join('\n')));
        if (!peerSaysAfter.isEmpty()) {
            QVERIFY2(remote.waitForOutput(peerSaysAfter), qPrintable(remote.output()));
        }
    }
};

// The application object it creates provides the event loop that the background job's queued
// messages need, without a display.
QTEST_GUILESS_MAIN(CommitmentTest)
#include "test_commitment.moc"
