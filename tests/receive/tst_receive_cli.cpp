// "orvane receive" as a user runs it: the built executable in a process of its own, without a display, sent
// to by storescu, stopped by a signal.

#include "LoopbackPort.h"
#include "RawAssociation.h"
#include "ReceiveFixtures.h"
#include "ReceiveProcess.h"

#include "cli/JobRun.h"
#include "cli/Subcommand.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace ReceiveTest;

class ReceiveCliTest : public QObject
{
    Q_OBJECT

private slots:
    void printsOnePathPerInstance_data();
    void printsOnePathPerInstance();
    void relativeFolderGivesAbsolutePaths();
    void signalLetsTransferInFlightEnd();
    void killedInTheMiddleLeavesNothingAtNextStart();
    void secondSignalEndsAtOnce();
    void portInUse();
    void folderCannotBeMade();
    void wrongUse_data();
    void wrongUse();
};

void ReceiveCliTest::printsOnePathPerInstance_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// One line on standard output per instance, the path of its file, also for a duplicate; a signal stops the
// receiver and the process ends with 0.
void ReceiveCliTest::printsOnePathPerInstance()
{
    QFETCH(int, signal);
    QTemporaryDir sent;
    QTemporaryDir folder;
    Instance first;
    Instance second;
    second.sop = "1.2.826.0.1.5550199.9.1.1.2";
    QVERIFY(writeInstance(first, sent.filePath("a.dcm")));
    QVERIFY(writeInstance(second, sent.filePath("b.dcm")));

    ReceiveProcess receive(
        {"--port", "0", "--folder", folder.path(), "--layout", "flat", "--aet", "STORE_HERE"});
    const int port = receive.waitForPort();
    QVERIFY2(port > 0, qPrintable(receive.errorOutput()));
    const ToolRun store =
        storescu(port, {sent.filePath("a.dcm"), sent.filePath("b.dcm"), sent.filePath("a.dcm")}, "SENDER",
                 "STORE_HERE");
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receive.errorOutput()));
    const QString firstPath = folder.filePath(QString::fromStdString(first.sop) + ".dcm");
    const QString secondPath = folder.filePath(QString::fromStdString(second.sop) + ".dcm");
    QCOMPARE(receive.waitForLines(3), (QStringList{firstPath, secondPath, firstPath}));
    QCOMPARE(receive.stopWith(signal), 0);
    QVERIFY(receive.errorOutput().contains("I: Receiver stopped after 3 instances"));
    QCOMPARE(filesBelow(folder.path()),
             (QStringList{QFileInfo(firstPath).fileName(), QFileInfo(secondPath).fileName()}));
}

// A folder given relative to the working directory: the paths written name the files absolutely.
void ReceiveCliTest::relativeFolderGivesAbsolutePaths()
{
    QTemporaryDir sent;
    QTemporaryDir top;
    QVERIFY(writeInstance(Instance(), sent.filePath("a.dcm")));
    ReceiveProcess receive({"--port", "0", "--folder", "in", "--layout", "flat"}, top.path());
    const int port = receive.waitForPort();
    QVERIFY2(port > 0, qPrintable(receive.errorOutput()));
    const ToolRun store = storescu(port, {sent.filePath("a.dcm")});
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receive.errorOutput()));
    QCOMPARE(receive.waitForLines(1),
             QStringList{QDir(top.path()).filePath("in/" + QString::fromStdString(Instance().sop) + ".dcm")});
    QCOMPARE(receive.stopWith(SIGTERM), 0);
}

// SIGTERM while a data set arrives: the port closes at once, the data set is received to its end, kept and
// answered with success, and the process then ends with 0.
void ReceiveCliTest::signalLetsTransferInFlightEnd()
{
    QTemporaryDir folder;
    std::unique_ptr<DcmDataset> dataset = bigDataset(Instance(), 4 * 1024 * 1024);
    ReceiveProcess receive({"--port", "0", "--folder", folder.path(), "--layout", "flat"});
    const int port = receive.waitForPort();
    QVERIFY2(port > 0, qPrintable(receive.errorOutput()));
    HeldSender held;
    SentStore sent;
    {
        std::thread sender([&] { sent = sendDataset(port, *dataset, "SENDER", "ORVANE", held.callback()); });
        const JoinReleased join{sender, held};
        QVERIFY(held.waitHeld());
        receive.signal(SIGTERM);
        // The port closes at once.
        QVERIFY(QTest::qWaitFor([&] { return !processListensOn(receive.pid(), port); }, deadlineMs));
        // Held longer than other jobs may take after a signal, the transfer still keeps the process.
        QVERIFY(!receive.endsWithin(Quillon::Cli::defaultStopLimitMs + 1000));
    }
    QVERIFY2(sent.answered && sent.status == 0, qPrintable(sent.error + receive.errorOutput()));
    QCOMPARE(receive.waitForExit(), 0);
    QCOMPARE(filesBelow(folder.path()), QStringList{QString::fromStdString(Instance().sop) + ".dcm"});
    QCOMPARE(receive.output(), folder.filePath(QString::fromStdString(Instance().sop) + ".dcm") + "\n");
}

