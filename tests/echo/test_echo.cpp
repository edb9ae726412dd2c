/*
 * Checks the C-ECHO job against peers on the local host: a storescp, a test peer told how to
 * misbehave, and a port where nothing listens. The outcome tests use EchoRun, which finishes the
 * job in its constructor, so signals and log can be compared right afterwards. The stop test runs
 * the job in the background instead, which leaves the test free to cancel it in mid-wait. The
 * network timeout is shared by the whole process: initTestCase() shortens it, and the stop test
 * raises it and puts it back.
 */
#include "MessageLog.h"
#include "OpenDescriptors.h"
#include "RunningJob.h"
#include "SilentPeerRows.h"
#include "StoreScp.h"
#include "TestPeer.h"

#include "dicom/Network.h"
#include "tasks/EchoTask.h"
#include "tasks/Reporter.h"

#include <QSignalSpy>
#include <QtTest>

using namespace Quillon;

namespace {

// Runs one echo job on the test's thread and keeps what it reported and signalled.
struct EchoRun
{
    EchoRun(const QString& remoteAet, int port)
        : task("ORVANE", Dicom::RemoteNode{remoteAet.toStdString(), "127.0.0.1", port}, &reporter),
          log(reporter), succeeded(&task, &EchoTask::echoSucceeded), failed(&task, &EchoTask::echoFailed)
    {
        // Runs only now that the log and both spies are attached, since whatever is sent during
        // run() would otherwise be missed.
        task.run();
    }

    // The order of these members matters: they are initialised from top to bottom, and the task
    // takes the reporter's address while the log and the spies need the reporter and the task.
    // Destruction goes the other way, so the reporter outlives them all.
    Reporter reporter;
    EchoTask task;
    MessageLog log;
    QSignalSpy succeeded;
    QSignalSpy failed;
};

} // namespace

class EchoTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Silent peers end the waits after a second instead of a minute.
        Dicom::setNetworkTimeout(std::chrono::seconds(1));
    }

    void echoWithStoreScpLogsTheWholeExchange()
    {
        StoreScp storescp;
        QVERIFY(storescp.port());
        EchoRun run("STORESCP", storescp.port());

        QCOMPARE(run.succeeded.size(), 1);
        QCOMPARE(run.failed.size(), 0);
        QVERIFY(run.log.errors().isEmpty());
        const QVector<MessageLog::Message>& messages = run.log.messages;
        // The announcement, two association dumps, the request, the response and the outcome make
        // six. The indices below depend on this, so one more log line in the job would shift them.
        QCOMPARE(messages.size(), 6);
        QCOMPARE(messages[0].category, MessageCategory::Info);
        QCOMPARE(
            messages[0].text,
            QString("Sending C-ECHO from 'ORVANE' to 'STORESCP' at '127.0.0.1:%1'").arg(storescp.port()));
        const QStringList markers{"BEGIN A-ASSOCIATE-RQ", "BEGIN A-ASSOCIATE-AC", "OUTGOING DIMSE MESSAGE",
                                  "INCOMING DIMSE MESSAGE"};
        // The four dumps sit at indices 1 to 4, behind the announcement at 0.
        for (int i = 0; i < markers.size(); ++i) {
            QCOMPARE(messages[i + 1].category, MessageCategory::Debug);
            QVERIFY2(messages[i + 1].text.contains(markers[i]), qPrintable(messages[i + 1].text));
        }
        QVERIFY(messages[3].text.contains("C-ECHO RQ"));
        // The spaces before the colon may vary, and the line break after the 1 keeps an ID such as
        // 10 from matching.
        QVERIFY(messages[3].text.contains(QRegularExpression("Message ID +: 1\\n")));
        QVERIFY(messages[4].text.contains("C-ECHO RSP"));
        QVERIFY(messages[4].text.contains("0x0000: Success"));
        // The outcome in one line, last.
        QCOMPARE(messages[5].category, MessageCategory::Info);
        QCOMPARE(messages[5].text, QString("Echo succeeded: status 0x0"));
    }

    // An empty error means that the echo succeeds. Warnings count as success, and the leading
    // digits do not tell them apart from failures: 0x0107 and 0x0116 pass while 0x0122 fails.
    void responseStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("0x0000 success") << "0x0000" << QString();
        QTest::newRow("0xb000 warning") << "0xB000" << QString();
        QTest::newRow("0x0107 warning") << "0x0107" << QString();
        QTest::newRow("0x0116 warning") << "0x0116" << QString();
        QTest::newRow("0x0001 warning") << "0x0001" << QString();
        QTest::newRow("0x0122 failure") << "0x0122"
                                        << "C-ECHO failed: C-ECHO-RSP failed with code 0x122";
        QTest::newRow("0xa700 failure") << "0xA700"
                                        << "C-ECHO failed: C-ECHO-RSP failed with code 0xa700";
    }

    void responseStatus()
    {
        QFETCH(QString, status);
        QFETCH(QString, error);
        TestPeer peer({"--status", status});
        QVERIFY(peer.port());
        EchoRun run("TESTPEER", peer.port());

        QCOMPARE(run.succeeded.size(), error.isEmpty() ? 1 : 0);
        QCOMPARE(run.failed.size(), error.isEmpty() ? 0 : 1);
        QCOMPARE(run.log.errors(), error.isEmpty() ? QStringList() : QStringList{error});
        // The response is dumped before its status is judged; the error comes last.
        QVERIFY(run.log.debugs().last().contains("C-ECHO RSP"));
        // The success line prints the number anew, in lower case and without leading zeros:
        // "0xB000" gives 0xb000, and "0x0107" gives 0x107.
        const QString outcome =
            error.isEmpty() ? QString("Echo succeeded: status 0x%1").arg(status.toUShort(nullptr, 16), 0, 16)
                            : error;
        QCOMPARE(run.log.messages.last().text, outcome);
        // Expected in every row, so a failure status must not keep the job from releasing the
        // association.
        QVERIFY(peer.waitForOutput("association released"));
    }

    // Every failure ends with one Error line, echoFailed() and no success; the peer always gets a release
    // or the closed connection, never an abort.
    void failures_data()
    {
        QTest::addColumn<QStringList>("peerArguments"); // no peer at all when empty
        QTest::addColumn<QString>("error");             // the whole line, or its start when it ends with ": "
        QTest::addColumn<QString>("lastDebug");         // what the last Debug message contains
        QTest::addColumn<QString>("peerOutput");        // what the peer prints in the end

        QTest::newRow("rejected") << QStringList{"--association", "reject"}
                                  << "C-ECHO failed: Association request rejected: "
                                  << "A-ASSOCIATE-RJ"
                                  << "association rejected";
        QTest::newRow("no context accepted") << QStringList{"--association", "no-context"}
                                             << "C-ECHO failed: No acceptable presentation contexts"
                                             << "A-ASSOCIATE-AC"
                                             << "association released";
        // The reply has the wrong type, and its command field 0x0001 comes back as 0x1 in the
        // error. The last dump is still that of the request, so the unexpected reply itself is not
        // dumped.
        QTest::newRow("C-STORE-RQ in answer")
            << QStringList{"--reply-command", "0x0001"}
            << "C-ECHO failed: Expected to receive C-ECHO-RSP but received 0x1"
            << "OUTGOING DIMSE MESSAGE"
            << "received C-ECHO-RQ id=1";
        // Nothing but the network timeout ends this wait, so the row takes as long as the limit
        // set in initTestCase().
        QTest::newRow("no answer to the request")
            << QStringList{"--requests", "silent"} << "C-ECHO failed: Receiving C-ECHO-RSP failed: "
            << "OUTGOING DIMSE MESSAGE"
            << "staying silent";
        QTest::newRow("hangs up at the request")
            << QStringList{"--requests", "hang-up"} << "C-ECHO failed: Receiving C-ECHO-RSP failed: "
            << "OUTGOING DIMSE MESSAGE"
            << "hanging up";
        QTest::newRow("silent after connect")
            << QStringList{"--association", "silent"} << "C-ECHO failed: Association request failed: "
            << "A-ASSOCIATE-RQ"
            << "connection taken, staying silent";
        QTest::newRow("nothing listening") << QStringList() << "C-ECHO failed: Association request failed: "
                                           << "A-ASSOCIATE-RQ" << QString();
    }

    void failures()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(QString, error);
        QFETCH(QString, lastDebug);
        QFETCH(QString, peerOutput);

        PeerOrNothing target(peerArguments);
        // A port is needed in every row, also in the one without a peer, where the job has to have
        // somewhere to connect to in vain.
        QVERIFY(target.port());
        EchoRun run("TESTPEER", target.port());

        QCOMPARE(run.succeeded.size(), 0);
        QCOMPARE(run.failed.size(), 1);
        const QStringList errors = run.log.errors();
        QCOMPARE(errors.size(), 1);
        // A trailing ": " marks the text as a start only, and the size check demands a reason
        // behind it: "Association request failed: " on its own does not pass.
        if (error.endsWith(": ")) {
            QVERIFY2(errors[0].startsWith(error) && errors[0].size() > error.size(), qPrintable(errors[0]));
        } else {
            QCOMPARE(errors[0], error);
        }
        QCOMPARE(run.log.messages.last().category, MessageCategory::Error);
        QVERIFY2(run.log.debugs().last().contains(lastDebug), qPrintable(run.log.debugs().last()));
        // Null in the row "nothing listening", which therefore leaves peerOutput empty.
        if (TestPeer* peer = target.peer()) {
            QVERIFY2(peer->waitForOutput(peerOutput), qPrintable(peer->output()));
            // Draining comes before the search for an abort, because a line that has not arrived
            // yet would look like one that was never printed.
            QVERIFY2(peer->drain(), qPrintable(peer->output()));
            QVERIFY2(!peer->output().contains("association aborted"), qPrintable(peer->output()));
        }
    }

    // Closing the dialog stops the echo well before the network limit, whether it waits for the connection,
    // for the answer to the association request or for the response.
    void stopEndsTheEchoAtOnce_data() { addSilentPeerRows(); }

    void stopEndsTheEchoAtOnce()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(QString, peerMarker);
        // Sixty seconds against the ten allowed for the end below: if cancel() had no effect, the
        // job would still be waiting and the test would fail, instead of passing thanks to the
        // timeout.
        Dicom::setNetworkTimeout(std::chrono::seconds(60));
        // The guard also restores the limit when a failed check returns early; otherwise the tests
        // that follow would wait a minute for silent peers.
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(1)); });
        TestPeer peer(peerArguments, 120);
        QVERIFY(peer.port());
        Reporter reporter;
        MessageLog log(reporter);
        EchoTask task("ORVANE", Dicom::RemoteNode{"TESTPEER", "127.0.0.1", peer.port()}, &reporter);
        QSignalSpy succeeded(&task, &EchoTask::echoSucceeded);
        QSignalSpy failed(&task, &EchoTask::echoFailed);
        // Created after the log and the spies, so they see the job from its start, and destroyed
        // before them and the task, being declared last.
        RunningJob job(task);
        // These waits make sure that cancel() meets a job that is truly waiting: the peer has
        // reached the row's state, the job has logged a dump, and its socket is open. An earlier
        // cancel could end the job before it got there.
        QVERIFY2(peer.waitForOutput(peerMarker, 10000), qPrintable(peer.output()));
        QTRY_VERIFY_WITH_TIMEOUT(!log.debugs().isEmpty(), 10000);
        // The job holds its socket: it connects, or waits for the peer.
        QTRY_VERIFY_WITH_TIMEOUT(holdsConnectionTo(peer.port()), 10000);

        task.cancel();
        // Well before the network limit.
        QVERIFY(job.waitForEnd(10000));
        // A stop by the user is neither success nor failure: no signal is sent, and the last line
        // is a warning rather than an error.
        QCOMPARE(succeeded.size() + failed.size(), 0);
        QCOMPARE(log.messages.last().text, QString("C-ECHO stopped by the user"));
        QCOMPARE(log.messages.last().category, MessageCategory::Warning);
        QVERIFY(log.errors().isEmpty());
    }
};

QTEST_GUILESS_MAIN(EchoTest)
#include "test_echo.moc"
