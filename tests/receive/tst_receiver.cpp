// The receiver against real senders on the loopback: DCMTK's echoscu and storescu, Orvane's own Store job and
// the test peer; the layouts, duplicates, callers it turns away, and what a stop or a failing disk leaves.

#include "DcmtkServer.h"
#include "OpenDescriptors.h"
#include "ReceiveFixtures.h"
#include "StoreTestData.h"

#include "dicom/Network.h"
#include "tasks/StoreTask.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>

using namespace Quillon;
using namespace ReceiveTest;

// QtTest calls the private slots in the order declared here and runs a slot once per row of its
// `_data` slot. The tests share no members: each builds its own temporary folders and receiver.
// What they have in common is the network timeout of the process, so a test that changes it has to
// put it back.
class ReceiverTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once, before the first test, and does not count it as a test.
    void initTestCase();

    void answersEcho();
    void keepsWhatStorescuSends_data();
    void keepsWhatStorescuSends();
    void flatLayout();
    void keepsNothingTwice();
    void acceptsTheFirstProposedSyntax_data();
    void acceptsTheFirstProposedSyntax();
    void keepsWhatAnArchiveMoves();
    void keepsWhatTheStoreJobSends_data();
    void keepsWhatTheStoreJobSends();
    void turnsCallersAway_data();
    void turnsCallersAway();
    void rejectsCallersBeyondTheLimit();
    void uidsStayInTheFolder_data();
    void uidsStayInTheFolder();
    void abortedTransferLeavesNoFile();
    void failingDiskAnswersOutOfResources_data();
    void failingDiskAnswersOutOfResources();
    void unreadableDataSetAnswersCannotUnderstand_data();
    void unreadableDataSetAnswersCannotUnderstand();
    void silentCallerDelaysNobody_data();
    void silentCallerDelaysNobody();
    void eightSendersAtOnce();
    void stopEndsIdleAssociationsAtOnce();
    void stopLetsTransferInFlightEnd();
    void stopAbortsStalledTransferAtTheLimit();
    void removesLeftoversAtStart();
    void leavesNoDescriptorOpen();
};

void ReceiverTest::initTestCase()
{
    // Ten seconds is the value that the Restore guards further down put back after a test has set
    // another limit. The number is repeated there, so a change here has to be made in those guards
    // too.
    Dicom::setNetworkTimeout(std::chrono::seconds(10));
}

void ReceiverTest::answersEcho()
{
    // Declared before the receiver and so destroyed after it: the receiver has ended by the time
    // the folder is deleted. The other tests keep the same order.
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path()));
    QVERIFY(receiver.port() > 0);
    const ToolRun echo = runTool(
        "echoscu", {"-aet", "SENDER", "-aec", "ORVANE", "127.0.0.1", QString::number(receiver.port())});
    QVERIFY2(echo.finished && echo.exitCode == 0, qPrintable(echo.output));
    // The receiver works beside echoscu and may write its log line after the tool has ended, so
    // the message is waited for and not just looked up.
    QVERIFY(receiver.waitForMessage("Answered a C-ECHO from 'SENDER'"));
    // Nothing but the empty hidden folder for incoming files.
    QCOMPARE(filesBelow(folder.path()), QStringList());
    QVERIFY(QDir(folder.filePath(Dicom::incomingFolderName)).exists());
}

