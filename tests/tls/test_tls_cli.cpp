// Every network subcommand of "orvane" over TLS, as a user runs it: the built executable against storescp
// +tls and orvane-testpeer with TLS, and every failure of TLS as one table of exit status and words.

#include "AcceptorPort.h"
#include "ProcessRun.h"
#include "PseudoTerminal.h"
#include "StoreScp.h"
#include "TestPeer.h"
#include "TlsCertificates.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#ifndef ORVANE_EXECUTABLE
#error "ORVANE_EXECUTABLE must name the orvane executable"
#endif

namespace {

using Run = ProcessRun;

// The study whose instances the test peer sends on a retrieve.
const QString study = QStringLiteral("1.2.826.0.1.3680043.2.1125.77");

// Which peer a case talks to.
enum class Peer
{
    StoreScp,      // storescp +tls with the given certificate
    PlainStoreScp, // storescp without TLS
    TestPeer,      // orvane-testpeer with TLS and the given extra options
    None,          // orvane receive: no peer
};

} // namespace

// Qt Test can hold a Peer in a data column only once the type is known to QVariant. The macro
// specialises a Qt template, so it has to stand at global scope, after the anonymous namespace has
// closed.
Q_DECLARE_METATYPE(Peer)

class TlsCliTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots. It fills m_file, which the data functions put
    // into their rows, and if it fails no test function is run.
    void initTestCase();
    void overTls_data();
    void overTls();
    void dataSetOfManyPdusArrivesWhole();
    void failures_data();
    void failures();
    void stopSignalEnds_data();
    void stopSignalEnds();
    void warningsOncePerJob_data();
    void warningsOncePerJob();
    void moveReceiverAdmits_data();
    void moveReceiverAdmits();
    void oldRequireClientCertificateSwitchIsIgnored();
    void interruptAtPassphrasePromptRestoresEcho_data();
    void interruptAtPassphrasePromptRestoresEcho();

private:
    // Runs the built executable to its end or to timeoutMs. Callers check finished first, since an
    // exit code says something only about a run that ended.
    Run run(const QStringList& arguments, const QProcessEnvironment& environment, int timeoutMs = 30000);
    // The options by which a job trusts the test CA. The failures table spells out its own list
    // instead, because there the trust options are themselves what varies.
    QStringList clientTrust() const { return {"--tls", "--tls-ca", m_certificates.path("ca.pem")}; }

    // Made together with the test object, before any slot runs, so initTestCase() asks for its
    // error before anything else uses the files.
    TlsCertificates m_certificates;
    // Shared by all tests: it holds the DICOM files they make and is the working directory of
    // run(). Files written here outlive a single row, so a row that makes a file must expect one
    // from the row before.
    QTemporaryDir m_dir;
    // Path of the small DICOM file that the store and commitment rows send.
    QString m_file;
};

Run TlsCliTest::run(const QStringList& arguments, const QProcessEnvironment& environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // A relative path that the program might write to lands in the temporary folder and not in the
    // build tree.
    process.setWorkingDirectory(m_dir.path());
    // Standard input is no terminal: a passphrase is never asked for here.
    process.setStandardInputFile(QProcess::nullDevice());
    return runProcess(process, ORVANE_EXECUTABLE, arguments, timeoutMs);
}

void TlsCliTest::initTestCase()
{
    QVERIFY2(m_certificates.error().isEmpty(), qPrintable(m_certificates.error()));
    QVERIFY(m_dir.isValid());
    m_file = m_dir.filePath("one.dcm");
    const QString dumpPath = m_file + ".txt";
    QFile dump(dumpPath);
    QVERIFY(dump.open(QIODevice::WriteOnly));
    // Source text for dump2dcm: a value after = is the name of a UID, a value in brackets is taken
    // literally. It holds patient, study and series attributes but no pixel data, as these tests
    // only need an instance that can be sent.
    dump.write("(0008,0016) UI =SecondaryCaptureImageStorage\n"
               "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.31]\n"
               "(0008,0060) CS [OT]\n(0010,0010) PN [Tls^Test]\n(0010,0020) LO [TLS1]\n"
               "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.32]\n"
               "(0020,000e) UI [1.2.826.0.1.3680043.2.1125.33]\n");
    // The file must be closed before dump2dcm starts, or text still in the buffer would be missing
    // from what that process reads.
    dump.close();
    QProcess dump2dcm;
    dump2dcm.start("dump2dcm", {"--quiet", "--write-xfer-little", "-g", dumpPath, m_file});
    QVERIFY2(dump2dcm.waitForFinished(20000), "dump2dcm did not end");
    QCOMPARE(dump2dcm.exitCode(), 0);
}

