/*
 * Runs whole stores against a peer on the loopback address and checks both ends: what the store
 * logged, reported and counted, and what the peer says it received. A typical test writes files
 * into a temporary folder, starts the peer, builds a StoreRun from the peer's port, a mode and the
 * chosen paths, runs it, and then compares. The peer comes before the run because the
 * configuration needs its port. The count strings read sent/sent with warning/failed/skipped/not
 * sent, so "5/0/3/1/0" is five sent, three failed and one skipped. The network limit is shared by
 * the tests of this process, so a test that shortens it puts it back.
 */
#include "StoreFixtures.h"

#include "dicom/Convert.h"
#include "dicom/Network.h"
#include "tasks/StoreJob.h"

#include <QElapsedTimer>
#include <QtTest>

#include <dcmtk/dcmdata/dcxfer.h>

using namespace Quillon;
using namespace StoreTest;

// Qt Test calls the private slots as tests, and a slot named like a test with "_data" added
// supplies its rows. Tests that use addModeRows() or loop over allModes() run once for each mode,
// so an expectation in them must hold for every mode; where a result belongs to one mode, the test
// fixes that mode in its configuration.
class StoreTaskTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once, before the first test. The 30 s set here are also the value that
    // the tests with a shorter limit restore, so a change here has to be made in their scope
    // guards too.
    void initTestCase()
    {
        J2kTest::quietLogs();
        // Generous, for a loaded machine; the tests of the limit set a short one themselves.
        Dicom::setNetworkTimeout(std::chrono::seconds(30));
    }

    // The peer's status decides: 0x0000 is sent, the warnings are sent with warning, the rest fail with the
    // response's text. Every file of the store is tried, in every mode.
    void statuses_data()
    {
        // QFETCH finds a column by its name and type, while the rows are filled by position: the
        // order of the << values below has to follow the order of these columns.
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("counts");
        QTest::addColumn<QString>("error");
        // Each entry is the status the peer answers with, the expected counts and the expected
        // error text, empty where no error is logged. The code in the error text is lower-case
        // hexadecimal without padding, so 0x0110 appears as 0x110.
        const QList<QStringList> statuses{
            {"0x0000", "3/0/0/0/0", ""},
            {"0x0001", "0/3/0/0/0", ""},
            {"0x0107", "0/3/0/0/0", ""},
            {"0x0116", "0/3/0/0/0", ""},
            {"0xB000", "0/3/0/0/0", ""},
            {"0xA700", "0/0/3/0/0", "Store failed: C-STORE-RSP failed with code 0xa700"},
            {"0xC000", "0/0/3/0/0", "Store failed: C-STORE-RSP failed with code 0xc000"},
            {"0x0110", "0/0/3/0/0", "Store failed: C-STORE-RSP failed with code 0x110"},
        };
        // Crosses the modes with the eight statuses. The mode is part of the row name, so a
        // failure tells which combination broke.
        for (Mode mode : allModes()) {
            for (const QStringList& row : statuses) {
                QTest::newRow(qPrintable(modeName(mode) + " " + row[0]))
                    << mode << row[0] << row[1] << row[2];
            }
        }
    }

    void statuses()
    {
        QFETCH(Mode, mode);
        QFETCH(QString, status);
        QFETCH(QString, counts);
        QFETCH(QString, error);

        Folder folder;
        for (int i = 0; i < 3; ++i) {
            folder.addDicom(QString("f%1.dcm").arg(i));
        }
        // The peer gives this one status to all three requests, which is why the expected counts
        // have a single 3 and zeros elsewhere.
        TestPeer peer({"--status", status});
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        run.run();

        QCOMPARE(run.counts(), counts);
        // A failing status is logged once for each file, so three equal lines are expected; a
        // store that gave up after the first failure would log fewer.
        QCOMPARE(run.errors(), error.isEmpty() ? QStringList() : (QStringList{error, error, error}));
        // The peer lists the files it received whatever status it answered, so three are expected
        // here even in the rows where all three count as failed.
        QCOMPARE(storedByPeer(peer).size(), 3);
        for (const StoreRecord& record : run.report.records) {
            // A record without a status becomes 0xffff, which no row uses, so a missing status
            // fails the comparison instead of passing for success. Base 16 lets toUShort accept
            // the 0x prefix.
            QCOMPARE(record.status.value_or(0xffff),
                     static_cast<std::uint16_t>(status.toUShort(nullptr, 16)));
            QVERIFY(!record.statusMeaning.empty());
            QCOMPARE(record.transferSyntaxUid, std::string(UID_LittleEndianExplicitTransferSyntax));
        }
        // The last info line is the summary, so the closing line is the one before it. Taking it
        // with mid() gives an empty list if there are too few lines, and the comparison then fails
        // without an access out of range.
        QCOMPARE(run.infos().mid(run.infos().size() - 2, 1), QStringList{"Store finished"});
    }

    // What the walk finds and passes over; each file found goes exactly once.
    void walk_data()
    {
        // The total is the number the store announces before sending. It includes regular files
        // that are skipped later: the first layout has three files to send, a text file and a
        // DICOMDIR, so total 5, sent 3 and two skipped.
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("counts");
        QTest::addColumn<QStringList>("warnings"); // each a pattern; %1 is the folder

        // The name doubles as the key by which walk() builds the folder, so both places must spell
        // it alike; a name without a branch there leaves the folder empty. The rows also fix a
        // difference in counting: a pipe, device or broken link met inside a folder brings a
        // warning but enters neither the total nor the skipped count, whereas a pipe or device
        // chosen directly counts as one file in total and one skipped.
        const struct
        {
            const char* name;
            int total;
            int sent;
            const char* counts;
            QStringList warnings;
        } layouts[] = {
            // clang-format off
            {"DICOM, not DICOM and DICOMDIR", 5, 3, "3/0/0/2/0",
             {"Skipping file '%1/DICOMDIR' since it is a DICOMDIR file",
              "Skipping file '%1/readme.txt' since it is not a valid DICOM file"}},
            {"lower-case dicomdir", 1, 1, "1/0/0/0/0", {}},
            {"names that only contain DICOMDIR", 3, 3, "3/0/0/0/0", {}},
            {"DICOMDIR chosen", 1, 0, "0/0/0/1/0", {"Skipping file '%1/DICOMDIR' since it is a DICOMDIR file"}},
            {"nested folders", 3, 3, "3/0/0/0/0", {}},
            {"link to a folder", 1, 1, "1/0/0/0/0",
             {"Skipping link '%1/b/link' to a folder since links inside folders are not followed"}},
            {"link loop", 1, 1, "1/0/0/0/0", {"Skipping '%1/loop' since it is neither a regular file nor a folder"}},
            {"dangling link", 1, 1, "1/0/0/0/0",
             {"Skipping '%1/dangling' since it is neither a regular file nor a folder"}},
            {"link to a file", 2, 2, "2/0/0/0/0", {}},
            {"named pipe in a folder", 1, 1, "1/0/0/0/0",
             {"Skipping '%1/pipe' since it is neither a regular file nor a folder"}},
            {"named pipe chosen", 1, 0, "0/0/0/1/0",
             {"Skipping '%1/pipe' since it is neither a regular file nor a folder"}},
            {"missing path", 1, 0, "0/0/0/1/0", {"Skipping file '%1/gone.dcm' since it is not a valid DICOM file"}},
            {"device in a folder", 1, 1, "1/0/0/0/0",
             {"Skipping '%1/null' since it is neither a regular file nor a folder"}},
            {"device chosen", 1, 0, "0/0/0/1/0", {"Skipping '%1/null' since it is neither a regular file nor a folder"}},
            // clang-format on
        };
        // Every layout runs in every mode, since what is found and what is skipped must not depend
        // on how the files are sent.
        for (Mode mode : allModes()) {
            for (const auto& layout : layouts) {
                QTest::newRow(qPrintable(modeName(mode) + ": " + layout.name))
                    << mode << QString(layout.name) << layout.total << layout.sent << QString(layout.counts)
                    << layout.warnings;
            }
        }
    }

    void walk()
    {
        QFETCH(Mode, mode);
        QFETCH(QString, layout);
        QFETCH(int, total);
        QFETCH(int, sent);
        QFETCH(QString, counts);
        QFETCH(QStringList, warnings);

        Folder folder;
        // The whole folder is chosen unless a branch below replaces the list.
        QStringList chosen{folder.path()};
        QSet<QString> expected;
        // Adds a file that must arrive and notes its SOP Instance UID. Files that must not arrive
        // are added with folder.addDicom() directly, which keeps them out of the expected set.
        auto dicom = [&](const QString& relative) {
            expected << QString::fromStdString(folder.addDicom(relative));
        };
        if (layout == "DICOM, not DICOM and DICOMDIR") {
            dicom("a.dcm");
            dicom("b.dcm");
            dicom("c");
            folder.addText("readme.txt");
            // Made by the same helper as the files that are sent; what differs is the name, and
            // the name is what the skip has to go by.
            folder.addDicom("DICOMDIR");
        } else if (layout == "lower-case dicomdir") {
            // The comparison with DICOMDIR is case-sensitive: this file is sent like any other.
            dicom("dicomdir");
        } else if (layout == "names that only contain DICOMDIR") {
            dicom("xDICOMDIR");
            dicom("DICOMDIR.dcm");
            // Here DICOMDIR is a folder. It has to be walked, as the skip concerns files of that
            // name.
            dicom("DICOMDIR/1.dcm");
        } else if (layout == "DICOMDIR chosen") {
            folder.addDicom("DICOMDIR");
            chosen = QStringList{folder.path("DICOMDIR")};
        } else if (layout == "nested folders") {
            dicom("a/1.dcm");
            dicom("a/b/2.dcm");
            dicom("a/b/c/3.dcm");
            // Folders without files add nothing to the total, which stays 3.
            folder.addFolder("empty/deeper");
        } else if (layout == "link to a folder") {
            dicom("a/1.dcm");
            // The link target is relative to the folder b that holds the link. As a is chosen as
            // well, following the link would find 1.dcm twice, and the total would be 2 instead of
            // 1.
            folder.addLink("b/link", "../a");
            chosen = QStringList{folder.path("a"), folder.path("b")};
        } else if (layout == "link loop") {
            dicom("1.dcm");
            // A link that points to itself can never be resolved, so the walk has to pass over it
            // and still reach 1.dcm.
            folder.addLink("loop", "loop");
        } else if (layout == "dangling link") {
            dicom("1.dcm");
            folder.addLink("dangling", "nowhere");
        } else if (layout == "link to a file") {
            dicom("a/1.dcm");
            // Unlike a link to a folder, a link to a file is followed. The file is reached through
            // a and through b, so the total and the number sent are 2 while the expected set holds
            // one UID.
            folder.addLink("b/alias.dcm", "../a/1.dcm");
            chosen = QStringList{folder.path("a"), folder.path("b")};
        } else if (layout == "named pipe in a folder") {
            dicom("1.dcm");
            // Opening a pipe for reading normally waits until someone opens it for writing. Nobody
            // does so here, so a store that tried to read it could hang.
            folder.addPipe("pipe");
        } else if (layout == "named pipe chosen") {
            folder.addPipe("pipe");
            chosen = QStringList{folder.path("pipe")};
        } else if (layout == "missing path") {
            chosen = QStringList{folder.path("gone.dcm")};
        } else if (layout == "device in a folder") {
            dicom("1.dcm");
            // The link resolves to a character device, so looking at the target, and not just at
            // the link, is what makes the walk pass over it.
            folder.addLink("null", "/dev/null");
        } else if (layout == "device chosen") {
            folder.addLink("null", "/dev/null");
            chosen = QStringList{folder.path("null")};
        }

        TestPeer peer;
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, chosen));
        run.run();

        // The total is the second info line, after the one that announces the counting. value()
        // gives an empty string if the line is missing, so the test fails without an access out of
        // range.
        QCOMPARE(run.infos().value(1), QString("Total files to sent: %1").arg(total));
        QStringList expectedWarnings;
        // Puts the path of this run's folder in place of %1; the rows are built before the folder
        // exists.
        for (const QString& warning : warnings) {
            expectedWarnings << warning.arg(folder.path());
        }
        // Both lists are sorted because the test is about which warnings appear and how many
        // times, not about the order in which the walk meets the entries.
        QStringList actualWarnings = run.warnings();
        actualWarnings.sort();
        expectedWarnings.sort();
        QCOMPARE(actualWarnings, expectedWarnings);
        QCOMPARE(run.errors(), QStringList());
        QCOMPARE(run.counts(), counts);
        // The report says in words what is wrong with a file it skipped.
        QStringList skipReasons;
        // A skipped DICOMDIR has just that word as its error and is left out here; its warning was
        // compared above. What remains are the reasons given for files that could not be read as
        // DICOM.
        for (const StoreRecord& record : run.report.records) {
            if (record.outcome == StoreOutcome::Skipped && record.error != "DICOMDIR") {
                skipReasons << QString::fromStdString(record.error);
            }
        }
        if (layout == "DICOM, not DICOM and DICOMDIR") {
            QCOMPARE(skipReasons,
                     QStringList{
                         QString("'%1/readme.txt' is not a DICOM file (no preamble and no readable data set)")
                             .arg(folder.path())});
        } else if (layout == "missing path") {
            QCOMPARE(skipReasons, QStringList{QString("'%1/gone.dcm' does not exist").arg(folder.path())});
        }
        // The map is keyed by SOP Instance UID and keeps duplicates. Its size therefore counts
        // transfers, and the set built from its keys shows which instances arrived.
        const QMultiMap<QString, QString> stored = storedByPeer(peer);
        QCOMPARE(stored.size(), sent);
        // The link to a file sends the same instance a second time; anything else goes once.
        QCOMPARE(QSet<QString>(stored.keyBegin(), stored.keyEnd()), expected);
        QCOMPARE(run.infos().mid(run.infos().size() - 2, 1), QStringList{"Store finished"});
    }

    void unreadableFolderIsNamedAndTheRestGoes_data() { addModeRows(); }

    void unreadableFolderIsNamedAndTheRestGoes()
    {
        QFETCH(Mode, mode);
        Folder folder;
        const QString uid = QString::fromStdString(folder.addDicom("open/1.dcm"));
        folder.addDicom("closed/2.dcm");
        // Empty permissions take away reading, writing and entering for everyone, the owner
        // included.
        QVERIFY(QFile::setPermissions(folder.path("closed"), QFileDevice::Permissions()));
        TestPeer peer;
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        // A process with superuser rights can list the folder in spite of its permissions. The
        // argument asks for a run to which they apply, and permissionsApplied tells whether that
        // was achieved.
        run.run(true);
        if (!run.permissionsApplied) {
            // QSKIP leaves the function at once, so the permissions are restored first; an
            // ordinary user could not empty the folder without them.
            QFile::setPermissions(folder.path("closed"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QSKIP("file permissions cannot be made to apply to this process");
        }
        // Restored before the comparisons, since a failing QCOMPARE or QVERIFY returns from the
        // function and would leave the folder closed.
        QFile::setPermissions(folder.path("closed"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QCOMPARE(run.warnings(),
                 QStringList{QString("Skipping folder '%1' since it cannot be read: Permission denied")
                                 .arg(folder.path("closed"))});
        // The file in the closed folder cannot be seen, so it is missing from the total and is not
        // counted as skipped either: the warning is the sole trace of it.
        QVERIFY(run.infos().contains("Total files to sent: 1"));
        QCOMPARE(run.counts(), QString("1/0/0/0/0"));
        QCOMPARE(storedByPeer(peer).keys(), QStringList{uid});
    }

    void noFilesToStore()
    {
        Folder folder;
        folder.addFolder("empty");
        // Nothing may be sent anywhere: a held port on which nothing listens.
        ClosedLoopbackPort nowhere;
        StoreRun run(storeConfig(nowhere.port(), Mode::OneAtATime, {folder.path()}));
        run.run();
        // With nothing to send, the log ends after the total: neither "Store finished" nor a
        // summary line follows.
        QCOMPARE(run.infos(),
                 (QStringList{"Checking how many files need to be sent...", "Total files to sent: 0"}));
        QCOMPARE(run.errors(), QStringList{"Store failed: No files to store"});
        // Even a store that ends this early must report its end, and exactly once, or whoever
        // waits for it would never go on.
        QCOMPARE(run.finishedCount, 1);
        QCOMPARE(run.report.summary.total, std::size_t(0));
    }

    // The lines of one file sent on its own, the progress and the record.
    void oneFileIsLoggedProgressedAndRecorded()
    {
        Folder folder;
        const std::string uid = folder.addDicom("one.dcm");
        TestPeer peer;
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), Mode::OneAtATime, {folder.path("one.dcm")}));
        run.run();

        // The size is checked first, as the lines are then accessed by index.
        const QStringList infos = run.infos();
        QCOMPARE(infos.size(), 5);
        QCOMPARE(infos[0], QString("Checking how many files need to be sent..."));
        QCOMPARE(infos[1], QString("Total files to sent: 1"));
        QCOMPARE(infos[2], QString("Sending file '%1' from 'ORVANE' to 'TESTPEER' at '127.0.0.1:%2'")
                               .arg(folder.path("one.dcm"))
                               .arg(peer.port()));
        QCOMPARE(infos[3], QString("Store finished"));
        // The elapsed time varies, so the pattern fixes just its form, with one decimal place, and
        // the words and numbers around it.
        QVERIFY2(
            infos[4].contains(QRegularExpression(
                "^1 sent, 0 sent with warning, 0 failed, 0 skipped, 0 not sent; elapsed time \\d+\\.\\d s$")),
            qPrintable(infos[4]));
        QVERIFY(run.log.debugs().last().contains("C-STORE RSP"));

        // One report before the file goes, with nothing done, and one after it. The bytes counted
        // are those of the file on disk, not of the data set sent over the network.
        QCOMPARE(run.progresses.size(), std::size_t(2));
        QCOMPARE(run.progresses.front().filesDone, std::size_t(0));
        QCOMPARE(run.progresses.back().filesDone, std::size_t(1));
        QCOMPARE(run.progresses.back().filesTotal, std::size_t(1));
        QCOMPARE(run.progresses.back().bytesSent,
                 static_cast<std::uint64_t>(QFileInfo(folder.path("one.dcm")).size()));

        QCOMPARE(run.report.records.size(), std::size_t(1));
        const StoreRecord& record = run.report.records.front();
        QCOMPARE(QString::fromStdString(record.path), folder.path("one.dcm"));
        QCOMPARE(record.outcome, StoreOutcome::Sent);
        QCOMPARE(record.sopInstanceUid, uid);
        QCOMPARE(record.status.value_or(0xffff), std::uint16_t(0));
        QCOMPARE(record.statusMeaning, std::string("Success"));
        QVERIFY(record.error.empty());
    }

    void singleAssociationCarries200FilesOfOneClass()
    {
        Folder folder;
        for (int i = 0; i < 200; ++i) {
            // Padded to three digits, f000.dcm to f199.dcm, so that order by name is also order by
            // number.
            folder.addDicom(QString("f%1.dcm").arg(i, 3, 10, QChar('0')));
        }
        TestPeer peer;
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), Mode::Single, {folder.path()}));
        run.run();

        QCOMPARE(run.counts(), QString("200/0/0/0/0"));
        QCOMPARE(storedByPeer(peer).size(), 200);
        // One request proposing one context: 200 files that share SOP class and transfer syntax
        // need a single presentation context, not one for each file.
        QCOMPARE(peerLines(peer, "association requested"), 1);
        QCOMPARE(peerLines(peer, "TESTPEER with 1 contexts"), 1);
        // In this mode the log names the connection once for the association ("Sending files"),
        // not once for each file.
        QCOMPARE(run.infos().count("Sending files from 'ORVANE' to 'TESTPEER' at '127.0.0.1:" +
                                   QString::number(peer.port()) + "'"),
                 1);
    }

    // Memory stays bounded however many files go: a file is held from its reading until its request has gone,
    // and only the next one is read meanwhile (one per worker in parallel).
    void noFileIsKeptAfterItWent_data() { addModeRows(); }

    void noFileIsKeptAfterItWent()
    {
        QFETCH(Mode, mode);
        Folder folder;
        for (int i = 0; i < 40; ++i) {
            folder.addDicom(QString("f%1.dcm").arg(i, 3, 10, QChar('0')));
        }
        TestPeer peer;
        QVERIFY(peer.port());
        StoreTaskConfig config = storeConfig(peer.port(), mode, {folder.path()});
        // With two workers the bound of 2 checked below fits every mode: two files being sent in
        // parallel, or one on its way while the next is read.
        config.workers = 2;
        StoreRun run(std::move(config));
        // The counters belong to the class and not to a run, so a peak left by an earlier test
        // would otherwise be measured here.
        StoreJob::resetMostFilesHeld();
        run.run();

        QCOMPARE(run.counts(), QString("40/0/0/0/0"));
        QVERIFY2(StoreJob::mostFilesHeld() <= 2, qPrintable(QString::number(StoreJob::mostFilesHeld())));
        // Checked while run is still alive: the report may keep its records, but no file may still
        // be held once the store has ended.
        QCOMPARE(StoreJob::filesHeld(), std::size_t(0));
    }

    void moreThan128PairsOpenASecondAssociation()
    {
        Folder folder;
        for (int i = 0; i < 130; ++i) {
            // The second argument is the SOP class. 130 different classes in one transfer syntax
            // make 130 pairs to propose.
            folder.addDicom(QString("f%1.dcm").arg(i), "1.2.826.0.1.5550199.99." + std::to_string(i));
        }
        TestPeer peer;
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), Mode::Single, {folder.path()}));
        run.run();

        QCOMPARE(run.counts(), QString("130/0/0/0/0"));
        QCOMPARE(storedByPeer(peer).size(), 130);
        // Presentation context IDs are the odd numbers from 1 to 255, so one association can
        // propose at most 128. The 130 pairs are split into 128 and 2, and all files still arrive.
        QCOMPARE(peerLines(peer, "association requested"), 2);
        QCOMPARE(peerLines(peer, "TESTPEER with 128 contexts"), 1);
        QCOMPARE(peerLines(peer, "TESTPEER with 2 contexts"), 1);
    }

    // Files that cannot go fail one by one; the association carries the others.
    void singleAssociationWithFilesFailingMidway()
    {
        Folder folder;
        const std::string refused = "1.2.826.0.1.5550199.99.7";
        for (int i = 0; i < 5; ++i) {
            folder.addDicom(QString("good%1.dcm").arg(i));
        }
        // Five good files share the folder with four that cannot go, each for a different reason:
        // no instance UID, not DICOM at all, a class the peer refuses, and pixel data that cannot
        // be converted.
        auto withoutInstance = makeDatasetWithoutPixels(UID_SecondaryCaptureImageStorage);
        withoutInstance->findAndDeleteElement(DCM_SOPInstanceUID);
        folder.add("no-instance.dcm", *withoutInstance);
        folder.addText("text.dcm");
        folder.addDicom("refused.dcm", refused);
        auto damaged =
            J2kTest::makeEncapsulated(J2kTest::mono8(), {{}, {0xff, 0x4f, 0xff, 0x51, 0x00, 0x01}});
        folder.add("damaged.dcm", *damaged);

        TestPeer peer({"--refuse", QString::fromStdString(refused)});
        QVERIFY(peer.port());
        StoreTaskConfig config = storeConfig(peer.port(), Mode::Single, {folder.path()});
        // A fixed target makes the store convert the damaged file, which is where it fails. It
        // also limits the proposal to one transfer syntax, the one named in the error for the
        // refused class.
        config.target = TransferSyntax::ExplicitVrLittleEndian;
        StoreRun run(std::move(config));
        run.run();

        // The five good files are sent; no-instance, refused and damaged fail; text.dcm is
        // skipped, since its content and not its suffix decides.
        QCOMPARE(run.counts(), QString("5/0/3/1/0"));
        QCOMPARE(storedByPeer(peer).size(), 5);
        QCOMPARE(peerLines(peer, "association requested"), 1);
        QStringList errors = run.errors();
        // Sorting makes the indexes below independent of the order of sending: "Failed to convert"
        // comes before "Store failed: Mandatory", and that before "Store failed: The peer".
        errors.sort();
        QCOMPARE(errors.size(), 3);
        // Just the beginning is compared, as the rest is the decoder's own message.
        QVERIFY2(errors[0].startsWith("Failed to convert dataset: Failed to convert dataset from "
                                      "'1.2.840.10008.1.2.4.90' to '1.2.840.10008.1.2.1': "),
                 qPrintable(errors[0]));
        QCOMPARE(errors[1],
                 QString("Store failed: Mandatory attribute SOPInstanceUID is empty or does not exist"));
        QCOMPARE(errors[2],
                 QString("Store failed: The peer accepts SOP class %1 in none of the transfer syntaxes "
                         "proposed (Explicit VR Little Endian)")
                     .arg(QString::fromStdString(refused)));
        QCOMPARE(run.warnings(), QStringList{QString("Skipping file '%1' since it is not a valid DICOM file")
                                                 .arg(folder.path("text.dcm"))});
    }

    // A file without SOP Class UID fails on its own and spoils nobody's proposal.
    void fileWithoutSopClassFailsAlone_data() { addModeRows(); }

    void fileWithoutSopClassFailsAlone()
    {
        QFETCH(Mode, mode);
        Folder folder;
        folder.addDicom("good1.dcm");
        folder.addDicom("good2.dcm");
        auto withoutClass = makeDatasetWithoutPixels(UID_SecondaryCaptureImageStorage);
        withoutClass->findAndDeleteElement(DCM_SOPClassUID);
        folder.add("no-class.dcm", *withoutClass);
        TestPeer peer;
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        run.run();
        QCOMPARE(run.errors(),
                 QStringList{"Store failed: Mandatory attribute SOPClassUID is empty or does not exist"});
        QCOMPARE(run.counts(), QString("2/0/1/0/0"));
        QCOMPARE(storedByPeer(peer).size(), 2);
        // An association without contexts could carry nothing. In the modes that send a file on
        // its own, the file without a class has nothing to propose, so its failure must come
        // before any request.
        QCOMPARE(peerLines(peer, " with 0 contexts"), 0);
    }

    // The peer hangs up at the first request: that file fails, the rest of the association is not sent.
    void brokenAssociationLeavesTheRestNotSent()
    {
        Folder folder;
        for (int i = 0; i < 5; ++i) {
            folder.addDicom(QString("f%1.dcm").arg(i));
        }
        TestPeer peer({"--requests", "hang-up"});
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), Mode::Single, {folder.path()}));
        run.run();
        // Five files: the one in flight fails and the four behind it count as not sent. They are
        // not failures, so there is one error and not five.
        QCOMPARE(run.counts(), QString("0/0/1/0/4"));
        QCOMPARE(run.errors().size(), 1);
        // Whether the closed connection is noticed while writing the request or while waiting for
        // the response depends on timing, so either text is accepted.
        QVERIFY2(run.errors()[0].startsWith("Store failed: Receiving C-STORE-RSP failed: ") ||
                     run.errors()[0].startsWith("Store failed: Sending C-STORE-RQ failed: "),
                 qPrintable(run.errors()[0]));
        QCOMPARE(run.infos().last(), QString::fromStdString(summaryText(run.report.summary)));
    }

    // A peer that never answers holds a file no longer than the network limit, in every mode.
    void silentPeerEndsWithinTheLimit_data() { addModeRows(); }

    void silentPeerEndsWithinTheLimit()
    {
        QFETCH(Mode, mode);
        Dicom::setNetworkTimeout(std::chrono::seconds(1));
        // The guard also runs when a failing check returns early. It is declared before the peer
        // and the run, so it is destroyed after them and the short limit holds for as long as they
        // exist.
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(30)); });
        Folder folder;
        folder.addDicom("one.dcm");
        TestPeer peer({"--requests", "silent"});
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        QElapsedTimer timer;
        timer.start();
        run.run();
        // One limit for the response and at most one for the release.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        // A small file fits into the socket buffers, so sending it succeeds although the peer
        // reads nothing, and the error comes from the wait for the response.
        QCOMPARE(run.errors().size(), 1);
        QVERIFY2(run.errors()[0].startsWith("Store failed: Receiving C-STORE-RSP failed: "),
                 qPrintable(run.errors()[0]));
        QCOMPARE(run.counts(), QString("0/0/1/0/0"));
    }

    // A peer that stops reading while a large file is being written: the blocked write ends by the network
    // limit with words that say what failed, in every mode.
    void peerThatStopsReadingEndsByTheLimit_data() { addModeRows(); }

    void peerThatStopsReadingEndsByTheLimit()
    {
        QFETCH(Mode, mode);
        Dicom::setNetworkTimeout(std::chrono::seconds(2));
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(30)); });
        Folder folder;
        // 32 MB of pixels: more than the socket buffers of both sides take.
        J2kTest::ImageLayout layout = J2kTest::ct16();
        // 4096 x 4096 pixels of 2 bytes are 33,554,432 bytes. A smaller image could fit into the
        // buffers, and the test would then end in the wait for the response instead of in the
        // write.
        layout.columns = 4096;
        layout.rows = 4096;
        folder.add("large.dcm", *J2kTest::makeDataset(layout));
        TestPeer peer({"--requests", "silent"});
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        QElapsedTimer timer;
        timer.start();
        run.run();

        // The write's limit, then at most one limit for the release; well below the run's own deadline.
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(run.counts(), QString("0/0/1/0/0"));
        QCOMPARE(run.errors().size(), 1);
        // "Sending" and not "Receiving" proves that the limit ended the write itself.
        QVERIFY2(run.errors()[0].startsWith("Store failed: Sending C-STORE-RQ failed: "),
                 qPrintable(run.errors()[0]));
    }

    void parallelWorkers_data()
    {
        QTest::addColumn<unsigned>("workers");
        // Zero workers must behave as one: otherwise nobody would take the files, and the store
        // would send nothing. The u suffix gives the values the type of the column.
        QTest::newRow("0 workers: one") << 0u;
        QTest::newRow("1 worker") << 1u;
        QTest::newRow("8 workers") << 8u;
    }

    void parallelWorkers()
    {
        QFETCH(unsigned, workers);
        Folder folder;
        QSet<QString> expected;
        for (int i = 0; i < 20; ++i) {
            // Spreads the files over d0, d1 and d2, with 7, 7 and 6 files, so the workers share
            // files from several folders.
            expected << QString::fromStdString(folder.addDicom(QString("d%1/f%2.dcm").arg(i % 3).arg(i)));
        }
        TestPeer peer;
        QVERIFY(peer.port());
        StoreTaskConfig config = storeConfig(peer.port(), Mode::Parallel, {folder.path()});
        config.workers = workers;
        StoreRun run(std::move(config));
        run.run();

        QCOMPARE(run.counts(), QString("20/0/0/0/0"));
        const QMultiMap<QString, QString> stored = storedByPeer(peer);
        QCOMPARE(stored.size(), 20);
        QCOMPARE(QSet<QString>(stored.keyBegin(), stored.keyEnd()), expected);
        // In parallel mode each file has an association of its own, whatever the number of
        // workers: 20 files, 20 requests.
        QCOMPARE(peerLines(peer, "association requested"), 20);
        QCOMPARE(run.report.records.size(), std::size_t(20));
        // The largest value is taken and not the last one, so the test does not rely on the order
        // in which reports from several workers arrive.
        std::size_t largest = 0;
        for (const StoreProgress& progress : run.progresses) {
            largest = std::max(largest, progress.filesDone);
        }
        QCOMPARE(largest, std::size_t(20));
    }

    // Stop lets the file in flight finish; the rest is counted as not sent.
    void stopLeavesTheRestNotSent_data() { addModeRows(); }

    void stopLeavesTheRestNotSent()
    {
        QFETCH(Mode, mode);
        Folder folder;
        for (int i = 0; i < 12; ++i) {
            folder.addDicom(QString("f%1.dcm").arg(i));
        }
        TestPeer peer;
        QVERIFY(peer.port());
        StoreTaskConfig config = storeConfig(peer.port(), mode, {folder.path()});
        config.workers = 2;
        StoreRun run(std::move(config));
        // Asks to stop as soon as the third file is done, from the thread that finished it.
        QObject::connect(
            &run.task, &StoreTask::progress, &run.task,
            [&run](const StoreProgress& progress) {
                // Later reports can meet this condition again, so cancel() may be called more than
                // once; the single warning expected below shows that repeated calls add nothing to
                // the log.
                if (progress.filesDone >= 3) {
                    run.task.cancel();
                }
            },
            Qt::DirectConnection);
        // The direct connection above runs the lambda inside the emitting call, so the stop is
        // requested before that thread goes on to its next file. A queued call would wait for the
        // event loop of the task's thread, and more files could go meanwhile.
        run.run();

        const StoreSummary& summary = run.report.summary;
        // Three files are done when the stop is asked for, and up to two more may already be on
        // their way, so the exact number depends on timing. The checks after it hold for any of
        // these: with 4 sent, 8 must be not sent, and the peer must have 4.
        QVERIFY2(summary.sent >= 3 && summary.sent <= 5, qPrintable(run.counts()));
        QCOMPARE(summary.sent + summary.notSent, std::size_t(12));
        QCOMPARE(summary.failed + summary.skipped + summary.sentWithWarning, std::size_t(0));
        QCOMPARE(run.warnings(), QStringList{"Store stopped: the files not sent yet are left out"});
        QCOMPARE(storedByPeer(peer).size(), static_cast<int>(summary.sent));
        QCOMPARE(run.infos().last(), QString::fromStdString(summaryText(summary)));
        // A stopped store closes with its own line in place of "Store finished", so the log cannot
        // be mistaken for that of a complete run.
        QVERIFY(run.infos().contains("Store stopped"));
        QVERIFY(!run.infos().contains("Store finished"));
    }
};

// Provides main() with a QCoreApplication, so the tests need no display. The moc output is
// included below because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(StoreTaskTest)
#include "tst_storetask.moc"