void ReceiverTest::keepsWhatStorescuSends_data()
{
    // The enum travels as an int because a test data column needs a type known to Qt's meta type
    // system; the test casts it back.
    QTest::addColumn<int>("source");
    // What makes storescu propose the file's own transfer syntax first.
    QTest::addColumn<QString>("proposal");
    // Option and source belong together. With -xe, for example, storescu proposes explicit VR
    // little endian first, which fits the uncompressed image. The receiver takes the first
    // proposed syntax it can, so an option that does not fit its source would no longer test that
    // encoding.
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
    // Study and series get fixed UIDs, while the SOP Instance UID stays the one makeSource gave.
    // All three are read back below to build the expected path.
    dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.5550199.9.2");
    dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.5550199.9.2.1");
    const QString file = sent.filePath("image.dcm");
    // Sequences with explicit lengths, as storescu sends them: what it sends is then the file's data set.
    DcmFileFormat format(dataset.get());
    // Written in the transfer syntax the data set already has, so the pixel data is not converted
    // before it is sent and compared.
    QVERIFY(format.saveFile(file.toUtf8().constData(), dataset->getCurrentXfer(), EET_ExplicitLength).good());
    const QString study = QString::fromStdString(StoreTest::stringOf(*dataset, DCM_StudyInstanceUID));
    const QString series = QString::fromStdString(StoreTest::stringOf(*dataset, DCM_SeriesInstanceUID));
    const QString sop = QString::fromStdString(StoreTest::stringOf(*dataset, DCM_SOPInstanceUID));
    // An empty UID would make the expected path meaningless, so the test ends here rather than
    // fail later on a confusing file name.
    QVERIFY(!study.isEmpty() && !series.isEmpty() && !sop.isEmpty());

    RunningReceiver receiver(settingsFor(folder.path()));
    QVERIFY(receiver.port() > 0);
    const ToolRun store = storescu(receiver.port(), {file}, "SENDER", "ORVANE", {proposal});
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    // A successful exit of storescu shows that the answer was sent, not that the receiver has
    // already reported the instance. The list of instances may be read only after this wait.
    QVERIFY(receiver.waitForInstances(1));

    const QString expected = folder.filePath(study + "/" + series + "/" + sop + ".dcm");
    // Comparing the whole listing, and not just looking for the one file, also shows that no
    // temporary file or second copy is left.
    QCOMPARE(filesBelow(folder.path()), QStringList{QDir(folder.path()).relativeFilePath(expected)});
    QCOMPARE(dataSetBytes(expected), dataSetBytes(file));
    // The transfer syntax is compared on its own: equal bytes would be of no use if the file named
    // another encoding for them.
    QCOMPARE(transferSyntaxOf(expected), transferSyntaxOf(file));

    const ReceivedInstance instance = receiver.instances().front();
    QCOMPARE(instance.path, expected);
    QCOMPARE(instance.callingAet, QString("SENDER"));
    QCOMPARE(instance.sopInstanceUid, sop);
    QCOMPARE(instance.transferSyntaxUid, transferSyntaxOf(file));
    // The reported size is that of the complete file on disk, meta header included, not that of
    // the data set alone.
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
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));
    const ToolRun store = storescu(receiver.port(), files);
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    QVERIFY(receiver.waitForInstances(3));
    // The parentheses around the list are needed: QCOMPARE is a macro, and the commas between the
    // braces would otherwise split it into more arguments.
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
    // Both copies are taken before the comment is changed, so all three share every UID and differ
    // in the comment alone.
    Instance second = first;
    second.comment = "another data set";
    Instance third = first;
    third.comment = "a third data set";
    QVERIFY(writeInstance(first, sent.filePath("a.dcm")));
    QVERIFY(writeInstance(second, sent.filePath("b.dcm")));
    QVERIFY(writeInstance(third, sent.filePath("c.dcm")));

    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));
    // Traced: the first a is kept as UID.dcm and the second a is its duplicate; b differs and
    // becomes UID-2.dcm; c differs from both and becomes UID-3.dcm; the last b equals UID-2.dcm.
    // That last step fails if a newcomer is compared with the first file only.
    const QStringList order{sent.filePath("a.dcm"), sent.filePath("a.dcm"), sent.filePath("b.dcm"),
                            sent.filePath("c.dcm"), sent.filePath("b.dcm")};
    const ToolRun store = storescu(receiver.port(), order);
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    // Five reports for three files: a duplicate is reported like any other instance, only with its
    // flag set.
    QVERIFY(receiver.waitForInstances(5));

    const QString uid = QString::fromStdString(first.sop);
    // The listing is sorted by character, and '-' comes before '.', so the numbered files stand
    // ahead of the plain one.
    QCOMPARE(filesBelow(folder.path()), (QStringList{uid + "-2.dcm", uid + "-3.dcm", uid + ".dcm"}));
    QCOMPARE(dataSetBytes(folder.filePath(uid + ".dcm")), dataSetBytes(sent.filePath("a.dcm")));
    QCOMPARE(dataSetBytes(folder.filePath(uid + "-2.dcm")), dataSetBytes(sent.filePath("b.dcm")));
    QCOMPARE(dataSetBytes(folder.filePath(uid + "-3.dcm")), dataSetBytes(sent.filePath("c.dcm")));
    // One storescu sends its files one after the other on one association, so index 1 is the
    // second a and index 4 the second b.
    const std::vector<ReceivedInstance> instances = receiver.instances();
    QCOMPARE(instances[1].duplicate, true);
    // The path reported for a duplicate is that of the file already kept, not of a new one.
    QCOMPARE(instances[1].path, folder.filePath(uid + ".dcm"));
    QCOMPARE(instances[4].duplicate, true);
    QCOMPARE(instances[4].path, folder.filePath(uid + "-2.dcm"));
    QVERIFY(receiver.hasMessage("is kept as"));
}

namespace {

// Files of small instances with UIDs of their own, below folder; returns their paths.
QStringList writeInstances(const QString& folder, const QString& prefix, int count)
{
    // The caller's prefix becomes both the start of the file name and a component of the SOP
    // Instance UID: prefix "5" and number 2 give the file 5-2.dcm and a UID ending in .5.2.
    // Callers that write into one folder need different prefixes, or they overwrite each other's
    // files and repeat UIDs.
    QStringList files;
    for (int i = 1; i <= count; ++i) {
        Instance instance;
        instance.study = "1.2.826.0.1.5550199.9.3";
        instance.series = "1.2.826.0.1.5550199.9.3.1";
        instance.sop = QString("1.2.826.0.1.5550199.9.3.1.%1.%2").arg(prefix).arg(i).toStdString();
        files << QDir(folder).filePath(QString("%1-%2.dcm").arg(prefix).arg(i));
        if (!writeInstance(instance, files.back())) {
            // One failed write discards the whole list, so comparing the size of the result with
            // the count is enough to notice it.
            return {};
        }
    }
    return files;
}

// Whether this process still listens on the port. Read from the kernel's tables: a connect would count
// another test's server that took the port as soon as it was free.
bool listensOn(int port)
{
    return processListensOn(QCoreApplication::applicationPid(), port);
}

} // namespace

void ReceiverTest::acceptsTheFirstProposedSyntax_data()
{
    // Each row gives a SOP class, the transfer syntaxes in the order they are proposed, and the
    // one that must be accepted.
    QTest::addColumn<QString>("sopClass");
    QTest::addColumn<QStringList>("proposed");
    QTest::addColumn<QString>("accepted"); // empty: the context is refused
    const QString ct = UID_CTImageStorage;
    QTest::newRow("implicit first") << ct
                                    << QStringList{UID_LittleEndianImplicitTransferSyntax,
                                                   UID_LittleEndianExplicitTransferSyntax}
                                    << UID_LittleEndianImplicitTransferSyntax;
    QTest::newRow("explicit first") << ct
                                    << QStringList{UID_LittleEndianExplicitTransferSyntax,
                                                   UID_LittleEndianImplicitTransferSyntax}
                                    << UID_LittleEndianExplicitTransferSyntax;
    // A compressed syntax is taken when it comes first, although an uncompressed one is offered
    // after it: the receiver does not prefer uncompressed data.
    QTest::newRow("JPEG-LS first") << ct
                                   << QStringList{UID_JPEGLSLosslessTransferSyntax,
                                                  UID_LittleEndianExplicitTransferSyntax}
                                   << UID_JPEGLSLosslessTransferSyntax;
    QTest::newRow("deflated") << ct << QStringList{UID_DeflatedExplicitVRLittleEndianTransferSyntax}
                              << UID_DeflatedExplicitVRLittleEndianTransferSyntax;
    // MPEG-2 cannot be received, so the choice passes over it to the second proposal instead of
    // refusing the context.
    QTest::newRow("MPEG-2 first") << ct
                                  << QStringList{UID_MPEG2MainProfileAtMainLevelTransferSyntax,
                                                 UID_JPEG2000TransferSyntax}
                                  << UID_JPEG2000TransferSyntax;
    // Here no proposal is left after MPEG-2 is passed over, so the whole context is refused.
    QTest::newRow("MPEG-2 only") << ct << QStringList{UID_MPEG2MainProfileAtMainLevelTransferSyntax} << "";
    // The transfer syntax alone would be acceptable; it is the SOP class, a worklist query, that
    // gets this context refused.
    QTest::newRow("not a storage class") << QString(UID_FINDModalityWorklistInformationModel)
                                         << QStringList{UID_LittleEndianExplicitTransferSyntax} << "";
}

