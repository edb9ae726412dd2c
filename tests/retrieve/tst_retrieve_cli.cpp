// "orvane retrieve" as a user runs it: the built executable against dcmqrscp, by C-GET and by C-MOVE to its
// own receiver, with its standard output, its log and its exit status; SIGINT during a C-GET from the test
// peer that ignores the cancel.

#include "ProcessRun.h"
#include "RetrieveFixtures.h"
#include "TestPeer.h"

#include <QtTest>

#include <signal.h>

#ifndef ORVANE_EXECUTABLE
#error "ORVANE_EXECUTABLE must name the orvane executable"
#endif

using namespace ReceiveTest;
using namespace RetrieveTest;

namespace {

// Every Archive in these tests serves all five files, so the study UID a run asks for decides what
// it meets: three instances that all arrive, or a pair of which one fails.
const QString study = "1.2.826.0.1.5550199.22.1";
const QString mixedStudy = "1.2.826.0.1.5550199.22.2";

// A run of the executable, bounded by the deadline.
ProcessRun orvane(const QStringList& arguments)
{
    QProcess process;
    return runProcess(process, ORVANE_EXECUTABLE, arguments, deadlineMs);
}

} // namespace

class RetrieveCliTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void getWritesOneLinePerFile();
    void moveToItsOwnReceiver();
    void failedSubOperationsExitWithThree();
    void interruptBoundsAGetWhosePeerIgnoresCancel_data();
    void interruptBoundsAGetWhosePeerIgnoresCancel();
    void wrongUse_data();
    void wrongUse();

private:
    QString remote(int port) const { return QString("QRSCP@127.0.0.1:%1").arg(port); }

    QTemporaryDir m_sources;
    // The order matters: indices 0 to 2 are instances 1 to 3 of the first study, which
    // getWritesOneLinePerFile relies on, followed by the two files of the mixed study.
    QStringList m_files;
};

void RetrieveCliTest::initTestCase()
{
    for (int i = 1; i <= 3; ++i) {
        m_files << m_sources.filePath(QString("%1.dcm").arg(i));
        // Instance 2, for example, gets the series UID study.1 and the SOP Instance UID study.1.2.
        // The expected paths in the tests are built from the same pattern.
        QVERIFY(writeArchived(m_files.back(), study.toStdString(), study.toStdString() + ".1",
                              QString("%1.1.%2").arg(study).arg(i).toStdString()));
    }
    m_files << m_sources.filePath("raw.dcm");
    // The raw data instance, .1.1, is the one whose sub-operation fails. The instance after it,
    // .1.2, keeps writeArchived's default SOP class and arrives, so one retrieve has both
    // outcomes.
    QVERIFY(writeArchived(m_files.back(), mixedStudy.toStdString(), mixedStudy.toStdString() + ".1",
                          mixedStudy.toStdString() + ".1.1", UID_RawDataStorage));
    m_files << m_sources.filePath("sc.dcm");
    QVERIFY(writeArchived(m_files.back(), mixedStudy.toStdString(), mixedStudy.toStdString() + ".1",
                          mixedStudy.toStdString() + ".1.2"));
}

void RetrieveCliTest::getWritesOneLinePerFile()
{
    // A C-GET brings the instances back over its own association, so the archive is given no move
    // destination.
    Archive archive(m_files, {});
    QVERIFY2(archive.port() > 0, qPrintable(archive.failure()));
    QTemporaryDir folder;
    const ProcessRun run = orvane({"retrieve", "-v", remote(archive.port()), "--level", "study", "-k",
                                   "StudyInstanceUID=" + study, "--get", "--folder", folder.path()});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errText()));
    // Exactly three lines: standard output carries nothing but the paths of the files, while the
    // log is looked for in the error text.
    QCOMPARE(run.outLines().size(), 3);
    for (int i = 1; i <= 3; ++i) {
        // The arg() with two strings fills %1 and %2 and leaves %3 to arg(i). For i = 2 the path
        // is <folder>/<study>/<study>.1/<study>.1.2.dcm.
        const QString kept =
            QString("%1/%2/%2.1/%2.1.%3.dcm").arg(QDir(folder.path()).absolutePath(), study).arg(i);
        QVERIFY2(run.outLines().contains(kept), qPrintable(run.outLines().join('\n')));
        QCOMPARE(dataSetBytes(kept), dataSetBytes(m_files[i - 1]));
    }
    QVERIFY2(run.errText().contains("Retrieve finished: 1 of 1 requests answered, 3 completed"),
             qPrintable(run.errText()));
}

