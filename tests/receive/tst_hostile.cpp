// "orvane receive" against hostile and careless callers, one row each: what the caller is answered, what the
// log says, that no temporary file stays, that the receiver's memory stays small, and that a normal storescu
// is served afterwards.

#include "../tls/TlsCertificates.h"
#include "RawAssociation.h"
#include "ReceiveFixtures.h"
#include "ReceiveProcess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <functional>
#include <memory>
#include <vector>

using namespace ReceiveTest;
using RawDicom::explicitElement;
using RawDicom::explicitUid;

namespace {

const QByteArray secondaryCapture = UID_SecondaryCaptureImageStorage;
const QByteArray explicitLittle = UID_LittleEndianExplicitTransferSyntax;
const QByteArray deflated = UID_DeflatedExplicitVRLittleEndianTransferSyntax;
const QByteArray instanceUid = "1.2.826.0.1.5550199.77.1";

// The attributes the receiver files an instance by, in explicit VR little endian.
QByteArray identifyingElements(const QByteArray& sopInstance = instanceUid)
{
    return explicitUid(0x0008, 0x0016, secondaryCapture) + explicitUid(0x0008, 0x0018, sopInstance) +
           explicitElement(0x0008, 0x0060, "CS", "OT") +
           explicitUid(0x0020, 0x000D, "1.2.826.0.1.5550199.77") +
           explicitUid(0x0020, 0x000E, "1.2.826.0.1.5550199.77.0");
}

// Sequences of undefined length nested depth deep, each in an item of the one above.
QByteArray nestedDataSet(int depth)
{
    QByteArray bytes = identifyingElements();
    QByteArray open;
    RawDicom::put16le(open, 0x0040);
    RawDicom::put16le(open, 0xA730);
    open.append("SQ", 2);
    RawDicom::put16le(open, 0);
    RawDicom::put32le(open, 0xFFFFFFFF);
    RawDicom::put16le(open, 0xFFFE);
    RawDicom::put16le(open, 0xE000);
    RawDicom::put32le(open, 0xFFFFFFFF);
    QByteArray close;
    for (const std::uint16_t element : {0xE00D, 0xE0DD}) {
        RawDicom::put16le(close, 0xFFFE);
        RawDicom::put16le(close, element);
        RawDicom::put32le(close, 0);
    }
    for (int i = 0; i < depth; ++i) {
        bytes += open;
    }
    for (int i = 0; i < depth; ++i) {
        bytes += close;
    }
    return bytes;
}

// A deflated data set of about a megabyte that inflates to a gigabyte of pixel data after the attributes the
// receiver reads. The gigabyte of zeros is deflated once per megabyte: after a full flush the compressor
// starts afresh, so each megabyte compresses to the same bytes, which are repeated.
QByteArray deflateBomb()
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const auto deflateSome = [&stream](const QByteArray& input, int flush) {
        QByteArray output(static_cast<int>(deflateBound(&stream, static_cast<uLong>(input.size())) + 64),
                          '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        deflate(&stream, flush);
        output.truncate(output.size() - static_cast<int>(stream.avail_out));
        return output;
    };
    constexpr std::uint32_t megabyte = 1024 * 1024;
    constexpr std::uint32_t megabytes = 1024;
    QByteArray pixelHead;
    RawDicom::put16le(pixelHead, 0x7FE0);
    RawDicom::put16le(pixelHead, 0x0010);
    pixelHead.append("OB", 2);
    RawDicom::put16le(pixelHead, 0);
    RawDicom::put32le(pixelHead, megabyte * megabytes);
    QByteArray bomb = deflateSome(identifyingElements() + pixelHead, Z_FULL_FLUSH);
    const QByteArray zeros(megabyte, '\0');
    const QByteArray first = deflateSome(zeros, Z_FULL_FLUSH);
    const QByteArray second = deflateSome(zeros, Z_FULL_FLUSH);
    bomb += first;
    for (std::uint32_t i = 1; i < megabytes; ++i) {
        bomb += i == 1 ? second : first == second ? first : deflateSome(zeros, Z_FULL_FLUSH);
    }
    bomb += deflateSome(QByteArray(), Z_FINISH);
    deflateEnd(&stream);
    // A deflated data set is padded to an even length, as every value on the wire.
    if (bomb.size() % 2) {
        bomb.append('\0');
    }
    return bomb;
}

// The receiver's peak resident memory in kilobytes, from the kernel's status of the process.
qint64 peakResidentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// What a row saw of the receiver: the answer to its C-STORE (status -1 when the association ended without
// one) and whether the row's own checks held.
struct Seen
{
    RawDicom::Answer answer;
    QString problem; // empty when the row's own checks held
};

using Act = std::function<Seen(int port)>;

// A caller that opens the association and stores one data set as given.
Act storeRaw(QByteArray transferSyntax, std::function<QByteArray()> dataSet,
             QByteArray requestUid = instanceUid, QByteArray requestClass = secondaryCapture)
{
    return [=](int port) {
        RawDicom::Caller caller(port);
        Seen seen;
        if (!caller.associate(secondaryCapture, transferSyntax)) {
            seen.problem = "the association was not accepted";
            return seen;
        }
        if (!caller.sendStore(requestClass, requestUid, dataSet())) {
            seen.problem = "the data set could not be sent";
            return seen;
        }
        seen.answer = caller.readAnswer(30000);
        caller.release();
        return seen;
    };
}

// 200 connections that send their association request a byte at a time; meanwhile a real storescu connects
// and must be served within 2 s of its start.
Seen trickleWhileStoring(int port)
{
    Seen seen;
    const QByteArray request =
        RawDicom::Caller::associateRequest("TRICKLE", "ORVANE", secondaryCapture, explicitLittle);
    std::vector<std::unique_ptr<RawDicom::Caller>> tricklers;
    for (int i = 0; i < 200; ++i) {
        tricklers.push_back(std::make_unique<RawDicom::Caller>(port));
        tricklers.back()->send(request.left(1));
    }
    QTemporaryDir sent;
    if (!writeInstance(Instance(), sent.filePath("a.dcm"))) {
        seen.problem = "cannot write the instance to send";
        return seen;
    }
    QElapsedTimer timer;
    timer.start();
    // One more byte from every trickler just before storescu connects, so that none of them looks idle.
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
        tricklers[i]->send(request.mid(1, 1));
    }
    const ToolRun store = storescu(port, {sent.filePath("a.dcm")}, "REAL", "ORVANE");
    const qint64 elapsed = timer.elapsed();
    if (!store.finished || store.exitCode != 0) {
        seen.problem = "storescu failed: " + store.output;
    } else if (elapsed > 2000) {
        seen.problem = QStringLiteral("storescu took %1 ms beside the trickling callers").arg(elapsed);
    }
    return seen;
}