// The rows hold placeholders, since ports and folders are known only when a row runs: overTls()
// replaces LISTEN, FOLDER and REMOTE. A row without REMOTE gets the remote appended as its last
// argument. Empty peerOptions on a StoreScp row stand for -ic.
void TlsCliTest::overTls_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<QStringList>("peerOptions");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    // Files that arrive in FOLDER, in the study layout.
    QTest::addColumn<int>("kept");

    const QString ca = m_certificates.path("ca.pem");
    QTest::newRow("echo") << Peer::StoreScp << QStringList{} << QStringList{"echo"} << "I: Echo succeeded"
                          << 0;
    QTest::newRow("store") << Peer::StoreScp << QStringList{} << QStringList{"store", "REMOTE", m_file}
                           << "I: 1 sent, 0 sent with warning, 0 failed" << 0;
    // With -rc storescp refuses a client that shows no certificate, so success proves that the
    // client's certificate was sent and accepted. The failures table has the same peer without a
    // client certificate.
    QTest::newRow("echo presenting a certificate to a peer that requires one")
        << Peer::StoreScp << QStringList{"-rc"}
        << QStringList{"echo", "--tls-cert", m_certificates.path("client.pem"), "--tls-key",
                       m_certificates.path("client.key")}
        << "I: Echo succeeded" << 0;
    // The passphrase comes from the environment variable that overTls() sets, as standard input is
    // no terminal there.
    QTest::newRow("echo with an encrypted key and its passphrase")
        << Peer::StoreScp << QStringList{"-rc"}
        << QStringList{"echo", "--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                       m_certificates.path("server-encrypted.key")}
        << "I: Echo succeeded" << 0;
    // The same revocation list as in the revoked row of the failures table, here with a
    // certificate that is not on it: checking must not turn a good peer away.
    QTest::newRow("echo checking revocation")
        << Peer::StoreScp << QStringList{} << QStringList{"echo", "--tls-crl", m_certificates.path("ca.crl")}
        << "I: Echo succeeded" << 0;
    // Two answers are asked of the peer, and the expected name carries the number 2 in the place
    // of {n}, so a run that shows just the first answer fails.
    QTest::newRow("find") << Peer::TestPeer
                          << QStringList{"--find-pending", "2", "--find-value", "PatientName=Tls^{n}"}
                          << QStringList{"find", "-k", "PatientName=*"} << "(0010,0010) PN [Tls^2]" << 0;
    QTest::newRow("commitment on the same association")
        << Peer::TestPeer << QStringList{"--event-report", "same"} << QStringList{"commit", "REMOTE", m_file}
        << "I: Storage Commitment result: 1 of 1 committed" << 0;
    QTest::newRow("commitment on a new association")
        << Peer::TestPeer << QStringList{"--event-report", "new", "--tls-ca", ca, "--event-address", "LISTEN"}
        << QStringList{"commit",
                       "--tls-cert",
                       m_certificates.path("server.pem"),
                       "--tls-key",
                       m_certificates.path("server.key"),
                       "--listen",
                       "LISTEN",
                       "REMOTE",
                       m_file}
        << "I: Storage Commitment result: 1 of 1 committed" << 0;
    // The peer's --get-count, the number of completed instances in the expected line and the kept
    // column are the same 3, and have to be changed together.
    QTest::newRow("retrieve by C-GET")
        << Peer::TestPeer << QStringList{"--get-count", "3"}
        << QStringList{"retrieve", "--get", "--level", "study", "-k", "StudyInstanceUID=" + study,
                       "--folder", "FOLDER"}
        << "I: Retrieve finished: 1 of 1 requests answered, 3 completed, 0 failed, 0 warning" << 3;
    // The peer checks the certificate of the receiver that the move starts against the test CA.
    QTest::newRow("retrieve by C-MOVE to the own receiver")
        << Peer::TestPeer
        << QStringList{"--move-destination", "ORVANE=LISTEN", "--move-count", "3", "--tls-ca", ca}
        << QStringList{"retrieve",
                       "--tls-cert",
                       m_certificates.path("server.pem"),
                       "--tls-key",
                       m_certificates.path("server.key"),
                       "--move",
                       "ORVANE",
                       "--port",
                       "LISTEN",
                       "--folder",
                       "FOLDER",
                       "--level",
                       "study",
                       "-k",
                       "StudyInstanceUID=" + study}
        << "I: Retrieve finished: 1 of 1 requests answered, 3 completed, 0 failed, 0 warning" << 3;
}

