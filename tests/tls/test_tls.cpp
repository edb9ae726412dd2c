/*
 * Tests TLS in both roles: echoing to a TLS server, receiving from storescu as a TLS listener, and
 * a C-MOVE in which the job is the client of the peer and the listener for its sub-operations at
 * once. initTestCase() prepares one instance file to send, and the certificates come from one set
 * shared by the tests. TLS settings and the network limit are set through free functions and not
 * passed to the calls under test, so each test sets its TLS settings before it opens a connection.
 * Outcomes are judged by the messages shown to the user as well as by results and files.
 */
#include "AcceptorPort.h"
#include "MessageLog.h"
#include "ReceiveFixtures.h"
#include "RunningJob.h"
#include "StoreScp.h"
#include "TestPeer.h"
#include "TlsCertificates.h"

#include "dicom/Echo.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "tasks/Reporter.h"
#include "tasks/RetrieveTask.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace Quillon;
using ReceiveTest::RunningReceiver;

namespace {

// storescp +tls with the server certificate of the test CA; it requires no client certificate unless told.
QStringList storeScpTls(const TlsCertificates& certificates, const QString& certificate = "server",
                        const QStringList& more = {"-vc"})
{
    // The private key comes before the certificate, as +tls takes them. With the default -vc
    // storescp verifies a client certificate if there is one but accepts a client without, which
    // trustingClient() needs; for "soon" the options are +tls soon.key soon.pem +cf ca.pem -vc.
    return QStringList{"+tls", certificates.path(certificate + ".key"),
                       certificates.path(certificate + ".pem"), "+cf", certificates.path("ca.pem")} +
           more;
}

// A client that trusts the test CA and presents no certificate.
Dicom::TlsSettings trustingClient(const TlsCertificates& certificates)
{
    // Certificate and private key stay unset here; listenerSettings() starts from this result and
    // adds them.
    Dicom::TlsSettings settings;
    settings.trusted = {certificates.path("ca.pem").toStdString()};
    return settings;
}

// The study whose instances the test peer sends on a retrieve.
const char* const study = "1.2.826.0.1.3680043.2.1125.77";

// The host can be chosen because the server certificate is tried under its address and under its
// name.
Dicom::RemoteNode tlsNode(const QString& aet, int port, const std::string& host = "127.0.0.1")
{
    Dicom::RemoteNode remote{aet.toStdString(), host, port};
    remote.useTls = true;
    return remote;
}

} // namespace