// Each presentation context is accepted in the first proposed transfer syntax that can be received, whatever
// the order; other SOP classes than storage and verification are refused.
void ReceiverTest::acceptsTheFirstProposedSyntax()
{
    QFETCH(QString, sopClass);
    QFETCH(QStringList, proposed);
    QFETCH(QString, accepted);
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path()));
    Reporter reporter;
    std::vector<std::string> syntaxes;
    for (const QString& syntax : proposed) {
        syntaxes.push_back(syntax.toStdString());
    }
    // Verification beside it, so that the association comes about also when the context under test is
    // refused.
    Dicom::Association association(
        "SENDER", {"ORVANE", "127.0.0.1", receiver.port()},
        {{sopClass.toStdString(), syntaxes}, {UID_VerificationSOPClass, Dicom::standardTransferSyntaxes()}},
        &reporter);
    T_ASC_PresentationContext context{};
    // Presentation contexts have odd IDs, given in the order of the proposal: 1 is the context
    // under test and 3 the verification context behind it.
    const bool found = ASC_findAcceptedPresentationContext(association.get()->params, 1, &context).good();
    QCOMPARE(found, !accepted.isEmpty());
    if (found) {
        QCOMPARE(QString::fromLatin1(context.acceptedTransferSyntax), accepted);
    }
    // Verification has to be accepted in every row, which shows that refusing one context leaves
    // the others of the association untouched.
    QVERIFY(ASC_findAcceptedPresentationContext(association.get()->params, 3, &context).good());
}

// An independent archive (the toolkit's dcmqrscp) sends a study to the receiver by C-MOVE: every instance
// arrives intact, in the study layout.
void ReceiverTest::keepsWhatAnArchiveMoves()
{
    QTemporaryDir sent;
    QTemporaryDir folder;
    QTemporaryDir archive;
    // The prefix "5" gives UIDs ending in .5.1 to .5.4, which the loop at the end uses to rebuild
    // the names of the kept files.
    const QStringList files = writeInstances(sent.path(), "5", 4);
    QCOMPARE(files.size(), 4);
    RunningReceiver receiver(settingsFor(folder.path()));
    const QString storage = archive.filePath("storage");
    QVERIFY(QDir().mkpath(storage));
    // The receiver has to be running before the archive starts, because the archive's
    // configuration names the receiver's port.
    const int receiverPort = receiver.port();
    // The archive's index holds the files where they are (its own C-STORE ends its process in this release).
    const ToolRun index = runTool("dcmqridx", QStringList{storage} + files);
    QVERIFY2(index.finished && index.exitCode == 0, qPrintable(index.output));
    // The port is known only when this function is called with it, so the configuration is written
    // in here. The function returns the arguments that dcmqrscp is started with.
    DcmtkServer dcmqrscp("dcmqrscp", [&](int port) {
        const QString config = archive.filePath("dcmqrscp.cfg");
        QFile file(config);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // HostTable maps the AE title ORVANE to the receiver's address, which is where the archive
        // looks up the destination of a C-MOVE. AETable ties the title QRSCP to the storage folder
        // that dcmqridx has just indexed; the two have to name the same folder.
        file.write(QString("NetworkTCPPort = %1\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                           "HostTable BEGIN\nreceiver = (ORVANE, 127.0.0.1, %2)\nHostTable END\n"
                           "VendorTable BEGIN\nVendorTable END\n"
                           "AETable BEGIN\nQRSCP %3 RW (100, 64mb) ANY\nAETable END\n")
                       .arg(port)
                       .arg(receiverPort)
                       .arg(storage)
                       .toUtf8());
        file.close();
        // With --single-process the archive handles associations in the process that was started
        // and forks no children, so ending that one process ends the archive.
        return QStringList{"--config", config, "--single-process", QString::number(port)};
    });
    QVERIFY(dcmqrscp.port() > 0);
    // movescu only gives the order: -aec names the archive it asks and -aem the destination, which
    // the archive resolves through its HostTable. The instances travel on a second association,
    // from the archive to the receiver.
    const ToolRun move =
        runTool("movescu", {"-S", "-aet", "MOVER", "-aec", "QRSCP", "-aem", "ORVANE", "-k",
                            "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=1.2.826.0.1.5550199.9.3",
                            "127.0.0.1", QString::number(dcmqrscp.port())});
    QVERIFY2(move.finished && move.exitCode == 0, qPrintable(move.output + receiver.log()));
    QVERIFY2(receiver.waitForInstances(4), qPrintable(move.output + receiver.log()));
    const QString series = folder.filePath("1.2.826.0.1.5550199.9.3/1.2.826.0.1.5550199.9.3.1/");
    for (int i = 1; i <= 4; ++i) {
        const QString kept = series + QString("1.2.826.0.1.5550199.9.3.1.5.%1.dcm").arg(i);
        QCOMPARE(dataSetBytes(kept), dataSetBytes(files[i - 1]));
    }
    // The caller is the archive and not MOVER, since it is the archive that opens the association
    // the instances arrive on.
    QCOMPARE(receiver.instances().front().callingAet, QString("QRSCP"));
}