// A data set spread over many PDUs goes over TLS with the head of each PDU joined to its data in one record:
// the peer gets every byte in order.
void TlsCliTest::dataSetOfManyPdusArrivesWhole()
{
    // Runs a DCMTK tool for up to 60 s. It does not check the outcome, so each use below has to
    // make sure that the tool did its work.
    const auto tool = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        return runProcess(process, program, arguments, 60000);
    };
    const QString file = m_dir.filePath("large.dcm");
    const QString dumpPath = file + ".txt";
    QStringList words;
    for (int i = 0; i < 60000; ++i) {
        // Each word is i * 7919 cut to 16 bits, as four hex digits: i = 0 gives 0000, i = 1 gives
        // 1eef, i = 9 gives 71271 - 65536 = 5735, so 1667. As 7919 is odd, the values repeat only
        // after 65536 steps, so all 60000 words differ and a lost or swapped part shows. The
        // largest product, about 475 million, fits an int.
        words << QString("%1").arg((i * 7919) & 0xffff, 4, 16, QChar('0'));
    }
    QFile dump(dumpPath);
    QVERIFY(dump.open(QIODevice::WriteOnly));
    // Rows times columns must match the number of words: 200 * 300 = 60000 pixels of 16 bits,
    // which makes 120000 bytes of pixel data.
    dump.write("(0008,0016) UI =SecondaryCaptureImageStorage\n"
               "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.34]\n"
               "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.35]\n"
               "(0020,000e) UI [1.2.826.0.1.3680043.2.1125.36]\n"
               "(0028,0010) US 200\n(0028,0011) US 300\n(0028,0100) US 16\n(7fe0,0010) OW ");
    // Values are separated by backslashes, so this line has 60000 * 4 + 59999 = 299999 characters
    // after the tag. That is why dump2dcm is given a line limit of 400000 below; its default is
    // far smaller.
    dump.write(words.join('\\').toLatin1() + "\n");
    dump.close();
    QCOMPARE(
        tool("dump2dcm", {"--quiet", "+l", "400000", "--write-xfer-little", "-g", dumpPath, file}).exitCode,
        0);

    // The -ic matters: the client shows no certificate in this test, and storescp would otherwise
    // demand one.
    StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(),
                      {"+tls", m_certificates.path("server.key"), m_certificates.path("server.pem"), "+cf",
                       m_certificates.path("ca.pem"), "-ic"});
    // Port 0 is taken as a peer that did not come up; going on would blame orvane for a failed
    // connection.
    QVERIFY(storescp.port() != 0);
    const Run result = run(QStringList{"store"} + clientTrust() +
                               QStringList{QString("STORESCP@127.0.0.1:%1").arg(storescp.port()), file},
                           QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, qPrintable(result.errText()));
    // The name that storescp gives the file is not assumed: there must be exactly one, and it is
    // taken as the copy. The check on the size also keeps first() below from being called on an
    // empty list.
    const QStringList received = QDir(storescp.folder()).entryList(QDir::Files);
    QCOMPARE(received.size(), 1);
    // Without +L dcmdump shortens long values, and a difference near the end would not show. With
    // +P it prints just the pixel data, so other elements that the two files may not share do not
    // count.
    const auto pixels = [&tool](const QString& path) {
        return tool("dcmdump", {"+L", "+P", "7fe0,0010", path}).outText();
    };
    const QString sent = pixels(file);
    // Guards the comparison that follows: if dcmdump failed for both files, two empty texts would
    // be equal. The full value alone has 299999 characters, so anything under 250000 means it was
    // not printed whole.
    QVERIFY(sent.size() > 250000);
    QCOMPARE(pixels(storescp.folder() + "/" + received.first()), sent);
}

// Each row runs in the same steps: fill in the placeholders, start the peer, complete the command
// line with -v and the trust options, run it, then check the TLS lines, the expected words and the
// exact set of files that arrived.
void TlsCliTest::overTls()
{
    QFETCH(Peer, peer);
    QFETCH(QStringList, peerOptions);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QFETCH(int, kept);

    // Taken for each row, also for those that do not mention LISTEN. The object stays in scope
    // until the row ends, and so through the whole run of orvane.
    HeldAcceptorPort listenPort;
    QVERIFY(listenPort.port() != 0);
    const QString listen = QString::number(listenPort.port());
    peerOptions.replaceInStrings("LISTEN", "127.0.0.1:" + listen);
    arguments.replaceInStrings("LISTEN", listen);
    QTemporaryDir folder;
    arguments.replaceInStrings("FOLDER", folder.path());

    // Declared outside the branches so that the peer lives until the end of the row. Just one of
    // the two is set.
    std::unique_ptr<StoreScp> storescp;
    std::unique_ptr<TestPeer> testPeer;
    int port = 0;
    if (peer == Peer::StoreScp) {
        // The row's options take the place of -ic and are not added to it, since -ic and -rc
        // contradict each other.
        storescp = std::make_unique<StoreScp>("STORESCP", QProcessEnvironment::systemEnvironment(),
                                              QStringList{"+tls", m_certificates.path("server.key"),
                                                          m_certificates.path("server.pem"), "+cf",
                                                          m_certificates.path("ca.pem")} +
                                                  (peerOptions.isEmpty() ? QStringList{"-ic"} : peerOptions));
        port = storescp->port();
    } else {
        testPeer = std::make_unique<TestPeer>(QStringList{"--tls-cert", m_certificates.path("server.pem"),
                                                          "--tls-key", m_certificates.path("server.key")} +
                                              peerOptions);
        port = testPeer->port();
    }
    QVERIFY(port != 0);
    const QString remote =
        QString("%1@127.0.0.1:%2").arg(peer == Peer::TestPeer ? "TESTPEER" : "STORESCP").arg(port);
    // For a list, contains() compares whole elements, so this finds REMOTE only as an argument of
    // its own. The rows that have files after the remote need it in the middle; for the others the
    // end will do.
    if (arguments.contains("REMOTE")) {
        arguments.replaceInStrings("REMOTE", remote);
    } else {
        arguments << remote;
    }
    // Index 1 is right after the subcommand, which has to stay first.
    arguments.insert(1, "-v");
    // If the remote is last, each option goes just before it, which keeps their order: echo -v R
    // becomes echo -v --tls R, then echo -v --tls --tls-ca R, then the path follows. Otherwise, as
    // with store and its file, the options go at the very end. The rows thus cover TLS options
    // both before and after the positional arguments.
    for (const QString& option : clientTrust()) {
        arguments.insert(arguments.size() - (arguments.last() == remote ? 1 : 0), option);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for each row and not just for the one with the encrypted key, so the check further down
    // that the passphrase is not told on standard error means something everywhere.
    environment.insert("ORVANE_TLS_PASSPHRASE", TlsCertificates::passphrase());
    const Run result = run(arguments, environment);
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, qPrintable(result.errText()));
    // Either TLS 1.2 or 1.3 will do, as the version agreed on depends on the peer's library too.
    QVERIFY2(result.errText().contains(QRegularExpression("I: TLS: TLSv1\\.[23], cipher suite ")),
             qPrintable(result.errText()));
    // Both kinds of peer show server.pem, so one text fits all rows. The expiry date is left open
    // because it is not fixed here.
    QVERIFY2(result.errText().contains(
                 "I: The peer's certificate: subject CN=Orvane Test Server, issuer CN=Orvane "
                 "Test CA, expires "),
             qPrintable(result.errText()));
    // Both streams are searched together, because the expected text may be a result or a log line
    // and the row does not say which.
    QVERIFY2((result.outText() + result.errText()).contains(expected),
             qPrintable(result.outText() + result.errText()));
    QVERIFY2(!result.errText().contains("W: "), qPrintable(result.errText()));
    QVERIFY(!result.errText().contains(TlsCertificates::passphrase()));
    QStringList files;
    for (int i = 1; i <= kept; ++i) {
        // The first arg() fills all three %1 with the study UID, the second fills %2 with the
        // number. Instance 2 is thus looked for in the study's folder, in a series folder named
        // after the study with .0 added, as the study UID with .2.dcm added.
        files << QDir(folder.path()).filePath(QString("%1/%1.0/%1.%2.dcm").arg(study).arg(i));
    }
    QStringList found;
    // Walks the whole tree, so a file in a wrong place or left over beside the expected ones is
    // found too. With kept 0 the folder must be empty.
    QDirIterator it(folder.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found << it.next();
    }
    // QDirIterator promises no order. The expected list is in counting order, which equals sorted
    // order only up to 9 files: with 10, the name ending in .10.dcm would sort before .2.dcm.
    found.sort();
    QCOMPARE(found, files);
    // Each kept file is told on standard output.
    for (const QString& file : files) {
        QVERIFY2(result.outText().contains(file), qPrintable(result.outText()));
    }
}

