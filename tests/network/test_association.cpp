/*
 * Runs associations against a TestPeer over loopback and checks them from three sides: the
 * exception text, the messages a MessageLog collects from the Reporter, and the lines the peer
 * prints. Descriptor counts taken before and after an association show whether a socket stayed
 * open. The network timeout is shared by the whole process: it is set once before the first test,
 * and the stop test raises it and puts it back. The last tests check the network guard, the status
 * check and the data set print without a peer.
 */
#include "AcceptorPort.h"
#include "MessageLog.h"
#include "OpenDescriptors.h"
#include "TestPeer.h"

#include "dicom/Association.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

using namespace Quillon;

namespace {

Dicom::RemoteNode peerNode(int port)
{
    return Dicom::RemoteNode{"TESTPEER", "127.0.0.1", port};
}

// Each context gets its own abstract syntax, so none repeats another: contexts(128) runs from
// "...99.1" to "...99.128".
std::vector<Dicom::PresentationContext> contexts(int count)
{
    std::vector<Dicom::PresentationContext> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(
            {"1.2.826.0.1.5550199.99." + std::to_string(i + 1), Dicom::standardTransferSyntaxes()});
    }
    return result;
}

const std::vector<Dicom::PresentationContext> verification{
    {UID_VerificationSOPClass, Dicom::standardTransferSyntaxes()}};

// The message of the Dicom::Exception that f throws, or an empty text if it throws none.
QString failure(const std::function<void()>& f)
{
    // Only Dicom::Exception is turned into text; another exception type passes through to the
    // test. An empty result therefore stands for success, which is what callers compare against.
    try {
        f();
    } catch (const Dicom::Exception& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

// Sends one echo and waits for its answer, so two calls in a row use two message IDs one after the
// other. A QVERIFY that fails in here returns from this helper only; the calling test is marked as
// failed but runs on.
void sendEcho(Dicom::Association& association)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_ECHO_RQ;
    request.msg.CEchoRQ.MessageID = association.nextMessageId();
    OFStandard::strlcpy(request.msg.CEchoRQ.AffectedSOPClassUID, UID_VerificationSOPClass,
                        sizeof(request.msg.CEchoRQ.AffectedSOPClassUID));
    request.msg.CEchoRQ.DataSetType = DIMSE_DATASET_NULL;
    // The toolkit returns 0 when the peer accepted no context for this class, and the send below
    // then fails its check.
    const T_ASC_PresentationContextID id =
        ASC_findAcceptedPresentationContextID(association.get(), UID_VerificationSOPClass);
    QVERIFY(
        DIMSE_sendMessageUsingMemoryData(association.get(), id, &request, nullptr, nullptr, nullptr, nullptr)
            .good());
    T_DIMSE_Message response{};
    T_ASC_PresentationContextID responseId = 0;
    QVERIFY(Dicom::receiveCommand(association.get(), &responseId, &response).good());
    QCOMPARE(response.CommandField, DIMSE_C_ECHO_RSP);
}

} // namespace

class AssociationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Silent peers end the waits after a second instead of a minute.
        Dicom::setNetworkTimeout(std::chrono::seconds(1));
        // One association first, so that what the toolkit sets up once per process is not counted below.
        TestPeer peer;
        // Port 0 means that the peer did not come up.
        QVERIFY(peer.port());
        Reporter reporter;
        // Locals are destroyed in reverse order, so the association ends while the reporter and
        // the peer it uses still exist. The tests below keep the same order of declaration.
        Dicom::Association association("ORVANE", peerNode(peer.port()), verification, &reporter);
    }

    void presentationAddressLimits_data()
    {
        QTest::addColumn<bool>("local");
        // The length of the host alone. For the called address ":104" is added, so 59 gives 59 + 4
        // = 63 and passes, while 60 gives 64 and fails.
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("error");
        const QString local63(63, 'h');
        const QString local64(64, 'h');
        // "host:104" is 4 characters longer than the host.
        const QString peer59(59, 'p');
        const QString peer60(60, 'p');
        QTest::newRow("local 63") << true << 63 << QString();
        QTest::newRow("local 64") << true << 64
                                  << "Local hostname '" + local64 +
                                         "' exceeds the maximum length of a presentation address of 63";
        QTest::newRow("called 63") << false << 59 << QString();
        QTest::newRow("called 64")
            << false << 60
            << "Peer hostname '" + peer60 +
                   "' and port '104' exceed the maximum length of a presentation address of 63";
    }

    void presentationAddressLimits()
    {
        QFETCH(bool, local);
        QFETCH(int, length);
        QFETCH(QString, error);
        // The letters must match those in the data function, because the expected error text
        // quotes the whole host.
        const std::string host(static_cast<std::size_t>(length), local ? 'h' : 'p');
        std::string address;
        const QString message = failure([&] {
            address =
                local ? Dicom::localPresentationAddress(host) : Dicom::peerPresentationAddress(host, 104);
        });
        QCOMPARE(message, error);
        if (error.isEmpty()) {
            // Compared only when no error is expected, since a throw leaves the address empty.
            QCOMPARE(address, local ? host : host + ":104");
        }
    }

    void tooLongPeerAddressFailsBeforeConnecting()
    {
        TestPeer peer;
        Reporter reporter;
        MessageLog log(reporter);
        // 58 characters, a colon and a five-digit port make 64, one more than the limit of 63.
        const std::string host(64 - 6, 'p');
        const QString message = failure([&] {
            Dicom::Association("ORVANE", Dicom::RemoteNode{"TESTPEER", host, peer.port()}, verification,
                               &reporter);
        });
        // Only the start is compared, because the port differs from run to run.
        QVERIFY2(message.startsWith("Peer hostname '" + QString::fromStdString(host) + "' and port '"),
                 qPrintable(message));
        QVERIFY(log.messages.isEmpty());
        // The peer saw nothing at all: not even a connection.
        QVERIFY2(peer.drain(), qPrintable(peer.output()));
        // Skips the peer's first line, which reports the port it listens on. Only the drain's own
        // line may follow.
        QCOMPARE(peer.output().section('\n', 1), QString("drained\n"));
    }

    void contextIdsAreOddUpTo255()
    {
        TestPeer peer;
        Reporter reporter;
        // 128 is the most that fits: context IDs are odd and one byte wide, so they run from 1 to
        // 255.
        Dicom::Association association("ORVANE", peerNode(peer.port()), contexts(128), &reporter);
        T_ASC_Parameters* parameters = association.get()->params;
        QCOMPARE(ASC_countPresentationContexts(parameters), 128);
        QCOMPARE(ASC_countAcceptedPresentationContexts(parameters), 128);
        for (int i = 0; i < 128; ++i) {
            T_ASC_PresentationContext context;
            QVERIFY(ASC_getPresentationContext(parameters, i, &context).good());
            // The first context has ID 1 and the last, with i = 127, has 2 * 127 + 1 = 255.
            QCOMPARE(int(context.presentationContextID), 2 * i + 1);
        }
        QVERIFY(peer.waitForOutput("with 128 contexts"));
    }

    void messageIdsCountFromOneAndReleaseLeavesNothing()
    {
        TestPeer peer;
        Reporter reporter;
        // Counted once the peer and the reporter exist, so that only what the association opens
        // can change the number.
        const int descriptors = openDescriptors();
        {
            // The inner scope makes the destructor release the association before the descriptors
            // are counted again.
            Dicom::Association association("ORVANE", peerNode(peer.port()), verification, &reporter);
            sendEcho(association);
            sendEcho(association);
        }
        // Released in the ordinary way, and nothing is left open.
        QCOMPARE(openDescriptors(), descriptors);
        QVERIFY(peer.waitForOutput("association released"));
        const QString output = peer.output();
        QVERIFY(output.indexOf("received C-ECHO-RQ id=1 ") >= 0);
        // The space after the number keeps "id=1" from matching "id=10". A missing second line
        // gives -1, which is not greater than the first position, so this also checks that the
        // second echo arrived.
        QVERIFY(output.indexOf("received C-ECHO-RQ id=2 ") > output.indexOf("received C-ECHO-RQ id=1 "));
    }

    void negotiationIsLogged()
    {
        TestPeer peer;
        Reporter reporter;
        // The log has to exist before the association, since both messages come out of its
        // constructor.
        MessageLog log(reporter);
        Dicom::Association association("ORVANE", peerNode(peer.port()), verification, &reporter);
        QCOMPARE(log.messages.size(), 2);
        // Both counts being 2 means that negotiation logs nothing but debug messages: first the
        // request, then the answer.
        QCOMPARE(log.debugs().size(), 2);
        QVERIFY(log.messages[0].text.contains("A-ASSOCIATE-RQ"));
        // The toolkit pads the field names, hence " +" for the gap. The line break at the end
        // rules out a longer UID that merely starts the same way.
        QVERIFY(log.messages[0].text.contains(QRegularExpression("Our Implementation Class UID: +"
                                                                 "1.2.826.0.1.5550199.7.128.0.3.6.6\n")));
        QVERIFY(log.messages[0].text.contains(
            QRegularExpression("Our Implementation Version Name: +OFFIS_DCMTK_366\n")));
        QVERIFY(log.messages[1].text.contains("A-ASSOCIATE-AC"));
        QVERIFY(peer.waitForOutput("implementation 1.2.826.0.1.5550199.7.128.0.3.6.6 OFFIS_DCMTK_366"));
    }

    // Every failure of the constructor throws its message and leaves no socket, parameters or association.
    void failures_data()
    {
        QTest::addColumn<QStringList>("peerArguments"); // no peer at all when empty
        QTest::addColumn<int>("contextCount");
        QTest::addColumn<QString>("error");      // the whole message, or its start when it ends with ": "
        QTest::addColumn<QString>("lastDebug");  // what the last Debug message contains
        QTest::addColumn<QString>("peerOutput"); // what the peer prints in the end

        // The reason comes from the toolkit's own condition, so the row follows the toolkit's
        // wording.
        QTest::newRow("rejected") << QStringList{"--association", "reject"} << 1
                                  << QString("Association request rejected: ") +
                                         OFCondition(DUL_ASSOCIATIONREJECTED).text()
                                  << "A-ASSOCIATE-RJ"
                                  << "association rejected";
        QTest::newRow("no context accepted")
            << QStringList{"--association", "no-context"} << 1 << "No acceptable presentation contexts"
            << "A-ASSOCIATE-AC"
            << "association released";
        // The 129th ID would be 2 * 128 + 1 = 257, which is 1 again in a single byte and collides
        // with the first. This fails before a request is logged, hence the empty debug text.
        QTest::newRow("129 contexts")
            << QStringList{"--association", "accept"} << 129
            << "Failed to add presentation context: ASC Duplicate presentation context ID: 1" << QString()
            << QString();
        // The request is logged before the connection is tried, so it is the last debug message
        // even when nothing listens.
        QTest::newRow("nothing listening") << QStringList() << 1 << "Association request failed: "
                                           << "A-ASSOCIATE-RQ" << QString();
        QTest::newRow("silent after connect")
            << QStringList{"--association", "silent"} << 1 << "Association request failed: "
            << "A-ASSOCIATE-RQ"
            << "connection taken, staying silent";
        QTest::newRow("connect never answered")
            << QStringList{"--association", "unreachable"} << 1 << "Association request failed: "
            << "A-ASSOCIATE-RQ" << QString();
    }

    void failures()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(int, contextCount);
        QFETCH(QString, error);
        QFETCH(QString, lastDebug);
        QFETCH(QString, peerOutput);

        // With empty arguments there is a port but no peer behind it. The port must be valid
        // either way.
        PeerOrNothing target(peerArguments);
        QVERIFY(target.port());

        Reporter reporter;
        MessageLog log(reporter);
        const int descriptors = openDescriptors();
        // A count of 1 stands for the verification class; other counts use generated classes.
        const std::vector<Dicom::PresentationContext> proposed =
            contextCount == 1 ? verification : contexts(contextCount);
        // The association is an unnamed temporary. If the constructor succeeded, it would be
        // destroyed at once and the empty message would fail the comparison below.
        const QString message =
            failure([&] { Dicom::Association("ORVANE", peerNode(target.port()), proposed, &reporter); });

        // The text after the colon comes from the toolkit and is not fixed here, but it must not
        // be missing, hence the size check.
        if (error.endsWith(": ")) {
            QVERIFY2(message.startsWith(error) && message.size() > error.size(), qPrintable(message));
        } else {
            QCOMPARE(message, error);
        }
        // An empty text does not skip the check: it demands that nothing was logged.
        if (lastDebug.isEmpty()) {
            QVERIFY(log.messages.isEmpty());
        } else {
            // The constructor reports the failure by throwing and does not also log it as an
            // error.
            QVERIFY(log.errors().isEmpty());
            QVERIFY2(log.debugs().last().contains(lastDebug), qPrintable(log.debugs().last()));
        }
        QCOMPARE(openDescriptors(), descriptors);
        if (!peerOutput.isEmpty()) {
            TestPeer* peer = target.peer();
            QVERIFY(peer);
            QVERIFY2(peer->waitForOutput(peerOutput), qPrintable(peer->output()));
        }
    }

    // A stop ends the wait for the connection and for the peer's answer at once. The toolkit's request runs
    // on until its own end; then it frees everything, and an association that came about after the stop is
    // aborted, never used.
    void stopEndsTheAssociationRequest_data()
    {
        QTest::addColumn<QStringList>("peerArguments");
        QTest::addColumn<QString>("peerMarker"); // the peer's line once the request waits
        QTest::addColumn<QString>("peerEnd");    // the peer's last line before "drained"
        QTest::newRow("answer comes after the stop")
            << QStringList{"--association-delay", "3000"} << "answering in 3000 ms"
            << "association aborted";
        QTest::newRow("connection taken, never answered")
            << QStringList{"--association", "silent"} << "connection taken, staying silent"
            << "connection taken, staying silent";
        QTest::newRow("connection never taken")
            << QStringList{"--association", "unreachable"} << "listening on port"
            << "listening on port";
    }

    void stopEndsTheAssociationRequest()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(QString, peerMarker);
        QFETCH(QString, peerEnd);
        // Short enough that the abandoned request ends within the test, long against a stop.
        const std::chrono::seconds limit(6);
        Dicom::setNetworkTimeout(limit);
        // A failing QVERIFY returns from the test early, so a guard restores the one-second
        // timeout that the other tests count on.
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(1)); });
        TestPeer peer(peerArguments);
        QVERIFY(peer.port());
        Reporter reporter;
        MessageLog log(reporter);
        const int descriptors = openDescriptors();

        // The two flags cross threads and are atomic. The plain variables below are written by the
        // job before it sets ended and read here only after ended was seen, which orders the
        // accesses.
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        QString message;
        bool connectedAtStop = false;
        std::thread job([&] {
            try {
                Dicom::Association("ORVANE", peerNode(peer.port()), verification, &reporter,
                                   [&stop] { return stop.load(); });
            } catch (const Dicom::Stopped& e) {
                // The prefix records which handler ran, so an ordinary failure cannot pass for a
                // stop.
                message = QString("stopped: ") + e.what();
            } catch (const std::exception& e) {
                message = e.what();
            }
            // Looked up right after the constructor has ended and before ended is set, while the
            // abandoned request should still hold its socket.
            connectedAtStop = holdsConnectionTo(peer.port());
            ended = true;
        });
        // Declared after everything the job captures, so it joins before those variables are
        // destroyed. Setting stop first shortens the wait after an early failure, and destroying a
        // thread that was not joined would end the process.
        auto join = qScopeGuard([&] {
            stop = true;
            job.join();
        });
        // For the unreachable peer this line appears before any connection attempt, so the socket
        // check that follows is needed as well.
        QVERIFY2(peer.waitForOutput(peerMarker, 10000), qPrintable(peer.output()));
        // The toolkit's request holds its socket: it connects or waits for the answer.
        QTRY_VERIFY_WITH_TIMEOUT(holdsConnectionTo(peer.port()), 10000);
        stop = true;
        // The 10 seconds exceed the network limit of 6, so this wait alone would not prove that
        // the stop ended the constructor. The check of connectedAtStop does.
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 10000);
        QCOMPARE(message, QString("stopped: Stopped by the user"));
        // The stop did not wait for the toolkit's request, which the network limit ends: that still held its
        // connection when the constructor returned.
        QVERIFY(connectedAtStop);

        // Once the toolkit's call has ended, nothing of the request is left open.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptors, int(limit.count()) * 1000 + 20000);
        QVERIFY2(peer.drain(), qPrintable(peer.output()));
        QStringList lines = peer.output().split('\n', Qt::SkipEmptyParts);
        // Drops "drained", so that the last line left is what the peer saw of the request.
        lines.removeLast();
        QVERIFY2(lines.last().startsWith(peerEnd), qPrintable(peer.output()));
        QVERIFY(!peer.output().contains("association released"));
        QVERIFY(log.errors().isEmpty());
    }

    void networkGuardDropsTheNetwork()
    {
        const qint64 self = QCoreApplication::applicationPid();
        Reporter reporter;
        MessageLog log(reporter);
        const int descriptors = openDescriptors();
        int port = 0;
        {
            // Comes before the toolkit's network is created, as in the other test that opens an
            // acceptor.
            Dicom::prepareNetwork();
            T_ASC_Network* network = nullptr;
            // Port 0 lets the system choose a free port, which acceptorPort then reads back.
            QVERIFY(ASC_initializeNetwork(NET_ACCEPTOR, 0, 1, &network).good());
            // The guard gets the address of the pointer and drops the network at the end of the
            // inner scope.
            Dicom::NetworkGuard guard(&network, &reporter);
            port = acceptorPort(network);
            QVERIFY(port);
            QVERIFY(processListensOn(self, port));
            QTcpServer server;
            // While the network holds the port, a second listener must be turned away. This shows
            // that the number read back is the port really in use.
            QVERIFY(!server.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
        }
        // The listening socket is closed: nothing of this process listens there any more.
        QVERIFY(!processListensOn(self, port));
        QCOMPARE(openDescriptors(), descriptors);
        QVERIFY(log.messages.isEmpty());
    }

    void acceptedStatuses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0x0000 success") << 0x0000 << true;
        QTest::newRow("0x0001 warning") << 0x0001 << true;
        QTest::newRow("0x0107 warning") << 0x0107 << true;
        QTest::newRow("0x0116 warning") << 0x0116 << true;
        // Both ends of the range 0xB000 to 0xBFFF are accepted. 0xC000, the next value after it,
        // is in the refused rows, as 0x0002 is for 0x0001.
        QTest::newRow("0xb000 warning") << 0xB000 << true;
        QTest::newRow("0xbfff warning") << 0xBFFF << true;
        QTest::newRow("0x0002") << 0x0002 << false;
        QTest::newRow("0x0122") << 0x0122 << false;
        QTest::newRow("0xa700") << 0xA700 << false;
        QTest::newRow("0xc000") << 0xC000 << false;
        QTest::newRow("0xff00 pending") << 0xFF00 << false;
    }

    void acceptedStatuses()
    {
        QFETCH(int, status);
        QFETCH(bool, accepted);
        QCOMPARE(Dicom::isAcceptedStatus(static_cast<unsigned short>(status)), accepted);
    }

    void printDatasetIsTheToolkitPrint()
    {
        DcmDataset dataset;
        dataset.putAndInsertString(DCM_PatientName, "Doe^John");
        std::ostringstream expected;
        // The toolkit prints with its default options here, so the comparison covers the whole
        // text, line breaks included.
        dataset.print(expected);
        const std::string text = Dicom::printDataset(dataset);
        QCOMPARE(text, expected.str());
        // Two empty texts would also be equal, so one known element is looked for as well.
        QVERIFY(QString::fromStdString(text).contains("(0010,0010) PN [Doe^John]"));
    }
};

QTEST_GUILESS_MAIN(AssociationTest)
#include "test_association.moc"