void ReceiverTest::keepsWhatTheStoreJobSends_data()
{
    QTest::addColumn<bool>("parallel");
    QTest::newRow("one association") << false;
    QTest::newRow("in parallel") << true;
}

// Sends the same six files through the Store job, on one association or spread over several
// workers, and expects the same six files to be kept either way.
void ReceiverTest::keepsWhatTheStoreJobSends()
{
    QFETCH(bool, parallel);
    QTemporaryDir sent;
    QTemporaryDir folder;
    const QStringList files = writeInstances(sent.path(), "77", 6);
    QCOMPARE(files.size(), 6);
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));

    StoreTaskConfig config;
    config.ownAet = "ORVANE_SCU";
    config.remote = {"ORVANE", "127.0.0.1", receiver.port()};
    // The job is given the folder, not the files, so it has to find all six by itself.
    config.paths = {std::filesystem::path(sent.path().toStdString())};
    config.parallel = parallel;
    config.useSingleAssociation = !parallel;
    config.workers = 3;
    Reporter reporter;
    StoreTask task(std::move(config), &reporter);
    StoreReportPtr report;
    // run() is called directly on this thread and no event loop turns between it and the check of
    // the report. The signal therefore has to arrive while run() is still working; a queued
    // delivery would come too late.
    connect(&task, &StoreTask::storeFinished, this, [&](const StoreReportPtr& r) { report = r; });
    task.run();
    QVERIFY(report);
    QVERIFY2(receiver.waitForInstances(6), qPrintable(receiver.log()));
    for (const QString& file : files) {
        // Rebuilds the UID that writeInstances gave: 77-3.dcm has the base name 77-3, which
        // becomes 1.2.826.0.1.5550199.9.3.1.77.3.
        const QString uid =
            QFileInfo(file).completeBaseName().replace("77-", "1.2.826.0.1.5550199.9.3.1.77.");
        QCOMPARE(dataSetBytes(folder.filePath(uid + ".dcm")), dataSetBytes(file));
    }
    // Together with the six comparisons above, the count shows that nothing was kept beyond what
    // was sent.
    QCOMPARE(filesBelow(folder.path()).size(), 6);
}

void ReceiverTest::turnsCallersAway_data()
{
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<bool>("anyCalledAet");
    QTest::addColumn<QString>("calling");
    QTest::addColumn<QString>("called");
    QTest::addColumn<QString>("rejection"); // empty: accepted
    const QString notOnList = "calling AE title not recognised";
    QTest::newRow("not on the list") << QStringList{"GOOD"} << false << "BAD"
                                     << "ORVANE" << notOnList;
    QTest::newRow("on the list") << QStringList{"OTHER", "GOOD"} << false << "GOOD"
                                 << "ORVANE"
                                 << "";
    QTest::newRow("on the list from its host") << QStringList{"GOOD@127.0.0.1"} << false << "GOOD"
                                               << "ORVANE"
                                               << "";
    // The caller's connection shows only an address, so the name in the entry has to be resolved
    // before the two can match.
    QTest::newRow("on the list by host name") << QStringList{"GOOD@localhost"} << false << "GOOD"
                                              << "ORVANE"
                                              << "";
    // The title matches but the host does not, and the reason is the same as for an unknown title:
    // both parts of an entry have to fit.
    QTest::newRow("on the list from another host") << QStringList{"GOOD@127.0.0.2"} << false << "GOOD"
                                                   << "ORVANE" << notOnList;
    // The caller itself is admitted here; what gets it rejected is the title it calls, and the
    // reason repeats that title.
    QTest::newRow("another called AE title") << QStringList{} << false << "SENDER"
                                             << "OTHER"
                                             << "called AE title 'OTHER' not recognised";
    QTest::newRow("any called AE title") << QStringList{} << true << "SENDER"
                                         << "OTHER"
                                         << "";
}

// Callers not on the list, or calling another AE title, are rejected at association time with the reason in
// the log.
void ReceiverTest::turnsCallersAway()
{
    QFETCH(QStringList, allowed);
    QFETCH(bool, anyCalledAet);
    QFETCH(QString, calling);
    QFETCH(QString, called);
    QFETCH(QString, rejection);
    QTemporaryDir folder;
    ReceiverSettings settings = settingsFor(folder.path());
    settings.allowedCallers = allowed;
    settings.anyCalledAet = anyCalledAet;
    RunningReceiver receiver(settings);
    QVERIFY(receiver.port() > 0);
    const ToolRun echo =
        runTool("echoscu", {"-aet", calling, "-aec", called, "127.0.0.1", QString::number(receiver.port())});
    QVERIFY(echo.finished);
    if (rejection.isEmpty()) {
        QVERIFY2(echo.exitCode == 0, qPrintable(echo.output + receiver.log()));
        QVERIFY(receiver.waitForMessage("Answered a C-ECHO from '" + calling + "'"));
    } else {
        QVERIFY2(echo.exitCode != 0, qPrintable(echo.output));
        // A failed exit alone could also mean that no connection came about. The tool's own output
        // shows that the association was answered and rejected.
        QVERIFY2(echo.output.contains("Association Rejected"), qPrintable(echo.output));
        // Waiting for this message first allows the reason to be looked up without a wait of its
        // own in the next check.
        QVERIFY(receiver.waitForMessage("Rejected the association from '" + calling + "'"));
        QVERIFY2(receiver.hasMessage(rejection), qPrintable(receiver.log()));
    }
}