// Exit status 1 stands for a connection that fails in TLS, 2 for options, certificate or key files
// that are refused. serverCertificate is a base name: rogue means rogue.key and rogue.pem. An
// empty passphrase means that the environment variable is absent.
void TlsCliTest::failures_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<QString>("serverCertificate");
    QTest::addColumn<QStringList>("peerOptions");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("words");

    const QString ca = m_certificates.path("ca.pem");
    const QStringList trust{"--tls", "--tls-ca", ca};
    const QString noPassphrase;
    QTest::newRow("peer speaks plain TCP")
        << Peer::PlainStoreScp << "server" << QStringList{} << trust << noPassphrase << 1
        << "the peer did not answer in TLS: it may not use TLS on that port";
    // The peer's certificate is a good one, issued by the test CA. It fails because --tls alone
    // names no CA to trust, and the message must tell the user which one is missing.
    QTest::newRow("no CA trusted") << Peer::StoreScp << "server" << QStringList{} << QStringList{"--tls"}
                                   << noPassphrase << 1
                                   << "the peer's certificate is not trusted: subject CN=Orvane Test Server, "
                                      "issuer CN=Orvane Test CA; its "
                                      "CA CN=Orvane Test CA is not among the trusted certificates";
    // Subject and issuer are the same here, so the CA reported as not trusted is the server
    // itself, although the test CA is trusted.
    QTest::newRow("self-signed certificate")
        << Peer::StoreScp << "rogue" << QStringList{} << trust << noPassphrase << 1
        << "the peer's certificate is not trusted: subject CN=Rogue Server, issuer CN=Rogue Server; its CA "
           "CN=Rogue Server is not among the trusted certificates";
    QTest::newRow("expired certificate")
        << Peer::StoreScp << "expired" << QStringList{} << trust << noPassphrase << 1
        << "the peer's certificate CN=Orvane Expired Server has expired (it was valid until 2020-01-02 "
           "00:00:00 "
           "UTC)";
    QTest::newRow("revoked certificate")
        << Peer::StoreScp << "revoked" << QStringList{}
        << trust + QStringList{"--tls-crl", m_certificates.path("ca.crl")} << noPassphrase << 1
        << "the peer's certificate CN=Orvane Revoked Server has been revoked";
    QTest::newRow("certificate for another host")
        << Peer::StoreScp << "otherhost" << QStringList{} << trust << noPassphrase << 1
        << "the peer's certificate is not for the host that was dialled, 127.0.0.1: it names other.example, "
           "10.9.8.7";
    // In TLS 1.3 a client can finish its side of the handshake before the server's refusal reaches
    // it, so this failure may turn up later than those of the other rows. The words must still
    // name the missing certificate and not just a lost connection.
    QTest::newRow("peer requires a client certificate")
        << Peer::StoreScp << "server" << QStringList{"-rc"} << trust << noPassphrase << 1
        << "a client certificate, and none is set";
    // failures() hands a TestPeer the row's own options alone, so this peer gets no certificate,
    // and the server column has no effect. The run has to end by the client's own limit of 2 s,
    // set with --timeout.
    QTest::newRow("silent peer")
        << Peer::TestPeer << "server" << QStringList{"--association", "silent"}
        << QStringList{"--timeout", "2"} + trust << noPassphrase << 1
        << "the TLS handshake with the peer did not end within the network limit of 2 s";
    // Certificate and key belong together here, as the same pair succeeds in overTls with the
    // right passphrase. The passphrase is thus the one thing that is wrong.
    QTest::newRow("wrong passphrase")
        << Peer::StoreScp << "server" << QStringList{}
        << trust + QStringList{"--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                               m_certificates.path("server-encrypted.key")}
        << "not-the-passphrase" << 2
        << QString("The passphrase for the private key %1 is wrong")
               .arg(m_certificates.path("server-encrypted.key"));
    // With neither the variable nor a terminal to ask on, the program must say so and end instead
    // of waiting for input.
    QTest::newRow("no passphrase for an encrypted key")
        << Peer::StoreScp << "server" << QStringList{}
        << trust + QStringList{"--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                               m_certificates.path("server-encrypted.key")}
        << noPassphrase << 2 << "is protected by a passphrase, and no passphrase was given";
    QTest::newRow("key of another certificate")
        << Peer::StoreScp << "server" << QStringList{}
        << trust + QStringList{"--tls-cert", m_certificates.path("client.pem"), "--tls-key",
                               m_certificates.path("server.key")}
        << noPassphrase << 2
        << QString("The private key %1 does not match the certificate %2")
               .arg(m_certificates.path("server.key"), m_certificates.path("client.pem"));
    QTest::newRow("missing certificate")
        << Peer::StoreScp << "server" << QStringList{}
        << trust + QStringList{"--tls-cert", m_certificates.path("none.pem"), "--tls-key",
                               m_certificates.path("server.key")}
        << noPassphrase << 2
        << QString("Cannot read the certificate file %1: No such file or directory")
               .arg(m_certificates.path("none.pem"));
    // A path that exists but is a folder. On Linux a folder can be opened for reading and fails
    // only when read, so this takes another course than the missing file above.
    QTest::newRow("unreadable key")
        << Peer::StoreScp << "server" << QStringList{}
        << trust + QStringList{"--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                               m_certificates.folder()}
        << noPassphrase << 2
        << QString("Cannot read the private key file %1: it is a folder").arg(m_certificates.folder());
    // The file given as certificate is readable and is the very key used beside it, so the message
    // has to be about what the file holds and not about reading it.
    QTest::newRow("no certificate in the certificate file")
        << Peer::StoreScp << "server" << QStringList{}
        << trust + QStringList{"--tls-cert", m_certificates.path("server.key"), "--tls-key",
                               m_certificates.path("server.key")}
        << noPassphrase << 2
        << QString("The file %1 holds no PEM certificate").arg(m_certificates.path("server.key"));
    QTest::newRow("missing trusted certificates")
        << Peer::StoreScp << "server" << QStringList{}
        << QStringList{"--tls", "--tls-ca", m_certificates.path("none.pem")} << noPassphrase << 2
        << QString("Cannot read the trusted certificates %1: No such file or directory")
               .arg(m_certificates.path("none.pem"));
    QTest::newRow("TLS option without --tls")
        << Peer::StoreScp << "server" << QStringList{} << QStringList{"--tls-ca", ca} << noPassphrase << 2
        << "--tls-ca is given without --tls";
    // Trusting a CA is enough for a client but not for a listener, which has to show a certificate
    // of its own.
    QTest::newRow("receive without a certificate")
        << Peer::None << QString() << QStringList{} << QStringList{"--tls", "--tls-ca", ca} << noPassphrase
        << 2 << "Listening with TLS needs a certificate and its private key";
    QTest::newRow("receive with a wrong passphrase")
        << Peer::None << QString() << QStringList{}
        << QStringList{"--tls", "--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                       m_certificates.path("server-encrypted.key")}
        << "not-the-passphrase" << 2
        << QString("The passphrase for the private key %1 is wrong")
               .arg(m_certificates.path("server-encrypted.key"));
    // The certificate and key are in order, so the refusal can only come from the option, which
    // receive does not know.
    QTest::newRow("receive, host check is a client's")
        << Peer::None << QString() << QStringList{}
        << QStringList{"--tls",
                       "--tls-cert",
                       m_certificates.path("server.pem"),
                       "--tls-key",
                       m_certificates.path("server.key"),
                       "--tls-no-host-check"}
        << noPassphrase << 2 << "Unknown option 'tls-no-host-check'";
    QTest::newRow("unknown profile") << Peer::StoreScp << "server" << QStringList{}
                                     << trust + QStringList{"--tls-profile", "tls9"} << noPassphrase << 2
                                     << "invalid TLS profile 'tls9': bcp195-nd, bcp195 or bcp195-ex";
}

// One test for both directions: echo against a peer, or receive with no peer. Either way the
// process has to end by itself with the row's exit status and words.
void TlsCliTest::failures()
{
    QFETCH(Peer, peer);
    QFETCH(QString, serverCertificate);
    QFETCH(QStringList, peerOptions);
    QFETCH(QStringList, options);
    QFETCH(QString, passphrase);
    QFETCH(int, exitCode);
    QFETCH(QString, words);

    std::unique_ptr<StoreScp> storescp;
    std::unique_ptr<TestPeer> testPeer;
    int port = 0;
    if (peer == Peer::None) {
        // Nothing to connect to.
        port = 1;
    } else if (peer == Peer::TestPeer) {
        testPeer = std::make_unique<TestPeer>(peerOptions);
        port = testPeer->port();
    } else {
        const QStringList tls{"+tls", m_certificates.path(serverCertificate + ".key"),
                              m_certificates.path(serverCertificate + ".pem"), "+cf",
                              m_certificates.path("ca.pem")};
        // For the plain peer the TLS options are left out altogether, so its certificate column
        // has no effect. For the others the row's options replace -ic, as in overTls().
        storescp = std::make_unique<StoreScp>(
            "STORESCP", QProcessEnvironment::systemEnvironment(),
            peer == Peer::PlainStoreScp ? QStringList{}
                                        : tls + (peerOptions.isEmpty() ? QStringList{"-ic"} : peerOptions));
        port = storescp->port();
    }
    QVERIFY(port != 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A variable set in the shell that starts the tests would otherwise supply a passphrase to the
    // rows that must have none.
    environment.remove("ORVANE_TLS_PASSPHRASE");
    if (!passphrase.isEmpty()) {
        environment.insert("ORVANE_TLS_PASSPHRASE", passphrase);
    }
    QTemporaryDir folder;
    const QStringList arguments =
        peer == Peer::None
            ? QStringList{"receive", "--port", "0", "--folder", folder.path()} + options
            : QStringList{"echo"} + options + QStringList{QString("PEER@127.0.0.1:%1").arg(port)};
    const Run result = run(arguments, environment);
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.errText()));
    QVERIFY2(result.errText().contains(words), qPrintable(result.errText()));
    // Within the network limit (the silent peer's two seconds), with room for a loaded machine.
    QVERIFY2(result.elapsedMs < 15000, qPrintable(QString::number(result.elapsedMs)));
    // The condition is needed: contains() of an empty string is true, so rows without a passphrase
    // would fail.
    if (!passphrase.isEmpty()) {
        QVERIFY(!result.errText().contains(passphrase));
    }
}

// Each row gives the one warning its run must show. The second has no extra options: there the
// warning comes from the certificate the peer shows.
void TlsCliTest::warningsOncePerJob_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("warning");
    QTest::newRow("nothing verified") << "server" << QStringList{"--tls-no-verify"}
                                      << "W: TLS without verification: the peer's certificate is not checked";
    QTest::newRow("expires within 30 days")
        << "soon" << QStringList{} << "W: The peer's certificate expires within 30 days, on ";
}

// A store of one association per file says a Warning about the peer once, not once per association.
void TlsCliTest::warningsOncePerJob()
{
    QFETCH(QString, certificate);
    QFETCH(QStringList, options);
    QFETCH(QString, warning);
    StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(),
                      {"+tls", m_certificates.path(certificate + ".key"),
                       m_certificates.path(certificate + ".pem"), "-ic"});
    QVERIFY(storescp.port());
    const QString copy = m_dir.filePath("copy.dcm");
    // QFile::copy does not overwrite, and the copy made by the first row is still there when the
    // second runs. On the first row there is nothing to remove, so the result is not checked.
    QFile::remove(copy);
    QVERIFY(QFile::copy(m_file, copy));
    // Two files with --one-at-a-time mean two associations and two handshakes, so a warning given
    // per association would be counted twice.
    const Run result =
        run(QStringList{"store", "--one-at-a-time"} + clientTrust() + options +
                QStringList{QString("STORESCP@127.0.0.1:%1").arg(storescp.port()), m_file, copy},
            QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, qPrintable(result.errText()));
    QCOMPARE(result.errText().count(warning), 1);
    // The first count finds the expected warning, this one shows that it is the only one: no other
    // warning may come along.
    QCOMPARE(result.errText().count("W: "), 1);
}