// QTest calls initTestCase() first and then the other slots in the order of declaration, except
// that a slot ending in _data only supplies the rows for the test of the same name. The test runs
// once for each row.
class TlsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The certificates were made when the test object was constructed. A failure here fails
        // initTestCase(), and QTest then runs none of the tests, which would otherwise fail with
        // less telling messages.
        QVERIFY2(m_certificates.error().isEmpty(), qPrintable(m_certificates.error()));
        // The usual limit for these tests. The two tests with a silent partner raise it and put
        // back this same value, so a change here has to be made in their Restore structs too.
        Dicom::setNetworkTimeout(std::chrono::seconds(5));
        // One small secondary capture instance to send.
        QVERIFY(m_file.open());
        // Opening was needed only to create the file and give it a name. Closed, it stays on disk
        // until m_file is destroyed, and dump2dcm writes the instance over it.
        m_file.close();
        QTemporaryFile dump;
        QVERIFY(dump.open());
        dump.write("(0008,0016) UI =SecondaryCaptureImageStorage\n"
                   "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.41]\n(0008,0060) CS [OT]\n"
                   "(0010,0010) PN [Tls^Receive]\n(0010,0020) LO [TLS2]\n"
                   "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.42]\n"
                   "(0020,000e) UI [1.2.826.0.1.3680043.2.1125.43]\n");
        // Closing flushes the text, so that dump2dcm, a separate process, reads all of it. The
        // file itself lasts until the end of this function.
        dump.close();
        const ReceiveTest::ToolRun made = ReceiveTest::runTool(
            "dump2dcm", {"--quiet", "--write-xfer-little", "-g", dump.fileName(), m_file.fileName()});
        QVERIFY2(made.finished && made.exitCode == 0, qPrintable(made.output));
    }

    void echoOverTlsTellsTheConnection_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("address") << "127.0.0.1";
        QTest::newRow("name") << "localhost";
    }

    void echoOverTlsTellsTheConnection()
    {
        QFETCH(QString, host);
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(), storeScpTls(m_certificates));
        // The port is zero when storescp did not start listening, so the test stops here and not
        // in a misleading connection error.
        QVERIFY(storescp.port());
        Dicom::setTlsSettings(trustingClient(m_certificates));
        Reporter reporter;
        MessageLog log(reporter);
        QCOMPARE(Dicom::echo("ORVANE", tlsNode("STORESCP", storescp.port(), host.toStdString()), &reporter),
                 0);
        const QStringList infos = log.texts(MessageCategory::Info);
        // The version may be TLS 1.2 or 1.3, since the two sides negotiate it. Counting the
        // matches also catches a connection that is reported twice.
        QVERIFY2(infos.filter(QRegularExpression("^TLS: TLSv1\\.[23], cipher suite \\S+")).size() == 1,
                 qPrintable(infos.join('\n')));
        // The certificate is made anew for each run with a life of 365 days, so the exact date is
        // not known here and the text stops after the century.
        QVERIFY2(
            infos.filter("The peer's certificate: subject CN=Orvane Test Server, issuer CN=Orvane Test CA, "
                         "expires 20")
                    .size() == 1,
            qPrintable(infos.join('\n')));
        // With 365 days left and a trusted CA there is nothing to warn of; peerWarnings() covers
        // the cases where there is.
        QVERIFY(log.texts(MessageCategory::Warning).isEmpty());
    }

    void peerWarnings_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<QString>("warning");
        // "soon" is signed by the test CA for 10 days, so it verifies and yet falls within the 30
        // days. The expected text ends before the date, because the test compares only the
        // beginning.
        QTest::newRow("expires within 30 days")
            << "soon" << true << "The peer's certificate expires within 30 days, on ";
        // "rogue" is self-signed and not among the trusted certificates, so the echo depends on
        // verification being off. It is valid for 365 days, so no expiry warning is expected
        // beside this one.
        QTest::newRow("nothing verified") << "rogue" << false << Dicom::unverifiedPeerWarning;
    }

    // What a job that uses such a peer shows as Warnings, while the echo succeeds.
    void peerWarnings()
    {
        QFETCH(QString, certificate);
        QFETCH(bool, verify);
        QFETCH(QString, warning);
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(),
                          storeScpTls(m_certificates, certificate));
        QVERIFY(storescp.port());
        Dicom::TlsSettings settings = trustingClient(m_certificates);
        if (!verify) {
            settings.verification = Dicom::TlsVerification::None;
        }
        Dicom::setTlsSettings(settings);
        Reporter reporter;
        MessageLog log(reporter);
        QCOMPARE(Dicom::echo("ORVANE", tlsNode("STORESCP", storescp.port()), &reporter), 0);
        const QStringList warnings = log.texts(MessageCategory::Warning);
        // Exactly one warning: a second one would be noise for the user, and with none first()
        // below would have nothing to return.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
    }

    void receiveFromStoreScu_data()
    {
        QTest::addColumn<QString>("verification");
        QTest::addColumn<QString>("clientCertificate");
        QTest::addColumn<QString>("told");
        // The expected texts also decide what the test checks: one that begins with "TLS
        // connection from" means a refused caller, any other an accepted one. A new row has to
        // keep to that.
        const QString noCertificate = "The caller presented no certificate";
        const QString trusted =
            "The caller's certificate: subject CN=Orvane Test Client, issuer CN=Orvane Test CA, expires ";
        // PORT stands for the caller's port, which the system picks for each connection; the test
        // turns it into a pattern for digits.
        const QString noneRefused = "TLS connection from the caller at 127.0.0.1:PORT failed: the caller "
                                    "presented no certificate, and one is required";
        const QString untrustedRefused =
            "TLS connection from the caller at 127.0.0.1:PORT failed: the caller's certificate is not "
            "trusted: subject CN=Rogue Server, issuer CN=Rogue Server; its CA CN=Rogue Server is not among "
            "the trusted certificates";
        QTest::newRow("required, trusted certificate") << "required"
                                                       << "client" << trusted;
        QTest::newRow("required, no certificate") << "required" << QString() << noneRefused;
        QTest::newRow("required, untrusted certificate") << "required"
                                                         << "rogue" << untrustedRefused;
        QTest::newRow("optional, trusted certificate") << "optional"
                                                       << "client" << trusted;
        QTest::newRow("optional, no certificate") << "optional" << QString() << noCertificate;
        QTest::newRow("optional, untrusted certificate") << "optional"
                                                         << "rogue" << untrustedRefused;
        // Nothing is asked for, so nothing is checked.
        QTest::newRow("none, untrusted certificate") << "none"
                                                     << "rogue" << noCertificate;
    }

    // The receiver in TLS, sent to by storescu +tls with a certificate (or +tla, anonymous, without one):
    // with verification required a caller must present a certificate that verifies, with it optional one that
    // it presents must verify.
    void receiveFromStoreScu()
    {
        QFETCH(QString, verification);
        QFETCH(QString, clientCertificate);
        QFETCH(QString, told);
        Dicom::TlsSettings settings = listenerSettings();
        settings.verification = Dicom::verificationNamed(verification.toStdString()).value();
        Dicom::setTlsSettings(settings);
        QTemporaryDir folder;
        ReceiverSettings receiverSettings = ReceiveTest::settingsFor(folder.path());
        receiverSettings.useTls = true;
        RunningReceiver receiver(receiverSettings);
        QVERIFY2(receiver.port() != 0, qPrintable(receiver.log()));
        // For "client" this gives +tls client.key client.pem +cf ca.pem, for an empty name +tla
        // +cf ca.pem. The CA is passed in both cases because storescu has to verify the receiver's
        // own certificate.
        const QStringList tls = (clientCertificate.isEmpty()
                                     ? QStringList{"+tla"}
                                     : QStringList{"+tls", m_certificates.path(clientCertificate + ".key"),
                                                   m_certificates.path(clientCertificate + ".pem")}) +
                                QStringList{"+cf", m_certificates.path("ca.pem")};
        const ReceiveTest::ToolRun store =
            ReceiveTest::storescu(receiver.port(), {m_file.fileName()}, "SENDER", "ORVANE", tls);
        QVERIFY(store.finished);
        // Taken from the message and not from a column of its own, so the row "none, untrusted
        // certificate" counts as accepted although its certificate is "rogue".
        const bool accepted = !told.startsWith("TLS connection from");
        if (accepted) {
            QVERIFY2(store.exitCode == 0, qPrintable(store.output + receiver.log()));
            QVERIFY(receiver.waitForInstances(1));
            QVERIFY(receiver.hasMessage("TLS: TLSv1."));
            QVERIFY2(receiver.hasMessage(told), qPrintable(receiver.log()));
        } else {
            QVERIFY(store.exitCode != 0);
            QVERIFY2(receiver.waitForMessage(told.left(told.indexOf("PORT"))), qPrintable(receiver.log()));
            const QString log = receiver.log();
            // The text is escaped first and PORT replaced second; the other way round the escaping
            // would turn \d+ into literal characters.
            QVERIFY2(
                log.contains(QRegularExpression(QRegularExpression::escape(told).replace("PORT", "\\d+"))),
                qPrintable(log));
            // A refused handshake must leave no instance behind.
            QVERIFY(receiver.instances().empty());
        }
    }

    // A caller that begins a TLS handshake and falls silent holds only its own connection: another caller is
    // served meanwhile, and a stop ends the silent one's handshake at once.
    void silentHandshakeDelaysNoOne()
    {
        // Far longer than the test may take, so that neither the service to the second caller nor
        // the quick stop can be explained by the silent connection timing out.
        Dicom::setNetworkTimeout(std::chrono::seconds(600));
        // A failed QVERIFY returns from the function at once, so the usual limit is put back by a
        // destructor. Being declared before the receiver, it runs after the receiver is gone.
        struct Restore
        {
            ~Restore() { Dicom::setNetworkTimeout(std::chrono::seconds(5)); }
        } restore;
        Dicom::setTlsSettings(listenerSettings());
        QTemporaryDir folder;
        ReceiverSettings receiverSettings = ReceiveTest::settingsFor(folder.path());
        receiverSettings.useTls = true;
        RunningReceiver receiver(receiverSettings);
        QVERIFY(receiver.port() != 0);
        QTcpSocket silent;
        silent.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(receiver.port()));
        QVERIFY(silent.waitForConnected(ReceiveTest::deadlineMs));
        // The first bytes of a TLS record header, then nothing.
        silent.write(QByteArray("\x16\x03\x01", 3));
        // QTcpSocket buffers what is written until an event loop or a wait sends it. Without this
        // wait the receiver might see a bare connection and no begun handshake.
        QVERIFY(silent.waitForBytesWritten(ReceiveTest::deadlineMs));
        const ReceiveTest::ToolRun store =
            ReceiveTest::storescu(receiver.port(), {m_file.fileName()}, "SENDER", "ORVANE",
                                  {"+tls", m_certificates.path("client.key"),
                                   m_certificates.path("client.pem"), "+cf", m_certificates.path("ca.pem")});
        // This caller completes its handshake and its store while the silent one is still in the
        // middle of its own.
        QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
        QVERIFY(receiver.waitForInstances(1));
        QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);
        // Started only now, so that the time storescu took does not count towards the stop.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(receiver.stopWithin(ReceiveTest::deadlineMs));
        // Without the stop looking into the handshake, it would wait out the network limit.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }

    // An echo whose peer takes the connection and never answers the handshake: a stop ends the job at once.
    void stopDuringTheHandshake()
    {
        // With the usual 5 seconds, a handshake that merely timed out could look much like one
        // ended by the stop.
        Dicom::setNetworkTimeout(std::chrono::seconds(600));
        struct Restore
        {
            ~Restore() { Dicom::setNetworkTimeout(std::chrono::seconds(5)); }
        } restore;
        TestPeer peer({"--association", "silent"});
        QVERIFY(peer.port());
        Dicom::setTlsSettings(trustingClient(m_certificates));
        Reporter reporter;
        QElapsedTimer timer;
        timer.start();
        // Asks for the stop only after half a second, which gives the connection time to be made
        // and the handshake to begin.
        const auto stop = [&timer] { return timer.elapsed() > 500; };
        QVERIFY_EXCEPTION_THROWN(Dicom::echo("ORVANE", tlsNode("TESTPEER", peer.port()), &reporter, stop),
                                 Dicom::Stopped);
        // Counts from before the echo, so it includes the half second of delay. The limit lies far
        // below the 600 seconds of the network limit, so only the stop can have ended the job in
        // time.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    }

    void moveToOwnReceiver_data()
    {
        QTest::addColumn<QString>("peerTrusts");
        QTest::addColumn<QString>("peerDestination");
        // The AE title the peer is called by (it moves as TESTPEER whatever it is called) and the receiver's
        // own allowed callers.
        QTest::addColumn<QString>("remoteAet");
        QTest::addColumn<QStringList>("allowed");
        // Held as an int, which QTest can store and print without a registered meta type; the test
        // casts the task's result in the same way.
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("progress");
        QTest::addColumn<int>("kept");
        // The outcome must equal a whole message, while "said" need only be part of one and
        // "peerSaid" part of the peer's output.
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("peerSaid");
        // The peer numbers its instances from 1 below the study UID, so with --move-count 3 the
        // failed ones are study.1, study.2 and study.3.
        const QString failedList = QString("Failed SOP Instance UID List: %1.1, %1.2, %1.3").arg(study);
        // One pending response after each sub-operation, then the final one, which counts no remaining ones.
        const QStringList allDone{"2 remaining, 1 completed, 0 failed, 0 warning",
                                  "1 remaining, 2 completed, 0 failed, 0 warning",
                                  "0 remaining, 3 completed, 0 failed, 0 warning",
                                  "-1 remaining, 3 completed, 0 failed, 0 warning"};
        // The counterpart of allDone: each sub-operation moves one from remaining to failed, 2/1,
        // 1/2, 0/3. In the final response -1 means that the count is absent, not that it is zero.
        const QStringList allFailed{"2 remaining, 0 completed, 1 failed, 0 warning",
                                    "1 remaining, 0 completed, 2 failed, 0 warning",
                                    "0 remaining, 0 completed, 3 failed, 0 warning",
                                    "-1 remaining, 0 completed, 3 failed, 0 warning"};
        QTest::newRow("receiver trusted")
            << "ca.pem"
            << "ORVANE"
            << "TESTPEER" << QStringList{} << int(RetrieveTask::Result::Done) << allDone << 3
            << "Retrieve finished: 1 of 1 requests answered, 3 completed, 0 failed, 0 warning"
            << "The caller's certificate: subject CN=Orvane Test Server, issuer CN=Orvane Test CA"
            << "move association accepted";
        // The peer trusts only "rogue", so it refuses the receiver's certificate from the test CA.
        // The C-MOVE itself is still answered, hence "1 of 1 requests answered" with three
        // failures.
        QTest::newRow("receiver not trusted by the peer")
            << "rogue.pem"
            << "ORVANE"
            << "TESTPEER" << QStringList{} << int(RetrieveTask::Result::SomeFailed) << allFailed << 0
            << "Retrieve finished with failures: 1 of 1 requests answered, 0 completed, 3 failed, 0 warning"
            << failedList << "move association failed: ";
        // The peer knows ELSEWHERE but the job names ORVANE, so it refuses the request in a single
        // response without counts. They are told as -1 in the progress but add up to 0 in the
        // outcome.
        QTest::newRow("destination unknown to the peer")
            << "ca.pem"
            << "ELSEWHERE"
            << "TESTPEER" << QStringList{} << int(RetrieveTask::Result::Failed)
            << QStringList{"-1 remaining, -1 completed, -1 failed, -1 warning"} << 0
            << "Retrieve failed: 1 of 1 requests answered, 0 completed, 0 failed, 0 warning"
            << "'TESTPEER' does not know the move destination 'ORVANE'"
            << "unknown move destination ORVANE";
        // The receiver for the move (the window's, started with the Receive tool's settings, as the command
        // line's) takes what the peer asked moves, and what the callers on its own list send; no one else.
        QTest::newRow("sub-operations from another AE title")
            << "ca.pem"
            << "ORVANE"
            << "ARCHIVE" << QStringList{} << int(RetrieveTask::Result::SomeFailed) << allFailed << 0
            << "Retrieve finished with failures: 1 of 1 requests answered, 0 completed, 3 failed, 0 warning"
            << "Rejected the association from 'TESTPEER' at 127.0.0.1: calling AE title not recognised (not "
               "on the list of allowed callers)"
            << "move association rejected";
        // The same mismatch of titles as in the row above, but now TESTPEER is on the receiver's
        // own list, bound to its address. The expected message shows the list in use: the title of
        // the peer asked, then the configured callers.
        QTest::newRow("sub-operations from an allowed caller")
            << "ca.pem"
            << "ORVANE"
            << "ARCHIVE" << QStringList{"MODALITY", "TESTPEER@127.0.0.1"} << int(RetrieveTask::Result::Done)
            << allDone << 3 << "Retrieve finished: 1 of 1 requests answered, 3 completed, 0 failed, 0 warning"
            << "The receiver for the move accepts associations only from 'ARCHIVE', 'MODALITY', "
               "'TESTPEER@127.0.0.1'"
            << "move association accepted";
    }

    // A C-MOVE over TLS to our own AE title, received by the job's own receiver listening in TLS for the time
    // of the move: the files in the study layout, the counts of every response and the outcome. When the peer
    // does not trust the receiver's certificate, every sub-operation fails and the job names them.
    void moveToOwnReceiver()
    {
        QFETCH(QString, peerTrusts);
        QFETCH(QString, peerDestination);
        QFETCH(QString, remoteAet);
        QFETCH(QStringList, allowed);
        QFETCH(int, result);
        QFETCH(QStringList, progress);
        QFETCH(int, kept);
        QFETCH(QString, outcome);
        QFETCH(QString, said);
        QFETCH(QString, peerSaid);
        Dicom::setTlsSettings(listenerSettings());
        QTemporaryDir folder;
        // The peer must know the receiver's port before the move; it is held until the receiver takes it.
        HeldAcceptorPort receiverPort;
        QVERIFY(receiverPort.port() != 0);
        TestPeer peer(
            {"--tls-cert", m_certificates.path("server.pem"), "--tls-key", m_certificates.path("server.key"),
             "--tls-ca", m_certificates.path(peerTrusts), "--move-destination",
             QString("%1=127.0.0.1:%2").arg(peerDestination).arg(receiverPort.port()), "--move-count", "3"});
        QVERIFY(peer.port() != 0);

        RetrieveTask::Parameters parameters;
        parameters.ownAet = "ORVANE";
        parameters.remote = tlsNode(remoteAet, peer.port());
        parameters.level = Dicom::RetrieveLevel::Study;
        parameters.method = Dicom::RetrieveMethod::Move;
        parameters.moveDestination = "ORVANE";
        // A retrieve at study level is keyed by the Study Instance UID alone. The data set is
        // owned through a unique_ptr, so it is moved into the parameters, and they in turn into
        // the task.
        auto identifier = std::make_unique<DcmDataset>();
        identifier->putAndInsertString(DCM_StudyInstanceUID, study);
        parameters.identifiers.push_back(std::move(identifier));
        ReceiverSettings receiverSettings = ReceiveTest::settingsFor(folder.path());
        receiverSettings.port = receiverPort.port();
        receiverSettings.allowedCallers = allowed;
        parameters.receiver = receiverSettings;
        Reporter reporter;
        MessageLog log(reporter);
        RetrieveTask task(std::move(parameters), &reporter);
        // Guards instances and told, which the two handlers below change on whatever thread emits
        // the signals.
        std::mutex mutex;
        int instances = 0;
        QStringList told;
        // A direct connection runs the handler at once on the emitting thread, so each event is
        // counted by the time the job has ended, without an event loop to deliver it.
        connect(
            &task, &RetrieveTask::instanceReceived, &reporter,
            [&](const ReceivedInstance&) {
                const std::lock_guard<std::mutex> lock(mutex);
                ++instances;
            },
            Qt::DirectConnection);
        connect(
            &task, &RetrieveTask::progress, &reporter,
            [&](int remaining, int completed, int failed, int warning) {
                const std::lock_guard<std::mutex> lock(mutex);
                told << QString("%1 remaining, %2 completed, %3 failed, %4 warning")
                            .arg(remaining)
                            .arg(completed)
                            .arg(failed)
                            .arg(warning);
            },
            Qt::DirectConnection);
        {
            // The block ends the job before anything is read: the destructor of RunningJob cancels
            // it and waits, also when the check below fails and returns early. After that no
            // handler can run, so the counts are read without the lock and the captured locals are
            // still there.
            RunningJob job(task);
            QVERIFY(job.waitForEnd(ReceiveTest::deadlineMs));
        }
        // Delivers what the job's thread has queued for this one, so that the log is complete
        // before it is searched.
        QCoreApplication::processEvents();
        QStringList all;
        for (const MessageLog::Message& message : log.messages) {
            all << message.text;
        }
        // Shown with a failing check: the job's messages and the peer's output together tell which
        // side gave up.
        const QString text = all.join('\n') + "\n" + peer.output();
        QVERIFY2(int(task.result()) == result, qPrintable(text));
        QVERIFY2(all.contains(outcome), qPrintable(text));
        QVERIFY2(!all.filter(said).isEmpty(), qPrintable(text));
        QVERIFY2(peer.output().contains(peerSaid), qPrintable(text));
        // Compares the number and order of the responses as well as their counts, so a lost,
        // repeated or swapped one fails.
        QCOMPARE(told, progress);
        QCOMPARE(instances, kept);
        QStringList expected;
        for (int i = 1; i <= kept; ++i) {
            // For i = 1 the path is study/study.0/study.1.dcm, with the study UID in place of each
            // %1. When nothing is to be kept the list stays empty, and then the folder must hold
            // no file at all.
            expected << QString("%1/%1.0/%1.%2.dcm").arg(study).arg(i);
        }
        QCOMPARE(ReceiveTest::filesBelow(folder.path()), expected);
    }

private:
    // One certificate serves both roles: the receiver presents it to its callers, and the retrieve
    // job has it for its own connection to the peer. trustingClient() supplies the CA against
    // which the other side is verified.
    Dicom::TlsSettings listenerSettings() const
    {
        Dicom::TlsSettings settings = trustingClient(m_certificates);
        settings.certificate = m_certificates.path("server.pem").toStdString();
        settings.privateKey = m_certificates.path("server.key").toStdString();
        return settings;
    }

    // Constructed with the test object, before initTestCase() runs, and kept to the end, since the
    // settings and command lines hold only paths into its folder.
    TlsCertificates m_certificates;
    QTemporaryFile m_file;
};

// Creates a QCoreApplication, which the processes, sockets and queued calls here rely on, and
// needs no display. The .moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TlsTest)
#include "test_tls.moc"