// With the most associations open, the next caller is rejected (transient, local limit exceeded) and served
// again once one has ended.
void ReceiverTest::rejectsCallersBeyondTheLimit()
{
    QTemporaryDir folder;
    ReceiverSettings settings = settingsFor(folder.path());
    settings.maxAssociations = 1;
    RunningReceiver receiver(settings);
    Reporter reporter;
    {
        // Held open by its scope: the association takes the only place there is until the closing
        // brace, and its destructor then gives the place back.
        const Dicom::Association held("HOLDER", {"ORVANE", "127.0.0.1", receiver.port()},
                                      {{UID_VerificationSOPClass, Dicom::standardTransferSyntaxes()}},
                                      &reporter);
        const ToolRun echo = runTool(
            "echoscu", {"-aet", "SECOND", "-aec", "ORVANE", "127.0.0.1", QString::number(receiver.port())});
        QVERIFY(echo.finished);
        QVERIFY2(echo.exitCode != 0, qPrintable(echo.output));
        QVERIFY2(echo.output.contains("Local Limit Exceeded", Qt::CaseInsensitive), qPrintable(echo.output));
        QVERIFY(receiver.hasMessage("local limit exceeded (1 associations at once)"));
    }
    // The receiver learns of the release a little later than this side. Without the wait the next
    // echo could still find the place taken and be rejected.
    QVERIFY(receiver.waitForClosed(1));
    const ToolRun echo = runTool(
        "echoscu", {"-aet", "SECOND", "-aec", "ORVANE", "127.0.0.1", QString::number(receiver.port())});
    QVERIFY2(echo.finished && echo.exitCode == 0, qPrintable(echo.output + receiver.log()));
}

void ReceiverTest::uidsStayInTheFolder_data()
{
    QTest::addColumn<QString>("study");
    QTest::addColumn<QString>("series");
    QTest::addColumn<QString>("sop");
    // The status of the C-STORE answer: 0 is success, 0xC000 says that the instance cannot be
    // understood.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("path"); // relative to the folder; empty when nothing is kept
    // Each UID stays one path component, because its separators are encoded: '/' becomes %2F and
    // the letters of "evil" become %65%76%69%6C, while dots stay. The leading ".." is then only
    // part of a longer name and no longer leads to the parent folder.
    QTest::newRow("separators and letters") << "../../evil"
                                            << "a/b"
                                            << "1.2.3" << 0 << "..%2F..%2F%65%76%69%6C/%61%2F%62/1.2.3.dcm";
    QTest::newRow("a separator in the instance")
        << "1.2"
        << "1.2.1"
        << "1.2.1/../../x" << 0 << "1.2/1.2.1/1.2.1%2F..%2F..%2F%78.dcm";
    // Made of dots alone, this UID has no character to encode, yet as a folder name it means the
    // parent. It therefore has to be refused, and so does "." for the study in the next row.
    QTest::newRow("instance '..'") << "1.2"
                                   << "1.2.1"
                                   << ".." << 0xC000 << "";
    QTest::newRow("study '.'") << "."
                               << "1.2.1"
                               << "1.2.1.1" << 0xC000 << "";
    QTest::newRow("empty series") << "1.2"
                                  << ""
                                  << "1.2.1.1" << 0xC000 << "";
    // One character over the limit of 64 is refused; the last row has exactly 64 and is kept.
    QTest::newRow("study over 64 characters") << QString(65, '1') << "1.2.1"
                                              << "1.2.1.1" << 0xC000 << "";
    QTest::newRow("digits and dots of 64") << QString(64, '2') << "1.2.1"
                                           << "1.2.1.1" << 0 << QString(64, '2') + "/1.2.1/1.2.1.1.dcm";
}

// A UID names a file as it stands only when it is digits and dots; any other character is percent-encoded,
// and a UID that cannot name a file refuses the instance: nothing lands outside the folder.
void ReceiverTest::uidsStayInTheFolder()
{
    QFETCH(QString, study);
    QFETCH(QString, series);
    QFETCH(QString, sop);
    QFETCH(int, status);
    QFETCH(QString, path);
    QTemporaryDir top;
    // The folder lies three levels below the one that is listed, so a file that escapes is still
    // seen: "../../evil" taken literally would land in a/evil below top. None of the three levels
    // exists yet, so the receiver has to create them.
    const QString folder = top.filePath("a/b/received");
    RunningReceiver receiver(settingsFor(folder));
    QVERIFY(receiver.port() > 0);
    Instance instance;
    instance.study = study.toStdString();
    instance.series = series.toStdString();
    instance.sop = sop.toStdString();
    std::unique_ptr<DcmDataset> dataset = bigDataset(instance, 2048);
    const SentStore sent = sendDataset(receiver.port(), *dataset);
    // A refused instance still gets its C-STORE answer: the refusal is a status and does not break
    // off the association.
    QVERIFY2(sent.answered, qPrintable(sent.error + receiver.log()));
    QCOMPARE(int(sent.status), status);
    // The listing starts at top, not at the receiver's folder, so the expected path carries the
    // three folders in front.
    const QStringList expected = path.isEmpty() ? QStringList() : QStringList{"a/b/received/" + path};
    QCOMPARE(filesBelow(top.path()), expected);
    if (status != 0) {
        QVERIFY(receiver.hasMessage("cannot name a file"));
    } else if (path.contains('%')) {
        QVERIFY(receiver.hasMessage("holds characters other than digits and dots"));
    }
}