// marker is text the test peer prints once the job has reached the state the row is about; the
// signal is not sent before it appears. FILE stands for the DICOM file.
void TlsCliTest::stopSignalEnds_data()
{
    QTest::addColumn<QStringList>("peerOptions");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("find, silent after the request")
        << QStringList{"--requests", "silent"} << "request arrived" << QStringList{"find"}
        << "W: Find stopped by the user: 0 responses had arrived";
    // The peer sends one answer and then stalls, so the count in the outcome line must include
    // what arrived before the stop.
    QTest::newRow("find, cancelled after a response")
        << QStringList{"--find-pending", "1", "--find-stall"} << "stalling after" << QStringList{"find"}
        << "W: Find stopped by the user: 1 responses had arrived";
    // The 2 s are the time a stopped store still waits for its answer, not the network limit,
    // which the test sets to 60 s.
    QTest::newRow("store, silent after the request")
        << QStringList{"--requests", "silent"} << "request arrived" << QStringList{"store", "FILE"}
        << "E: Store failed: Stopped: the peer did not answer the C-STORE-RQ within 2 s of the stop";
    // The destination is not the program's own AE title, so no receiver is started and neither a
    // port nor a folder is given.
    QTest::newRow("retrieve by C-MOVE, silent after the request")
        << QStringList{"--requests", "silent"} << "request arrived"
        << QStringList{"retrieve", "--move", "ELSEWHERE", "-k", "StudyInstanceUID=" + study}
        << "W: Retrieve stopped by the user: 0 of 1 requests answered, 0 completed, 0 failed, 0 warning";
}