// A receiver killed while a data set arrives leaves its temporary file in the hidden folder, and nothing in
// the layout; the next start removes it.
// A second signal while a data set still arrives (the first lets it end within the network limit) ends the
// process at once: the data set's temporary file is removed and the log says it was not kept.
void ReceiveCliTest::secondSignalEndsAtOnce()
{
    QTemporaryDir folder;
    ReceiveProcess receive({"--port", "0", "--folder", folder.path(), "--layout", "flat", "--timeout", "60"});
    const int port = receive.waitForPort();
    QVERIFY2(port > 0, qPrintable(receive.errorOutput()));
    RawDicom::Caller caller(port);
    QVERIFY(caller.associate(UID_SecondaryCaptureImageStorage, UID_LittleEndianExplicitTransferSyntax));
    const QByteArray sop = "1.2.826.0.1.5550199.9.5";
    QVERIFY(caller.send(RawDicom::Caller::pdata(
        RawDicom::storeCommand(UID_SecondaryCaptureImageStorage, sop, 1), true, true)));
    QVERIFY(caller.send(RawDicom::Caller::pdata(RawDicom::explicitUid(0x0008, 0x0018, sop), false, false)));
    const QString incoming = folder.filePath(Quillon::Dicom::incomingFolderName);
    QVERIFY(QTest::qWaitFor([&] { return !QDir(incoming).entryList(QDir::Files).isEmpty(); }, deadlineMs));

    receive.signal(SIGINT);
    QVERIFY(!receive.endsWithin(1000));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(receive.stopWith(SIGINT), int(Quillon::Cli::PartlyDone));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    const QString log = receive.errorOutput();
    QVERIFY2(log.contains("A second signal: ending at once"), qPrintable(log));
    QVERIFY2(log.contains("1 instances still arriving were not kept"), qPrintable(log));
    QCOMPARE(filesBelow(folder.path()), QStringList());
}

void ReceiveCliTest::killedInTheMiddleLeavesNothingAtNextStart()
{
    QTemporaryDir folder;
    std::unique_ptr<DcmDataset> dataset = bigDataset(Instance(), 8 * 1024 * 1024);
    const auto temporaryFiles = [&] {
        return filesBelow(folder.path()).filter(QString(Quillon::Dicom::incomingFolderName) + "/");
    };
    {
        ReceiveProcess receive({"--port", "0", "--folder", folder.path(), "--layout", "flat"});
        const int port = receive.waitForPort();
        QVERIFY2(port > 0, qPrintable(receive.errorOutput()));
        HeldSender held;
        SentStore sent;
        std::thread sender([&] { sent = sendDataset(port, *dataset, "SENDER", "ORVANE", held.callback()); });
        const JoinReleased join{sender, held};
        QVERIFY(held.waitHeld());
        QVERIFY(QTest::qWaitFor([&] { return temporaryFiles().size() == 1; }, deadlineMs));
        receive.killNow();
    }
    QCOMPARE(filesBelow(folder.path()), temporaryFiles());
    QCOMPARE(temporaryFiles().size(), 1);

    ReceiveProcess again({"--port", "0", "--folder", folder.path()});
    QVERIFY2(again.waitForPort() > 0, qPrintable(again.errorOutput()));
    QCOMPARE(filesBelow(folder.path()), QStringList());
    QCOMPARE(again.stopWith(SIGTERM), 0);
}

// A port that another socket listens on ends the command with 1 and the reason.
void ReceiveCliTest::portInUse()
{
    QTemporaryDir folder;
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    ReceiveProcess receive({"--port", QString::number(taken.serverPort()), "--folder", folder.path()});
    QCOMPARE(receive.waitForExit(), 1);
    const QString error = receive.errorOutput();
    QVERIFY2(error.contains(QString("E: Cannot listen on port %1").arg(taken.serverPort())),
             qPrintable(error));
    QVERIFY2(error.contains("Address already in use"), qPrintable(error));
    QVERIFY(receive.output().isEmpty());
}

// A folder that cannot be made (below a regular file) ends the command with 1 and the reason.
void ReceiveCliTest::folderCannotBeMade()
{
    QTemporaryDir top;
    QFile file(top.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    ReceiveProcess receive({"--port", "0", "--folder", top.filePath("file/received")});
    QCOMPARE(receive.waitForExit(), 1);
    const QString error = receive.errorOutput();
    QVERIFY2(error.contains("E: Cannot create the folder '" + top.filePath("file/received") +
                            "': Not a directory"),
             qPrintable(error));
}

void ReceiveCliTest::wrongUse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("words");
    QTest::newRow("no port") << QStringList{"--folder", "x"} << "the --port to listen on is missing";
    QTest::newRow("no folder") << QStringList{"--port", "11112"}
                               << "the --folder to keep the received files in";
    QTest::newRow("port out of range")
        << QStringList{"--port", "70000", "--folder", "x"} << "invalid port '70000'";
    QTest::newRow("unknown layout") << QStringList{"--port", "1", "--folder", "x", "--layout", "tree"}
                                    << "invalid layout 'tree'";
    QTest::newRow("allowed caller without a host")
        << QStringList{"--port", "1", "--folder", "x", "--allow", "SCU@"} << "names no host";
    QTest::newRow("no associations") << QStringList{"--port", "1", "--folder", "x", "--max-associations", "0"}
                                     << "invalid most associations '0'";
    QTest::newRow("an argument") << QStringList{"--port", "1", "--folder", "x", "extra"}
                                 << "takes no arguments";
}

// A wrong command line ends with 2 and says what is wrong; nothing listens.
void ReceiveCliTest::wrongUse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, words);
    ReceiveProcess receive(arguments);
    QCOMPARE(receive.waitForExit(), 2);
    QVERIFY2(receive.errorOutput().contains(words), qPrintable(receive.errorOutput()));
}

QTEST_GUILESS_MAIN(ReceiveCliTest)
#include "tst_receive_cli.moc"