// A caller whose association is accepted, then sends these bytes and nothing more: the receiver must end the
// connection (what names the bytes in the failure).
Act associateAndSend(QByteArray bytes, QString what)
{
    return [=](int port) {
        Seen seen;
        RawDicom::Caller caller(port);
        if (!caller.associate(secondaryCapture, explicitLittle)) {
            seen.problem = "the association was not accepted";
        } else if (!caller.send(bytes) || !caller.endedWithin(15000)) {
            seen.problem = "the receiver kept the connection after " + what;
        }
        return seen;
    };
}

// The command of a C-STORE-RQ, then a PDU of the data set cut off inside: the head announces more than comes.
QByteArray stopInsidePdu()
{
    return RawDicom::Caller::pdata(RawDicom::storeCommand(secondaryCapture, instanceUid, 1), true, true) +
           RawDicom::Caller::pdata(identifyingElements() + QByteArray(4000, 'x'), false, true).left(300);
}

// A P-DATA-TF whose length says 4 GB.
QByteArray pduOfFourGigabytes()
{
    QByteArray head;
    head.append('\x04').append('\0');
    RawDicom::put32be(head, 0xFFFFFFFF);
    return head + QByteArray(1000, 'x');
}

// An association request whose length says 4 GB.
Seen requestOfFourGigabytes(int port)
{
    Seen seen;
    RawDicom::Caller caller(port);
    QByteArray request =
        RawDicom::Caller::associateRequest("RAW", "ORVANE", secondaryCapture, explicitLittle);
    request[2] = request[3] = request[4] = request[5] = '\xFF';
    caller.send(request);
    if (!caller.endedWithin(15000)) {
        seen.problem = "the receiver kept the connection after an association request of 4 GB";
    }
    return seen;
}