// SIGTERM stops a job in TLS as it stops one in plain TCP: the outcome line is written and the process ends
// well within 5 s although the peer never answers.
void TlsCliTest::stopSignalEnds()
{
    QFETCH(QStringList, peerOptions);
    QFETCH(QString, marker);
    QFETCH(QStringList, arguments);
    QFETCH(QString, outcome);

    TestPeer peer(QStringList{"--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                              m_certificates.path("server.key")} +
                  peerOptions);
    QVERIFY(peer.port() != 0);
    arguments.replaceInStrings("FILE", m_file);
    // run() waits for the end of the process, but here a signal has to reach it midway, so the
    // process is handled directly.
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // The 60 s of --timeout lie far beyond the 5 s allowed below, so a job that ends in time ended
    // because of the signal. For store the line reads: store, --timeout 60, the trust options, the
    // remote, the file. For find mid(1) is empty and the remote is last.
    process.start(ORVANE_EXECUTABLE, QStringList{arguments.first(), "--timeout", "60"} + clientTrust() +
                                         QStringList{QString("TESTPEER@127.0.0.1:%1").arg(peer.port())} +
                                         arguments.mid(1));
    QVERIFY(process.waitForStarted(10000));
    // Without this wait the signal could hit the process while it is still connecting, which is
    // not the state the row names.
    QVERIFY2(peer.waitForOutput(marker, 20000), qPrintable(peer.output()));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    // On Unix QProcess sends SIGTERM here.
    process.terminate();
    QVERIFY2(process.waitForFinished(20000), "the job did not end after SIGTERM");
    const qint64 elapsed = sinceSignal.elapsed();
    // QProcess reports a process killed by a signal as CrashExit. NormalExit therefore shows that
    // the program caught SIGTERM and came to an orderly end, with status 3 in each row, also for
    // store, whose outcome is an error line.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 3);
    // The wait above allows 20 s, more than this limit, so a job that ends late is reported with
    // its time and not just as one that did not end.
    QVERIFY2(elapsed < 5000, qPrintable(QString("ended %1 ms after SIGTERM").arg(elapsed)));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(outcome), qPrintable(err));
}