// A move to its own AE title: it receives on --port into --folder while the move lasts.
void RetrieveCliTest::moveToItsOwnReceiver()
{
    // The archive's configuration and the command line both need the port before the receiver
    // exists. Holding it keeps the archive from being given the same one; the optional lets the
    // test choose when to let go.
    std::optional<ClosedLoopbackPort> held(std::in_place);
    const int port = held->port();
    QVERIFY(port > 0);
    Archive archive(m_files, {{"MINE", port}});
    QVERIFY2(archive.port() > 0, qPrintable(archive.failure()));
    QTemporaryDir folder;
    // The executable has to listen on this port itself, so it must be free before the run starts.
    held.reset();
    const ProcessRun run =
        orvane({"retrieve", remote(archive.port()), "--aet", "MINE", "--level", "series", "-k",
                "StudyInstanceUID=" + study, "-k", "SeriesInstanceUID=" + study + ".1", "--move", "MINE",
                "--port", QString::number(port), "--folder", folder.path()});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errText()));
    QCOMPARE(run.outLines().size(), 3);
    for (const QString& line : run.outLines()) {
        QVERIFY2(line.startsWith(QDir(folder.path()).absolutePath() + "/" + study + "/" + study + ".1/"),
                 qPrintable(line));
        QVERIFY(QFile::exists(line));
    }
}

void RetrieveCliTest::failedSubOperationsExitWithThree()
{
    Archive archive(m_files, {});
    QVERIFY2(archive.port() > 0, qPrintable(archive.failure()));
    QTemporaryDir folder;
    const ProcessRun run = orvane({"retrieve", remote(archive.port()), "-k", "StudyInstanceUID=" + mixedStudy,
                                   "--get", "--folder", folder.path()});
    // One failed sub-operation is enough for status 3, even though the other instance was stored
    // and its path printed.
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(run.outLines().size(), 1);
    QVERIFY2(run.errText().contains("Failed SOP Instance UID List: " + mixedStudy + ".1.1"),
             qPrintable(run.errText()));
}

void RetrieveCliTest::interruptBoundsAGetWhosePeerIgnoresCancel_data()
{
    // Each row pairs extra peer arguments with the peer's output that shows the state to
    // interrupt, so the signal lands at a known point and not after a guessed delay.
    QTest::addColumn<QStringList>("peerArguments");
    QTest::addColumn<QString>("interruptAt");
    QTest::newRow("keeps sending") << QStringList{} << "sent C-STORE-RQ";
    QTest::newRow("stalls in a data set")
        << QStringList{"--sub-operation-stalls", "20"} << "stalling inside the C-STORE data set";
}

