// The receiver against real senders on the loopback: DCMTK's echoscu and storescu, Orvane's own Store job and
// the test peer; the layouts, duplicates, callers it turns away, and what a stop or a failing disk leaves.

#include "ReceiveFixtures.h"
#include "StoreTestData.h"

#include "dicom/Network.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Quillon;
using namespace ReceiveTest;

class ReceiverTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void answersEcho();
    void keepsWhatStorescuSends_data();
    void keepsWhatStorescuSends();
    void flatLayout();
    void keepsNothingTwice();
};

void ReceiverTest::initTestCase()
{
    Dicom::setNetworkTimeout(std::chrono::seconds(10));
}

void ReceiverTest::answersEcho()
{
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path()));
    QVERIFY(receiver.port() > 0);
    const ToolRun echo = runTool(
        "echoscu", {"-aet", "SENDER", "-aec", "ORVANE", "127.0.0.1", QString::number(receiver.port())});
    QVERIFY2(echo.finished && echo.exitCode == 0, qPrintable(echo.output));
    QVERIFY(receiver.waitForMessage("Answered a C-ECHO from 'SENDER'"));
    // Nothing but the empty hidden folder for incoming files.
    QCOMPARE(filesBelow(folder.path()), QStringList());
    QVERIFY(QDir(folder.filePath(Dicom::incomingFolderName)).exists());
}

void ReceiverTest::keepsWhatStorescuSends_data()
{
    QTest::addColumn<int>("source");
    // What makes storescu propose the file's own transfer syntax first.
    QTest::addColumn<QString>("proposal");
    QTest::newRow("uncompressed") << int(StoreTest::Source::Mono8) << "-xe";
    QTest::newRow("jpeg") << int(StoreTest::Source::Jpeg) << "-xy";
    QTest::newRow("jpeg 2000") << int(StoreTest::Source::Jpeg2000) << "-xv";
    QTest::newRow("rle") << int(StoreTest::Source::Rle) << "-xr";
}

// Each data set arrives byte for byte as it was sent, in the transfer syntax it was sent in, at
// FOLDER/<study>/<series>/<sop>.dcm.
void ReceiverTest::keepsWhatStorescuSends()
{
    QFETCH(int, source);
    QFETCH(QString, proposal);
    QTemporaryDir sent;
    QTemporaryDir folder;
    std::unique_ptr<DcmDataset> dataset = StoreTest::makeSource(StoreTest::Source(source));
    dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.5550199.9.2");
    dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.5550199.9.2.1");
    const QString file = sent.filePath("image.dcm");
    // Sequences with explicit lengths, as storescu sends them: what it sends is then the file's data set.
    DcmFileFormat format(dataset.get());
    QVERIFY(format.saveFile(file.toUtf8().constData(), dataset->getCurrentXfer(), EET_ExplicitLength).good());
    const QString study = QString::fromStdString(StoreTest::stringOf(*dataset, DCM_StudyInstanceUID));
    const QString series = QString::fromStdString(StoreTest::stringOf(*dataset, DCM_SeriesInstanceUID));
    const QString sop = QString::fromStdString(StoreTest::stringOf(*dataset, DCM_SOPInstanceUID));
    QVERIFY(!study.isEmpty() && !series.isEmpty() && !sop.isEmpty());

    RunningReceiver receiver(settingsFor(folder.path()));
    QVERIFY(receiver.port() > 0);
    const ToolRun store = storescu(receiver.port(), {file}, "SENDER", "ORVANE", {proposal});
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    QVERIFY(receiver.waitForInstances(1));

    const QString expected = folder.filePath(study + "/" + series + "/" + sop + ".dcm");
    QCOMPARE(filesBelow(folder.path()), QStringList{QDir(folder.path()).relativeFilePath(expected)});
    QCOMPARE(dataSetBytes(expected), dataSetBytes(file));
    QCOMPARE(transferSyntaxOf(expected), transferSyntaxOf(file));

    const ReceivedInstance instance = receiver.instances().front();
    QCOMPARE(instance.path, expected);
    QCOMPARE(instance.callingAet, QString("SENDER"));
    QCOMPARE(instance.sopInstanceUid, sop);
    QCOMPARE(instance.transferSyntaxUid, transferSyntaxOf(file));
    QCOMPARE(instance.size, QFileInfo(expected).size());
    QVERIFY(!instance.duplicate);
}

void ReceiverTest::flatLayout()
{
    QTemporaryDir sent;
    QTemporaryDir folder;
    QStringList files;
    for (int i = 1; i <= 3; ++i) {
        Instance instance;
        instance.series = "1.2.3." + std::to_string(i);
        instance.sop = "1.2.3.4." + std::to_string(i);
        files << sent.filePath(QString("f%1.dcm").arg(i));
        QVERIFY(writeInstance(instance, files.back()));
    }
    RunningReceiver receiver(settingsFor(folder.path(), ReceiveLayout::Flat));
    const ToolRun store = storescu(receiver.port(), files);
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    QVERIFY(receiver.waitForInstances(3));
    QCOMPARE(filesBelow(folder.path()), (QStringList{"1.2.3.4.1.dcm", "1.2.3.4.2.dcm", "1.2.3.4.3.dcm"}));
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(dataSetBytes(folder.filePath(QString("1.2.3.4.%1.dcm").arg(i))), dataSetBytes(files[i - 1]));
    }
}

// The same instance again is answered with success and kept once; another data set under the same SOP
// Instance UID is kept beside it as -2, -3.
void ReceiverTest::keepsNothingTwice()
{
    QTemporaryDir sent;
    QTemporaryDir folder;
    Instance first;
    Instance second = first;
    second.comment = "another data set";
    Instance third = first;
    third.comment = "a third data set";
    QVERIFY(writeInstance(first, sent.filePath("a.dcm")));
    QVERIFY(writeInstance(second, sent.filePath("b.dcm")));
    QVERIFY(writeInstance(third, sent.filePath("c.dcm")));

    RunningReceiver receiver(settingsFor(folder.path(), ReceiveLayout::Flat));
    const QStringList order{sent.filePath("a.dcm"), sent.filePath("a.dcm"), sent.filePath("b.dcm"),
                            sent.filePath("c.dcm"), sent.filePath("b.dcm")};
    const ToolRun store = storescu(receiver.port(), order);
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    QVERIFY(receiver.waitForInstances(5));

    const QString uid = QString::fromStdString(first.sop);
    QCOMPARE(filesBelow(folder.path()), (QStringList{uid + "-2.dcm", uid + "-3.dcm", uid + ".dcm"}));
    QCOMPARE(dataSetBytes(folder.filePath(uid + ".dcm")), dataSetBytes(sent.filePath("a.dcm")));
    QCOMPARE(dataSetBytes(folder.filePath(uid + "-2.dcm")), dataSetBytes(sent.filePath("b.dcm")));
    QCOMPARE(dataSetBytes(folder.filePath(uid + "-3.dcm")), dataSetBytes(sent.filePath("c.dcm")));
    const std::vector<ReceivedInstance> instances = receiver.instances();
    QCOMPARE(instances[1].duplicate, true);
    QCOMPARE(instances[1].path, folder.filePath(uid + ".dcm"));
    QCOMPARE(instances[4].duplicate, true);
    QCOMPARE(instances[4].path, folder.filePath(uid + "-2.dcm"));
    QVERIFY(receiver.hasMessage("is kept as"));
}

QTEST_GUILESS_MAIN(ReceiverTest)
#include "tst_receiver.moc"