void TlsCliTest::moveReceiverAdmits_data()
{
    QTest::addColumn<QString>("remoteAet");
    QTest::addColumn<QString>("peerCertificate");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("words");
    QTest::addColumn<int>("kept");

    const QString done = "I: Retrieve finished: 1 of 1 requests answered, 3 completed, 0 failed, 0 warning";
    // The test peer answers whatever AE title it is called by and moves as TESTPEER: called ARCHIVE, it plays
    // an archive whose instances come from another AE title.
    QTest::newRow("from the archive asked") << "TESTPEER"
                                            << "server" << QStringList{} << 0 << done << 3;
    // The peer calls the receiver as TESTPEER while the archive asked was called ARCHIVE. The
    // refusal must be told as a warning, nothing may be kept, and the retrieve ends with 3.
    QTest::newRow("from another AE title") << "ARCHIVE"
                                           << "server" << QStringList{} << 3
                                           << "W: Rejected the association from 'TESTPEER' at 127.0.0.1: "
                                              "calling AE title not recognised (not on "
                                              "the list of allowed callers)"
                                           << 0;
    // The matching name is given second, which shows that --allow can be repeated and that a later
    // one does not depend on the first.
    QTest::newRow("from another AE title that --allow names")
        << "ARCHIVE"
        << "server" << QStringList{"--allow", "OTHER", "--allow", "TESTPEER"} << 0 << done << 3;
    // The form with a host narrows the entry to that address; the peer's connection does come from
    // 127.0.0.1.
    QTest::newRow("from another AE title and host that --allow names")
        << "ARCHIVE"
        << "server" << QStringList{"--allow", "TESTPEER@127.0.0.1"} << 0 << done << 3;
    // The receiver goes by the retrieve's TLS options: without verification it takes the certificate that
    // it would otherwise refuse.
    QTest::newRow("untrusted peer, verification off")
        << "TESTPEER"
        << "rogue" << QStringList{"--tls-no-verify"} << 0 << done << 3;
}

// The receiver that a move to the own AE title starts accepts only the AE title of the archive asked, and
// those that --allow adds; it listens in TLS as the retrieve's TLS options say.
void TlsCliTest::moveReceiverAdmits()
{
    QFETCH(QString, remoteAet);
    QFETCH(QString, peerCertificate);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, words);
    QFETCH(int, kept);

    // One port serves both sides: the peer is told to send to it as ORVANE, and the retrieve is
    // told to listen on it. If the two differed, the moved instances would not reach the receiver.
    HeldAcceptorPort listenPort;
    QVERIFY(listenPort.port() != 0);
    QTemporaryDir folder;
    TestPeer peer({"--tls-cert", m_certificates.path(peerCertificate + ".pem"), "--tls-key",
                   m_certificates.path(peerCertificate + ".key"), "--tls-ca", m_certificates.path("ca.pem"),
                   "--move-destination", QString("ORVANE=127.0.0.1:%1").arg(listenPort.port()),
                   "--move-count", "3"});
    QVERIFY(peer.port() != 0);
    // The row's options come after the trust options, so --tls-no-verify is given together with
    // --tls-ca and has to prevail over it.
    const QStringList arguments = QStringList{"retrieve",   "-v",
                                              "--tls-cert", m_certificates.path("server.pem"),
                                              "--tls-key",  m_certificates.path("server.key"),
                                              "--move",     "ORVANE",
                                              "--port",     QString::number(listenPort.port()),
                                              "--folder",   folder.path(),
                                              "-k",         "StudyInstanceUID=" + study} +
                                  clientTrust() + options +
                                  QStringList{QString("%1@127.0.0.1:%2").arg(remoteAet).arg(peer.port())};
    const Run result = run(arguments, QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    // The peer's output is joined to the failure message, as the reason for a failed move may be
    // told there.
    const QString told = result.errText() + "\n" + peer.output();
    QVERIFY2(result.exitCode == exitCode, qPrintable(told));
    QVERIFY2(result.errText().contains(words), qPrintable(told));
    // A kept file is told as one line on standard output, so the number of lines must equal the
    // number of files. A single stray line there would fail the row.
    QCOMPARE(result.outLines().size(), kept);
}