// SIGINT while the C-GET's peer sends on whatever it is told, or hangs in the middle of a data set: the
// process ends as an interrupted run does, well before the hard stop, with nothing half-written in the
// folder and every file it named whole.
void RetrieveCliTest::interruptBoundsAGetWhosePeerIgnoresCancel()
{
    QFETCH(QStringList, peerArguments);
    QFETCH(QString, interruptAt);
    // The count is this high so that the peer still has instances to send when the signal comes.
    TestPeer peer(QStringList{"--get-count", "100000", "--get-ignore-cancel"} + peerArguments, 120);
    QVERIFY(peer.port() > 0);
    QTemporaryDir folder;
    QProcess process;
    // Started directly and not through orvane(), which returns only when the run is over; here the
    // test has to act while the process runs.
    process.start(ORVANE_EXECUTABLE, {"retrieve", QString("TESTPEER@127.0.0.1:%1").arg(peer.port()), "-k",
                                      "StudyInstanceUID=" + study, "--get", "--folder", folder.path()});
    QVERIFY(peer.waitForOutput(interruptAt, deadlineMs));
    QElapsedTimer sinceInterrupt;
    sinceInterrupt.start();
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    // The peer's output is read meanwhile, so that it never waits to write it.
    while (!process.waitForFinished(50) && sinceInterrupt.elapsed() < deadlineMs) {
        peer.output();
    }
    // The loop ends either because the process finished or because the deadline passed; the state
    // check below tells the two apart.
    const qint64 endedAfter = sinceInterrupt.elapsed();
    qInfo("the process ended %lld ms after SIGINT", endedAfter);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // A process that SIGINT had simply killed would report CrashExit, so NormalExit shows that the
    // signal was handled.
    QVERIFY2(process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit,
             qPrintable(errors));
    QCOMPARE(process.exitCode(), 3);
    QVERIFY2(errors.contains("Retrieve stopped by the user"), qPrintable(errors));
    QVERIFY2(!errors.contains("did not end within"), qPrintable(errors));
    QVERIFY2(endedAfter < 3000, qPrintable(QString::number(endedAfter)));

    const QStringList named =
        QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Without a named file the loop below would pass without having checked anything.
    QVERIFY(!named.isEmpty());
    // A partial file left behind would make the folder hold more files than were named.
    QCOMPARE(filesBelow(folder.path()).size(), named.size());
    for (const QString& path : named) {
        DcmFileFormat format;
        OFString sop;
        QVERIFY2(format.loadFile(path.toUtf8().constData()).good() &&
                     format.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sop).good(),
                 qPrintable(path));
        // completeBaseName() cuts only the last suffix. The UID itself contains dots, and
        // baseName() would stop at the first: 1.2.3.dcm would give 1 and not 1.2.3.
        QCOMPARE(QFileInfo(path).completeBaseName(), QString(sop.c_str()));
    }
}

void RetrieveCliTest::wrongUse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("complaint");
    // No archive is started for these rows: the arguments have to be turned down before a
    // connection matters.
    const QString peer = "QRSCP@127.0.0.1:104";
    QTest::newRow("neither move nor get")
        << QStringList{peer, "-k", "StudyInstanceUID=1"} << "--move DEST_AET or --get";
    QTest::newRow("both") << QStringList{peer,     "-k", "StudyInstanceUID=1", "--get",
                                         "--move", "X",  "--folder",           "f"}
                          << "--move DEST_AET or --get";
    QTest::newRow("no key") << QStringList{peer, "--get", "--folder", "f"} << "no -k KEY=VALUE";
    QTest::newRow("key without value")
        << QStringList{peer, "-k", "StudyInstanceUID", "--get", "--folder", "f"} << "has no value";
    QTest::newRow("level") << QStringList{peer,          "--level", "worklist", "-k",
                                          "PatientID=1", "--get",   "--folder", "f"}
                           << "invalid level 'worklist'";
    QTest::newRow("get without folder")
        << QStringList{peer, "-k", "StudyInstanceUID=1", "--get"} << "--folder";
    // No --aet is given, so this row also relies on ORVANE being the default own title; the next
    // row names another title and has its --port refused.
    QTest::newRow("own move without port")
        << QStringList{peer, "-k", "StudyInstanceUID=1", "--move", "ORVANE", "--folder", "f"} << "--port";
    QTest::newRow("port for another destination")
        << QStringList{peer, "-k", "StudyInstanceUID=1", "--move", "OTHER", "--port", "11112"}
        << "are for a move to the own AE title";
}

void RetrieveCliTest::wrongUse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, complaint);
    const ProcessRun run = orvane(QStringList{"retrieve"} + arguments);
    // Status 2 keeps wrong use apart from the 3 of a retrieve that ran but failed in part or was
    // interrupted.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errText().contains(complaint), qPrintable(run.errText()));
    QVERIFY(run.outLines().isEmpty());
}

QTEST_GUILESS_MAIN(RetrieveCliTest)

#include "tst_retrieve_cli.moc"