// An association aborted in the middle of a data set leaves no file, neither in the layout nor in the hidden
// folder.
void ReceiverTest::abortedTransferLeavesNoFile()
{
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path()));
    // Four megabytes take many pieces to send, so the first call of the progress callback comes
    // while most of the data set is still to go.
    std::unique_ptr<DcmDataset> dataset = bigDataset(Instance(), 4 * 1024 * 1024);
    bool cut = false;
    const SentStore sent = sendDataset(receiver.port(), *dataset, "SENDER", "ORVANE",
                                       [&cut](unsigned long, T_ASC_Association* a) {
                                           // The callback runs again for later pieces; the flag
                                           // lets the abort go out once.
                                           if (!cut) {
                                               cut = true;
                                               const int socket = Dicom::socketOf(a);
                                               // The abort is sent on the socket itself, in the
                                               // middle of the data set. Shutting the writing side
                                               // right after it keeps the rest of the data from
                                               // following the abort.
                                               Dicom::sendAbortAndShutReading(socket);
                                               ::shutdown(socket, SHUT_WR);
                                           }
                                       });
    // Had the callback not run, the transfer would have ended normally and the checks below would
    // say nothing about an abort.
    QVERIFY(cut);
    QVERIFY(!sent.answered);
    // The receiver clears up while it ends the association, so the folder may be listed only after
    // that.
    QVERIFY(receiver.waitForClosed(1));
    QVERIFY2(receiver.hasMessage("'SENDER' aborted its association in the middle of instance"),
             qPrintable(receiver.log()));
    QCOMPARE(filesBelow(folder.path()), QStringList());
}

void ReceiverTest::failingDiskAnswersOutOfResources_data()
{
    QTest::addColumn<int>("what");
    // How many bytes are written before the failure sets in. With 0 the first write fails, which
    // is the meta header; 200000 lies well inside the data set of 1048576 bytes that the test
    // sends.
    QTest::addColumn<qint64>("afterBytes");
    QTest::addColumn<int>("error");
    // The system's own text for the error number in the column before it, which the receiver has
    // to carry into its log.
    QTest::addColumn<QString>("reason");
    QTest::newRow("disk full at the meta header")
        << int(FailingWrites::Fail::Write) << qint64(0) << ENOSPC << "No space left on device";
    QTest::newRow("disk full in the data set")
        << int(FailingWrites::Fail::Write) << qint64(200000) << ENOSPC << "No space left on device";
    QTest::newRow("flush fails") << int(FailingWrites::Fail::Fsync) << qint64(0) << EIO
                                 << "Input/output error";
}

// A write or flush that fails answers 0xA700 with the reason in the log, keeps no part of the file, and the
// receiver goes on: the next instance is kept.
void ReceiverTest::failingDiskAnswersOutOfResources()
{
    QFETCH(int, what);
    QFETCH(qint64, afterBytes);
    QFETCH(int, error);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    // Shared between the receiver and the test, so that the test can ask afterwards whether the
    // failure really took place.
    auto writes = std::make_shared<FailingWrites>(FailingWrites::Fail(what), afterBytes, error);
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat), writes);
    QVERIFY(receiver.port() > 0);
    Instance first;
    std::unique_ptr<DcmDataset> dataset = bigDataset(first, 1024 * 1024);
    const SentStore sent = sendDataset(receiver.port(), *dataset);
    QVERIFY2(sent.answered, qPrintable(sent.error));
    QCOMPARE(sent.status, Dicom::statusOutOfResources);
    // Without this check a store refused for some other reason could pass for the failing disk.
    QVERIFY(writes->fired());
    QVERIFY2(receiver.hasMessage(reason), qPrintable(receiver.log()));
    QVERIFY(receiver.hasMessage("answered 0xa700 (out of resources)"));
    QCOMPARE(filesBelow(folder.path()), QStringList());

    Instance second;
    // An instance of its own, so that the file listed at the end can only come from this second
    // store.
    second.sop = "1.2.826.0.1.5550199.9.1.1.2";
    // This store goes through the same writes object as the first, so its success also shows that
    // the failure was not left standing.
    const SentStore next = sendDataset(receiver.port(), *bigDataset(second, 1024));
    QVERIFY2(next.answered, qPrintable(next.error));
    QCOMPARE(int(next.status), 0);
    QCOMPARE(filesBelow(folder.path()), QStringList{QString::fromStdString(second.sop) + ".dcm"});
}

void ReceiverTest::unreadableDataSetAnswersCannotUnderstand_data()
{
    // The rows hold raw explicit VR little endian elements. Their lengths are given because the
    // bytes contain zeros, where a plain C string would end. The literals are split before "AB"
    // because a hexadecimal escape takes in every hex digit that follows it.
    QTest::addColumn<QByteArray>("bytes");
    // Patient Name with a length of 64 and two bytes of value.
    QTest::newRow("cut short") << QByteArray("\x10\x00\x10\x00PN\x40\x00"
                                             "AB",
                                             10);
    // A sequence delimitation where no sequence is open, then an element of an unknown VR.
    QTest::newRow("garbage") << QByteArray("\xfe\xff\xdd\xe0\x00\x00\x00\x00\x08\x00\x20\x00zz\xff\xff", 16);
    // The same faults behind the attributes that name and describe the file.
    const QByteArray named("\x08\x00\x60\x00CS\x02\x00OT"
                           "\x20\x00\x0e\x00UI\x04\x00"
                           "1.2\0",
                           22);
    // The 22 bytes in front are two complete elements: the modality OT with 8 + 2 bytes and the
    // series UID "1.2" with 8 + 4, padded to an even length by a zero. The element after them
    // claims 64 bytes (0x40) and brings two, so the fault shows only after the attributes have
    // been read.
    QTest::newRow("cut short after the series") << named + QByteArray("\x28\x00\x10\x00US\x40\x00"
                                                                      "AB",
                                                                      10);
    QTest::newRow("garbage after the series")
        << named + QByteArray("\xfe\xff\xdd\xe0\x00\x00\x00\x00\x28\x00\x20\x00zz\xff\xff", 16);
}

// A data set that cannot be parsed is answered with 0xC000, leaves no file, and the receiver goes on.
void ReceiverTest::unreadableDataSetAnswersCannotUnderstand()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));
    // The SOP class and instance UID are passed separately, because the damaged bytes do not hold
    // them and the C-STORE request still has to name an instance.
    const SentStore sent =
        sendRawDataSet(receiver.port(), UID_SecondaryCaptureImageStorage, "1.2.826.0.1.5550199.9.4", bytes);
    QVERIFY2(sent.answered, qPrintable(sent.error + receiver.log()));
    QCOMPARE(sent.status, Dicom::statusCannotUnderstand);
    QVERIFY2(receiver.hasMessage("The received data set cannot be read"), qPrintable(receiver.log()));
    QCOMPARE(filesBelow(folder.path()), QStringList());
    // A new association with an intact data set shows that the failed parse did not stop the
    // receiver.
    const SentStore next = sendDataset(receiver.port(), *bigDataset(Instance(), 1024));
    QVERIFY2(next.answered && next.status == 0, qPrintable(next.error));
}