// Certificates for the receiver in TLS, made once for the test.
TlsCertificates* certificates = nullptr;

// The receiver's TLS options: its certificate, and the CA its callers' certificates must come from.
QStringList receiverTls()
{
    return {"--tls",
            "--tls-cert",
            certificates->path("server.pem"),
            "--tls-key",
            certificates->path("server.key"),
            "--tls-ca",
            certificates->path("ca.pem")};
}

// storescu's TLS options: with the client's certificate, or anonymous (+tla) without one.
QStringList callerTls(bool withCertificate)
{
    return (withCertificate
                ? QStringList{"+tls", certificates->path("client.key"), certificates->path("client.pem")}
                : QStringList{"+tla"}) +
           QStringList{"+cf", certificates->path("ca.pem")};
}

// A TLS caller that presents no certificate, to a receiver that requires one.
Seen tlsCallerWithoutCertificate(int port)
{
    Seen seen;
    QTemporaryDir sent;
    if (!writeInstance(Instance(), sent.filePath("a.dcm"))) {
        seen.problem = "cannot write the instance to send";
        return seen;
    }
    const ToolRun store = storescu(port, {sent.filePath("a.dcm")}, "ANONYMOUS", "ORVANE", callerTls(false));
    if (!store.finished || store.exitCode == 0) {
        seen.problem = "storescu without a certificate was not refused: " + store.output;
    }
    return seen;
}

} // namespace

Q_DECLARE_METATYPE(Act)

class HostileCallerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        certificates = new TlsCertificates;
        QVERIFY2(certificates->error().isEmpty(), qPrintable(certificates->error()));
    }
    void cleanupTestCase() { delete certificates; }
    void hostileCaller_data();
    void hostileCaller();
};

void HostileCallerTest::hostileCaller_data()
{
    QTest::addColumn<Act>("act");
    // The status the caller is answered: -1 for none (the association ends), -2 when the row checks it
    // itself.
    QTest::addColumn<int>("status");
    // What the Error Comment and the receiver's log must say (regular expressions; empty: anything).
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("log");
    // Files kept in the folder afterwards.
    QTest::addColumn<int>("kept");
    // The receiver in TLS, and then the normal caller too.
    QTest::addColumn<bool>("tls");

    QTest::newRow("nested 10,000 deep") << storeRaw(explicitLittle, [] { return nestedDataSet(10000); })
                                        << 0xC000 << "nested 10000 levels deep"
                                        << "nests sequences 10000 levels deep" << 0 << false;
    QTest::newRow("deflate bomb") << storeRaw(deflated, deflateBomb) << 0x0000 << ""
                                  << "" << 1 << false;
    QTest::newRow("200 trickling callers") << Act(trickleWhileStoring) << -2 << ""
                                           << "Dropped the connection" << 1 << false;
    QTest::newRow("stops inside a PDU")
        << associateAndSend(stopInsidePdu(), "a PDU cut off inside") << -2 << ""
        << "failed|aborted" << 0 << false;
    QTest::newRow("PDU of 4 GB") << associateAndSend(pduOfFourGigabytes(), "a PDU of 4 GB") << -2 << ""
                                 << "" << 0 << false;
    QTest::newRow("association request of 4 GB") << Act(requestOfFourGigabytes) << -2 << ""
                                                 << "" << 0 << false;
    QTest::newRow("data set ends inside an element")
        << storeRaw(explicitLittle,
                    [] {
                        return identifyingElements() +
                               explicitElement(0x0010, 0x0010, "PN", "Doe^Jane^Who").left(12);
                    })
        << 0xC000 << ""
        << "ends inside" << 0 << false;
    QTest::newRow("UIDs disagree") << storeRaw(
                                          explicitLittle, [] { return identifyingElements(); }, "1.2.3")
                                   << 0xA900 << "SOP Instance UID"
                                   << "1\\.2\\.3.*" + QRegularExpression::escape(instanceUid) << 0 << false;
    QTest::newRow("request's SOP class not its context's")
        << storeRaw(
               explicitLittle, [] { return identifyingElements(); }, instanceUid, UID_CTImageStorage)
        << 0xA900 << "presentation context"
        << "is not the SOP class" << 0 << false;
    QTest::newRow("TLS caller without a certificate")
        << Act(tlsCallerWithoutCertificate) << -2 << ""
        << "presented no certificate, and one is required" << 0 << true;
}