// receive takes --tls-require-client-cert of an old script, says in its help that it is ignored, and listens.
void TlsCliTest::oldRequireClientCertificateSwitchIsIgnored()
{
    const Run help = run({"receive", "--help"}, QProcessEnvironment::systemEnvironment());
    // The help text is wrapped to a width, so a line break may fall inside the phrase;
    // simplified() turns each run of white space into one space.
    QVERIFY2(help.outText().simplified().contains("Accepted and ignored"), qPrintable(help.outText()));
    QTemporaryDir folder;
    // A receiver runs until it is stopped, so run() would not fit: the test waits for the line
    // that says it listens, then stops it.
    QProcess receive;
    receive.setStandardInputFile(QProcess::nullDevice());
    receive.start(ORVANE_EXECUTABLE,
                  {"receive", "-v", "--port", "0", "--folder", folder.path(), "--tls", "--tls-cert",
                   m_certificates.path("server.pem"), "--tls-key", m_certificates.path("server.key"),
                   "--tls-ca", m_certificates.path("ca.pem"), "--tls-require-client-cert"});
    QVERIFY(receive.waitForStarted(10000));
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // Ends when the line has come, when the process has ended or after 20 s. waitForReadyRead()
    // watches the current read channel, which is standard output here, so text on standard error
    // may wait up to the full second before it is read. The pieces are collected in err because
    // the line may arrive in parts.
    while (!err.contains("I: Receiving as ") && receive.state() == QProcess::Running &&
           timer.elapsed() < 20000) {
        receive.waitForReadyRead(1000);
        err += receive.readAllStandardError();
    }
    // Takes what was written between the last read and the end of the process, so that a receiver
    // that failed at once still shows its error in the message.
    err += receive.readAllStandardError();
    QVERIFY2(err.contains("I: Receiving as "), err.constData());
    receive.terminate();
    QVERIFY(receive.waitForFinished(20000));
    // For a receiver SIGTERM is the ordinary way to end, so the status is 0, unlike the 3 of a job
    // that is stopped halfway.
    QCOMPARE(receive.exitCode(), 0);
}

void TlsCliTest::interruptAtPassphrasePromptRestoresEcho_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// A signal while the passphrase of an encrypted key is asked for on a terminal, echo off: the terminal
// echoes again, and the signal ends the process.
void TlsCliTest::interruptAtPassphrasePromptRestoresEcho()
{
    QFETCH(int, signal);
    // Declared before the process, and so destroyed after it: the terminal is there for as long as
    // the process may use it.
    PseudoTerminal terminal;
    QVERIFY2(terminal.error().isEmpty(), qPrintable(terminal.error()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With the variable set the program would have its passphrase and would not ask.
    environment.remove("ORVANE_TLS_PASSPHRASE");
    TerminalProcess process(terminal.secondaryPath());
    process.setProcessEnvironment(environment);
    // Nothing listens on the remote's port: the run never gets past the passphrase.
    process.start(ORVANE_EXECUTABLE,
                  QStringList{"echo", "--tls", "--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                              m_certificates.path("server-encrypted.key"), "--tls-ca",
                              m_certificates.path("ca.pem"), "PEER@127.0.0.1:1"});
    QVERIFY(process.waitForStarted(10000));
    // The prompt must be on the screen first; an earlier signal would end the program before it
    // touched the terminal.
    QVERIFY2(terminal.waitForOutput("Passphrase for ", 20000), qPrintable(terminal.output()));
    // If the echo had not been turned off, the last check would pass without anything having been
    // restored.
    QVERIFY2(!terminal.echoes(), "the prompt did not turn the echo off");
    // QProcess itself can send SIGTERM and SIGKILL but not SIGINT, so the signal goes out through
    // the system call.
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), signal), 0);
    QVERIFY2(process.waitForFinished(20000), "the prompt did not end on the signal");
    // CrashExit is what is wanted here: the process must die of the signal, so that a shell sees
    // it as interrupted, and not turn it into an ordinary exit status.
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    // Asked after the process is gone. The terminal's settings do not go with the process, so echo
    // left off would still be off for the user's shell.
    QVERIFY2(terminal.echoes(), "the terminal was left without echo");
}

// Makes a main() with a QCoreApplication, so the tests need no display. The class is declared in a
// .cpp file, which is why the moc output is included at the end.
QTEST_GUILESS_MAIN(TlsCliTest)
#include "test_tls_cli.moc"