void ReceiverTest::silentCallerDelaysNobody_data()
{
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("says nothing") << QByteArray();
    // The start of an A-ASSOCIATE-RQ header, and no more.
    QTest::newRow("half a request") << QByteArray("\x01\x00\x00", 3);
}

// A caller that connects and says nothing, or stops in its association request, does not hold up the next
// caller: with a network limit of minutes, storescu is served while it still waits.
void ReceiverTest::silentCallerDelaysNobody()
{
    QFETCH(QByteArray, says);
    // With ten minutes the test cannot pass just because the silent caller timed out: storescu has
    // to be served while that wait is still running.
    Dicom::setNetworkTimeout(std::chrono::seconds(600));
    struct Restore
    {
        // A failed QVERIFY returns from the test at once, so the limit is put back by a destructor
        // and not by a last line. Declared before the receiver, the guard acts only after the
        // receiver is gone.
        ~Restore() { Dicom::setNetworkTimeout(std::chrono::seconds(10)); }
    } restore;
    QTemporaryDir sent;
    QTemporaryDir folder;
    // The prefix puts a letter into the UIDs, so the files are not kept under the plain UID. The
    // test counts instances and does not look for names.
    const QStringList files = writeInstances(sent.path(), "s", 2);
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));
    QTcpSocket silent;
    silent.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(receiver.port()));
    QVERIFY(silent.waitForConnected(deadlineMs));
    if (!says.isEmpty()) {
        silent.write(says);
        QVERIFY(silent.waitForBytesWritten(deadlineMs));
    }
    const ToolRun store = storescu(receiver.port(), files);
    QVERIFY2(store.finished && store.exitCode == 0, qPrintable(store.output + receiver.log()));
    QVERIFY(receiver.waitForInstances(2));
    // The first caller must still be connected: serving storescu by dropping it would not count.
    QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);
    // The stop ends the silent caller's wait too.
    QVERIFY(receiver.stopWithin(deadlineMs));
}

// Eight storescu at once, each on an association of its own, all kept.
void ReceiverTest::eightSendersAtOnce()
{
    QTemporaryDir sent;
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path()));
    std::vector<std::unique_ptr<QProcess>> senders;
    for (int s = 0; s < 8; ++s) {
        // The sender's number is the prefix, so the 8 x 5 = 40 UIDs all differ. Study and series
        // are the same for all, so the eight associations write into one and the same folder at
        // the same time.
        const QStringList files = writeInstances(sent.path(), QString::number(s), 5);
        QCOMPARE(files.size(), 5);
        auto process = std::make_unique<QProcess>();
        // Puts the tool's error output into what readAll returns, so that a failure message shows
        // it.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start("storescu", QStringList{"-aet", QString("SENDER%1").arg(s), "-aec", "ORVANE",
                                               "127.0.0.1", QString::number(receiver.port())} +
                                       files);
        senders.push_back(std::move(process));
    }
    // Waiting begins only after all eight have been started; waiting inside the first loop would
    // run them one after the other.
    for (const auto& process : senders) {
        QVERIFY(process->waitForFinished(deadlineMs));
        QVERIFY2(process->exitCode() == 0, process->readAll().constData());
    }
    QVERIFY(receiver.waitForInstances(40));
    QCOMPARE(filesBelow(folder.path()).size(), 40);
    QVERIFY(receiver.waitForClosed(8));
    // The total of 40 could also come about with instances counted for the wrong association; five
    // for each rules that out.
    for (const ReceiverAssociation& association : receiver.closedAssociations()) {
        QCOMPARE(association.instances, qint64(5));
    }
    // Shows that eight callers at once stay within the number of associations the settings allow.
    QVERIFY(!receiver.hasMessage("Rejected"));
}

// Stop closes the port at once and aborts an association that waits for its next message.
void ReceiverTest::stopEndsIdleAssociationsAtOnce()
{
    Dicom::setNetworkTimeout(std::chrono::seconds(600));
    struct Restore
    {
        ~Restore() { Dicom::setNetworkTimeout(std::chrono::seconds(10)); }
    } restore;
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path()));
    const int port = receiver.port();
    Reporter reporter;
    Dicom::Association held("HOLDER", {"ORVANE", "127.0.0.1", port},
                            {{UID_VerificationSOPClass, Dicom::standardTransferSyntaxes()}}, &reporter);
    // Stop must meet an association that the receiver has already taken on, or the test would show
    // only that the port closes.
    QVERIFY(receiver.waitForMessage("Association from 'HOLDER'"));
    // Far within the network limit of ten minutes.
    QVERIFY(receiver.stopWithin(20000));
    QVERIFY(receiver.hasMessage("Association from 'HOLDER' aborted: the receiver stops"));
    QVERIFY(!listensOn(port));
    // The receiver has already aborted this association. Ending it here with an abort needs
    // nothing from the other side, while a release would ask for an answer.
    held.abort();
}