void HostileCallerTest::hostileCaller()
{
    QFETCH(Act, act);
    QFETCH(int, status);
    QFETCH(QString, comment);
    QFETCH(QString, log);
    QFETCH(int, kept);
    QFETCH(bool, tls);

    QTemporaryDir folder;
    ReceiveProcess receive(
        QStringList{"--port", "0", "--folder", folder.path(), "--layout", "flat", "--timeout", "3"} +
        (tls ? receiverTls() : QStringList()));
    const int port = receive.waitForPort();
    QVERIFY2(port > 0, qPrintable(receive.errorOutput()));

    const Seen seen = act(port);
    QVERIFY2(seen.problem.isEmpty(), qPrintable(seen.problem + "\n" + receive.errorOutput()));
    if (status != -2) {
        QVERIFY2(seen.answer.status == status, qPrintable(QStringLiteral("answered %1, expected %2\n%3")
                                                              .arg(seen.answer.status, 0, 16)
                                                              .arg(status, 0, 16)
                                                              .arg(receive.errorOutput())));
    }
    if (!comment.isEmpty()) {
        QVERIFY2(seen.answer.errorComment.contains(QRegularExpression(comment)),
                 qPrintable(seen.answer.errorComment));
        QVERIFY2(seen.answer.errorComment.size() <= 64, qPrintable(seen.answer.errorComment));
        QVERIFY2(!seen.answer.errorComment.contains(folder.path()), qPrintable(seen.answer.errorComment));
    }
    if (!log.isEmpty()) {
        QVERIFY2(
            QTest::qWaitFor([&] { return receive.errorOutput().contains(QRegularExpression(log)); }, 15000),
            qPrintable(receive.errorOutput()));
    }

    // Afterwards a normal caller is served, and only what was kept is there: no temporary file.
    QTemporaryDir sent;
    Instance normal;
    normal.sop = "1.2.826.0.1.5550199.77.2";
    QVERIFY(writeInstance(normal, sent.filePath("normal.dcm")));
    const ToolRun store = storescu(port, {sent.filePath("normal.dcm")}, "NORMAL", "ORVANE",
                                   tls ? callerTls(true) : QStringList());
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receive.errorOutput()));
    QVERIFY(receive.waitForLines(kept + 1).size() == kept + 1);
    const qint64 peakKb = peakResidentKb(receive.pid());
    QVERIFY2(peakKb > 0 && peakKb < 100 * 1024,
             qPrintable(QStringLiteral("peak resident memory %1 kB").arg(peakKb)));
    QCOMPARE(receive.stopWith(SIGTERM), 0);
    const QStringList files = filesBelow(folder.path());
    QCOMPARE(files.size(), kept + 1);
    for (const QString& file : files) {
        QVERIFY2(!file.startsWith(Quillon::Dicom::incomingFolderName), qPrintable(file));
    }
}

QTEST_GUILESS_MAIN(HostileCallerTest)
#include "tst_hostile.moc"