// A data set on its way when Stop comes is received to its end, kept and answered with success.
void ReceiverTest::stopLetsTransferInFlightEnd()
{
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));
    const int port = receiver.port();
    HeldSender held;
    Instance instance;
    std::unique_ptr<DcmDataset> dataset = bigDataset(instance, 2 * 1024 * 1024);
    // Declared outside the block because the sender's thread writes it. It may be read only after
    // the block has ended and the thread has been joined.
    SentStore sent;
    {
        std::thread sender([&] { sent = sendDataset(port, *dataset, "SENDER", "ORVANE", held.callback()); });
        // Releases the held sender and joins its thread at the end of the block, also when a
        // QVERIFY returns early. Destroying a std::thread that has not been joined would end the
        // process.
        const JoinReleased join{sender, held};
        QVERIFY(held.waitHeld());
        // Asks for the stop without waiting for its end, because the transfer is still held at
        // this point and could not finish.
        receiver.receiver().cancel();
        // The closed port shows that the stop has taken effect while the data set is still on its
        // way. Only then does the block end and let the sender go on.
        QVERIFY(QTest::qWaitFor([&] { return !listensOn(port); }, deadlineMs));
    }
    QVERIFY(receiver.stopWithin(deadlineMs));
    QVERIFY2(sent.answered, qPrintable(sent.error + receiver.log()));
    QCOMPARE(int(sent.status), 0);
    QCOMPARE(filesBelow(folder.path()), QStringList{QString::fromStdString(instance.sop) + ".dcm"});
}

// A transfer that stalls after Stop is aborted at the network limit, and leaves no file.
void ReceiverTest::stopAbortsStalledTransferAtTheLimit()
{
    // Short enough for the stalled transfer to run into the limit well within the test's deadline.
    Dicom::setNetworkTimeout(std::chrono::seconds(2));
    struct Restore
    {
        ~Restore() { Dicom::setNetworkTimeout(std::chrono::seconds(10)); }
    } restore;
    QTemporaryDir folder;
    RunningReceiver receiver(settingsFor(folder.path(), Dicom::FolderLayout::Flat));
    const int port = receiver.port();
    HeldSender held;
    std::unique_ptr<DcmDataset> dataset = bigDataset(Instance(), 2 * 1024 * 1024);
    SentStore sent;
    std::thread sender([&] { sent = sendDataset(port, *dataset, "SENDER", "ORVANE", held.callback()); });
    // Declared last and so destroyed first: the thread is joined before the data set, the result
    // and the holder that it uses go away. Unlike in the test before, the sender stays held until
    // the test ends, so the stop has to manage without the rest of the data.
    const JoinReleased join{sender, held};
    QVERIFY(held.waitHeld());
    QVERIFY(receiver.stopWithin(deadlineMs));
    QCOMPARE(filesBelow(folder.path()), QStringList());
}

// Temporary files that a killed receiver left in the hidden folder are removed at the next start; files in
// the layout stay.
void ReceiverTest::removesLeftoversAtStart()
{
    QTemporaryDir folder;
    // The receiver has not run in this folder yet, so the test makes the hidden folder itself.
    QVERIFY(QDir(folder.path()).mkpath(Dicom::incomingFolderName));
    QFile leftover(folder.filePath(QString(Dicom::incomingFolderName) + "/abc123.part"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.write("half a data set");
    leftover.close();
    // The file has to stay although its name is not one the layout would give, so the clearing is
    // bound to the hidden folder.
    QVERIFY(writeInstance(Instance(), folder.filePath("kept.dcm")));
    RunningReceiver receiver(settingsFor(folder.path()));
    QVERIFY(receiver.port() > 0);
    // Listed as soon as the receiver has its port, so the leftover has to be gone by then.
    QCOMPARE(filesBelow(folder.path()), QStringList{"kept.dcm"});
}

// Associations that end in every way (released, rejected, aborted in a data set, refused an instance) and a
// whole run leave no descriptor of the process open.
void ReceiverTest::leavesNoDescriptorOpen()
{
    QTemporaryDir folder;
    // Counted after the temporary folder is made and before the receiver exists. Everything opened
    // later lives in the inner block and has to be closed by its end.
    const int before = openDescriptors();
    {
        ReceiverSettings settings = settingsFor(folder.path(), Dicom::FolderLayout::Flat);
        // Lets SENDER in and has the later caller STRANGER rejected.
        settings.allowedCallers = QStringList{"SENDER"};
        RunningReceiver receiver(settings);
        QVERIFY(receiver.port() > 0);
        for (int i = 0; i < 3; ++i) {
            Instance instance;
            // A UID for each round, so that each of the three is written as a new file and none is
            // taken for a duplicate.
            instance.sop = "1.2.826.0.1.5550199.9.6." + std::to_string(i);
            QCOMPARE(int(sendDataset(receiver.port(), *bigDataset(instance, 4096)).status), 0);
        }
        // A rejected caller never gets to send its data set, so there is no answer to look for.
        QVERIFY(!sendDataset(receiver.port(), *bigDataset(Instance(), 4096), "STRANGER").answered);
        Instance refused;
        refused.sop = "..";
        QCOMPARE(int(sendDataset(receiver.port(), *bigDataset(refused, 4096)).status), 0xC000);
        bool cut = false;
        // The result is not used: the association is cut off in the data set and no answer is to
        // be expected.
        sendDataset(receiver.port(), *bigDataset(Instance(), 4 * 1024 * 1024), "SENDER", "ORVANE",
                    [&cut](unsigned long, T_ASC_Association* a) {
                        if (!cut) {
                            cut = true;
                            Dicom::sendAbortAndShutReading(Dicom::socketOf(a));
                            ::shutdown(Dicom::socketOf(a), SHUT_WR);
                        }
                    });
        // The five are the associations that were accepted: three with a kept instance, one with
        // the refused instance and one that was aborted. STRANGER was rejected before an
        // association came about.
        QVERIFY(receiver.waitForClosed(5));
        QVERIFY(receiver.stopWithin(deadlineMs));
    }
    // An exact match with the count from before the receiver; a single socket, file or pipe left
    // open in any of the ways above would raise it.
    QCOMPARE(openDescriptors(), before);
}

// Runs the tests under a QCoreApplication, so no display is needed. The include below brings in
// the meta object code that Q_OBJECT needs for a class defined in a source file.
QTEST_GUILESS_MAIN(ReceiverTest)
#include "tst_receiver.moc"
