#include "DumpTestFiles.h"
#include "FilePermissions.h"
#include "PipeDeadline.h"
#include "TagTree.h"

#include "tasks/DumpTagsTask.h"
#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcuid.h>

#include <QtTest>

#include <filesystem>

using namespace Quillon;

namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::vector<DcmTag>)

namespace {

QString pathText(const fs::path& path)
{
    return QString::fromStdString(path.u8string());
}

fs::path fsPath(const QString& path)
{
    return fs::u8path(path.toStdString());
}

// One run of a job on this thread, with everything it said and sent.
struct Run
{
    QList<QPair<MessageCategory, QString>> messages;
    std::optional<std::vector<DumpTagsResult>> results;
    QList<int> filesRead;

    QStringList lines(MessageCategory category) const
    {
        QStringList found;
        for (const auto& [lineCategory, text] : messages) {
            if (lineCategory == category) {
                found << text;
            }
        }
        return found;
    }

    // Each row as "path: value | value ...", sorted by path.
    QStringList rows() const
    {
        QStringList texts;
        for (const DumpTagsResult& result : *results) {
            QStringList values;
            for (const auto& tagValue : result.tagValues) {
                values << tagValue.second;
            }
            texts << row(pathText(result.sourcePath), values);
        }
        texts.sort();
        return texts;
    }

    static QString row(const QString& path, const QStringList& values)
    {
        return path + ": " + values.join(" | ");
    }
};

// Runs the job; `started` may look at it first (to cancel it from one of its signals, say).
Run runJob(std::vector<DcmTag> tags, const QStringList& paths,
           const std::function<void(DumpTagsTask&, Run&)>& started = {})
{
    Run run;
    Reporter reporter;
    std::vector<fs::path> fsPaths;
    for (const QString& path : paths) {
        fsPaths.push_back(fsPath(path));
    }
    DumpTagsTask task(std::move(tags), std::move(fsPaths), &reporter);
    QObject::connect(&reporter, &Reporter::newMessage, [&run](const QString& text, MessageCategory category) {
        run.messages.append({category, text});
    });
    QObject::connect(&task, &DumpTagsTask::dumpSucceeded, [&run](const std::vector<DumpTagsResult>& results) {
        if (run.results) {
            QFAIL("two results");
        }
        run.results = results;
    });
    QObject::connect(&task, &DumpTagsTask::filesRead, [&run](int count) { run.filesRead << count; });
    if (started) {
        started(task, run);
    }
    task.run();
    return run;
}

QString infoLine(const QString& path)
{
    return QString("Dumping tags for file '%1'").arg(path);
}

// What the walk says of what it passes over.
const QString notAFile("Skipping '%1' since it is neither a regular file nor a folder");
const QString linkNotFollowed("Skipping link '%1' to a folder since links inside folders are not followed");

QString tagFailure(const QString& name, const QString& path, const QString& reason)
{
    return QString("Failed to read tag '%1' from file '%2': %3").arg(name, path, reason);
}

} // namespace

class DumpTagsTaskTest : public QObject
{
    Q_OBJECT

private slots:
    void mixedFolder();
    void rowsKeepTheWalkOrder();
    void tagValues_data();
    void tagValues();
    void chosenPaths();
    void unreadableFolderIsNamedAndTheRestStays();
    void undecodableValueIsShownAndNamed();
    void nothingToDo_data();
    void nothingToDo();
    void emptyFolderGivesEmptyTable();
    void cancelMidWalkSendsNoResult();
    void resultsCrossToTheGuiThread();
};

// Rows for every DICOM file at any depth, with or without meta header, and for a link to one; an Error line
// and no row for a file that is not DICOM; an empty cell and an Error line for a missing tag; the pipe (never
// opened), the link loop and the dangling link passed over on purpose, each named in a Warning line.
void DumpTagsTaskTest::mixedFolder()
{
    TagTree::Folder folder;
    TagTree::makeMixed(folder);
    folder.addLink("self.dcm", "self.dcm"); // a link to itself: the loop the system gives up on
    const PipeDeadline deadline(folder.path("pipe"), 10000);

    const Run run = runJob(TagTree::tags(), {folder.path()});

    QVERIFY2(!deadline.expired(), "the pipe was opened");
    QVERIFY(run.results);
    const QString top = folder.path("top.dcm");
    const QString link = folder.path("link.dcm");
    const QString latin1 = folder.path("sub/latin1.dcm");
    const QString raw = folder.path("sub/raw.dcm");
    const QString nonAscii = folder.path(QString::fromUtf8("sub/deeper/ファイル é.dcm"));
    const QString notes = folder.path("notes.txt");
    const QString explicitLittle = UID_LittleEndianExplicitTransferSyntax;
    const QString imageType = "ORIGINAL\\PRIMARY\\AXIAL";
    QStringList expected{Run::row(top, {"Doe^John", "ID1", explicitLittle, imageType, "", "1.2.3.1"}),
                         Run::row(link, {"Doe^John", "ID1", explicitLittle, imageType, "", "1.2.3.1"}),
                         Run::row(latin1, {QString::fromUtf8("Müller^José"), "ID2", explicitLittle, imageType,
                                           "ISO_IR 100", "1.2.3.2"}),
                         Run::row(raw, {"Raw^Data", "ID1", "", imageType, "", "1.2.3.4"}),
                         Run::row(nonAscii, {"Roe^Jane", "", explicitLittle, imageType, "", "1.2.3.3"})};
    expected.sort();
    QCOMPARE(run.rows(), expected);

    QStringList infos = run.lines(MessageCategory::Info);
    infos.sort();
    QStringList expectedInfos{infoLine(top),      infoLine(link),  infoLine(latin1),
                              infoLine(nonAscii), infoLine(notes), infoLine(raw)};
    expectedInfos.sort();
    QCOMPARE(infos, expectedInfos);

    QStringList errors = run.lines(MessageCategory::Error);
    errors.sort();
    QStringList expectedErrors{
        QString("Dumping tags for file '%1' failed: %2.").arg(notes, DumpTestFiles::notDicomReason(notes)),
        tagFailure("SpecificCharacterSet", top, "Tag not found"),
        tagFailure("SpecificCharacterSet", link, "Tag not found"),
        tagFailure("SpecificCharacterSet", nonAscii, "Tag not found"),
        tagFailure("PatientID", nonAscii, "Tag not found"),
        tagFailure("TransferSyntaxUID", raw, "Tag not found"),
        tagFailure("SpecificCharacterSet", raw, "Tag not found")};
    expectedErrors.sort();
    QCOMPARE(errors, expectedErrors);
    QStringList warnings = run.lines(MessageCategory::Warning);
    warnings.sort();
    QStringList expectedWarnings{notAFile.arg(folder.path("pipe")), notAFile.arg(folder.path("dangling.dcm")),
                                 notAFile.arg(folder.path("self.dcm")),
                                 linkNotFollowed.arg(folder.path("sub/loop"))};
    expectedWarnings.sort();
    QCOMPARE(warnings, expectedWarnings);
    QCOMPARE(run.filesRead.last(), 6);
}

// Files are read two at a time, yet the rows, their values and the log lines keep the order in which the walk
// meets the files: the order of the file system's recursive listing.
void DumpTagsTaskTest::rowsKeepTheWalkOrder()
{
    TagTree::Folder folder;
    for (int i = 0; i < 150; ++i) {
        const QString relative = QString("a%1/b%2/file%3.dcm").arg(i % 3).arg(i % 5).arg(i);
        DcmDataset dataset = DumpTestFiles::baseDataset();
        dataset.putAndInsertString(DCM_PatientID, relative.toUtf8().constData());
        folder.save(relative, dataset);
    }
    QStringList listed;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fsPath(folder.path()))) {
        if (entry.is_regular_file()) {
            listed << pathText(entry.path());
        }
    }
    QCOMPARE(listed.size(), 150);

    const Run run = runJob({DcmTag(DCM_PatientID)}, {folder.path()});

    QVERIFY(run.results);
    QStringList rowPaths;
    for (const DumpTagsResult& result : *run.results) {
        rowPaths << pathText(result.sourcePath);
        QCOMPARE(folder.path(result.tagValues.at(0).second), pathText(result.sourcePath));
    }
    QCOMPARE(rowPaths, listed);
    QStringList expectedInfos;
    for (const QString& path : listed) {
        expectedInfos << infoLine(path);
    }
    QCOMPARE(run.lines(MessageCategory::Info), expectedInfos);
    QVERIFY(run.lines(MessageCategory::Error).isEmpty());
    QVERIFY(run.filesRead.size() > 1);
    QVERIFY(std::is_sorted(run.filesRead.begin(), run.filesRead.end()));
    QCOMPARE(run.filesRead.last(), 150);
}

// Values of one file with a sequence, pixel data and a private element after the pixel data. Only the top
// level is searched; a tag after the pixel data is read as well as one before it.
void DumpTagsTaskTest::tagValues_data()
{
    QTest::addColumn<int>("side"); // rows and columns of the image
    QTest::addColumn<std::vector<DcmTag>>("tags");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("errors"); // tag name: reason

    const DcmTag afterPixels(0x7FE1, 0x1001, EVR_LO);
    // A file small enough to be parsed whole in memory, and one whose pixel data (320 KB) lies beyond what is
    // read at once.
    for (const int side : {4, 400}) {
        const auto row = [side](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QString("%1, %2 pixels").arg(name).arg(side * side))) << side;
        };
        row("every value") << std::vector<DcmTag>{DcmTag(DCM_ImageType)}
                           << QStringList{"ORIGINAL\\PRIMARY\\AXIAL"} << QStringList();
        row("meta header") << std::vector<DcmTag>{DcmTag(DCM_TransferSyntaxUID), DcmTag(DCM_SOPInstanceUID)}
                           << QStringList{UID_LittleEndianExplicitTransferSyntax, "1.2.3.4.5"}
                           << QStringList();
        row("character set as declared")
            << std::vector<DcmTag>{DcmTag(DCM_SpecificCharacterSet), DcmTag(DCM_PatientName)}
            << QStringList{"ISO_IR 100", QString::fromUtf8("Müller^José")} << QStringList();
        row("only inside a sequence")
            << std::vector<DcmTag>{DcmTag(DCM_PatientName), DcmTag(DCM_SeriesInstanceUID)}
            << QStringList{QString::fromUtf8("Müller^José"), ""}
            << QStringList{"SeriesInstanceUID: Tag not found"};
        row("a sequence has no text")
            << std::vector<DcmTag>{DcmTag(DCM_ReferencedSeriesSequence)} << QStringList{""}
            << QStringList{"ReferencedSeriesSequence: Illegal call, perhaps wrong parameters"};
        row("after the pixel data") << std::vector<DcmTag>{DcmTag(DCM_PatientID), afterPixels}
                                    << QStringList{"ID1", "after the pixels"} << QStringList();
        row("numbers and padding") << std::vector<DcmTag>{DcmTag(DCM_Rows), DcmTag(DCM_PixelSpacing)}
                                   << QStringList{QString::number(side), "0.5\\0.25"} << QStringList();
        row("same tag twice") << std::vector<DcmTag>{DcmTag(DCM_PatientID), DcmTag(DCM_PatientID)}
                              << QStringList{"ID1", "ID1"} << QStringList();
    }
}

void DumpTagsTaskTest::tagValues()
{
    QFETCH(int, side);
    QFETCH(std::vector<DcmTag>, tags);
    QFETCH(QStringList, values);
    QFETCH(QStringList, errors);
    TagTree::Folder folder;
    DcmDataset dataset = TagTree::imageDataset("1.2.3.4.5");
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset.putAndInsertString(DCM_PatientName, "M\xfcller^Jos\xe9");
    dataset.putAndInsertString(DCM_PixelSpacing, "0.5 \\0.25");
    DcmItem* item = nullptr;
    dataset.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, -2);
    item->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.9");
    item->putAndInsertString(DCM_PatientName, "Inner^Name");
    const std::vector<Uint16> pixels(static_cast<std::size_t>(side * side), 7);
    dataset.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(side));
    dataset.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(side));
    dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    dataset.putAndInsertString(DcmTag(0x7FE1, 0x0010, EVR_LO), "ORVANE TEST");
    dataset.putAndInsertString(DcmTag(0x7FE1, 0x1001, EVR_LO), "after the pixels");
    folder.save("file.dcm", dataset);
    const QString path = folder.path("file.dcm");

    const Run run = runJob(tags, {path});

    QVERIFY(run.results);
    QCOMPARE(run.rows(), QStringList{Run::row(path, values)});
    const DumpTagsResult& result = run.results->front();
    QCOMPARE(result.tagValues.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        QCOMPARE(DcmTagKey(result.tagValues[i].first), DcmTagKey(tags[i]));
    }
    QStringList expectedErrors;
    for (const QString& error : errors) {
        const QString name = error.section(": ", 0, 0);
        expectedErrors << tagFailure(name, path, error.section(": ", 1));
    }
    QCOMPARE(run.lines(MessageCategory::Error), expectedErrors);
}

// Chosen entries are read in the order chosen; a pipe and a device are named as such in a Warning without
// being opened, a missing file gets the toolkit's reason in an Error.
void DumpTagsTaskTest::chosenPaths()
{
    TagTree::Folder folder;
    TagTree::makeMixed(folder);
    const QString pipe = folder.path("pipe");
    const QString missing = folder.path("missing.dcm");
    const QString top = folder.path("top.dcm");
    const PipeDeadline deadline(pipe, 10000);

    const Run run =
        runJob({DcmTag(DCM_SOPInstanceUID)}, {pipe, missing, folder.path("sub"), "/dev/null", top});

    QVERIFY2(!deadline.expired(), "the pipe was opened");
    QVERIFY(run.results);
    QStringList rowPaths;
    for (const DumpTagsResult& result : *run.results) {
        rowPaths << pathText(result.sourcePath);
    }
    // The three files of the folder "sub" at any depth, then the file chosen last.
    QCOMPARE(rowPaths.size(), 4);
    QCOMPARE(rowPaths.last(), top);
    QCOMPARE(run.lines(MessageCategory::Error),
             QStringList{QString("Dumping tags for file '%1' failed: %2.")
                             .arg(missing, DumpTestFiles::missingReason(missing))});
    QCOMPARE(
        run.lines(MessageCategory::Warning),
        (QStringList{
            QString("Dumping tags for file '%1' skipped: '%1' is a named pipe (FIFO), not a file.").arg(pipe),
            linkNotFollowed.arg(folder.path("sub/loop")),
            "Dumping tags for file '/dev/null' skipped: '/dev/null' is a character device, not a file."}));
    QCOMPARE(run.lines(MessageCategory::Info).mid(0, 2), (QStringList{infoLine(pipe), infoLine(missing)}));
}

// A folder that cannot be read is named in an Error line and passed over; every other file still has its
// row and the table comes.
void DumpTagsTaskTest::unreadableFolderIsNamedAndTheRestStays()
{
    TagTree::Folder folder;
    folder.save("open/1.dcm", TagTree::imageDataset("1.2.3.1"));
    folder.save("closed/2.dcm", TagTree::imageDataset("1.2.3.2"));
    folder.save("open/3.dcm", TagTree::imageDataset("1.2.3.3"));
    const QString closed = folder.path("closed");
    QVERIFY(QFile::setPermissions(closed, QFileDevice::Permissions()));
    const auto reopen = qScopeGuard([&] {
        QFile::setPermissions(closed,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    Run run;
    {
        const FilePermissionsApply permissions;
        if (!permissions.active()) {
            QSKIP("running as root, and file permissions cannot be made to apply to this thread");
        }
        run = runJob({DcmTag(DCM_SOPInstanceUID)}, {folder.path()});
    }

    QVERIFY(run.results);
    QCOMPARE(run.rows(), (QStringList{Run::row(folder.path("open/1.dcm"), {"1.2.3.1"}),
                                      Run::row(folder.path("open/3.dcm"), {"1.2.3.3"})}));
    QCOMPARE(
        run.lines(MessageCategory::Error),
        QStringList{QString("Skipping folder '%1' since it cannot be read: Permission denied").arg(closed)});
}

void DumpTagsTaskTest::nothingToDo_data()
{
    QTest::addColumn<bool>("withTags");
    QTest::addColumn<bool>("withPaths");
    QTest::addColumn<QString>("error");
    QTest::newRow("no tags") << false << true << "No tags to dump";
    QTest::newRow("no paths") << true << false << "No paths to dump";
    QTest::newRow("neither") << false << false << "No tags to dump";
}

void DumpTagsTaskTest::nothingToDo()
{
    QFETCH(bool, withTags);
    QFETCH(bool, withPaths);
    QFETCH(QString, error);
    TagTree::Folder folder;
    folder.save("1.dcm", DumpTestFiles::baseDataset());

    const Run run = runJob(withTags ? TagTree::tags() : std::vector<DcmTag>{},
                           withPaths ? QStringList{folder.path()} : QStringList{});

    QVERIFY(!run.results);
    QCOMPARE(run.messages.size(), 1);
    QCOMPARE(run.lines(MessageCategory::Error), QStringList{error});
}

void DumpTagsTaskTest::emptyFolderGivesEmptyTable()
{
    TagTree::Folder folder;
    folder.addFolder("empty/inside");

    const Run run = runJob(TagTree::tags(), {folder.path()});

    QVERIFY(run.results);
    QVERIFY(run.results->empty());
    QVERIFY(run.messages.isEmpty());
}

// Asked to stop while it walks, the job ends without sending a result.
void DumpTagsTaskTest::cancelMidWalkSendsNoResult()
{
    TagTree::Folder folder;
    for (int i = 0; i < 200; ++i) {
        folder.save(QString("f%1/%2.dcm").arg(i % 4).arg(i), DumpTestFiles::baseDataset());
    }

    const Run run = runJob({DcmTag(DCM_PatientID)}, {folder.path()}, [](DumpTagsTask& task, Run&) {
        QObject::connect(&task, &DumpTagsTask::filesRead, &task, [&task] { task.cancel(); });
    });

    QVERIFY(!run.results);
    QCOMPARE(run.filesRead.size(), 1);
    QVERIFY(run.lines(MessageCategory::Info).size() < 200);
}

// The result travels from the pool thread to this one through a queued connection.
void DumpTagsTaskTest::resultsCrossToTheGuiThread()
{
    TagTree::Folder folder;
    folder.save("1.dcm", DumpTestFiles::baseDataset());
    Reporter reporter;
    DumpTagsTask task({DcmTag(DCM_PatientName)}, {fsPath(folder.path())}, &reporter);
    QVERIFY(QMetaType::type("Quillon::DumpTagsResult") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("std::vector<DumpTagsResult>") != QMetaType::UnknownType);
    std::vector<DumpTagsResult> received;
    QThread* receivedOn = nullptr;
    connect(&task, &DumpTagsTask::dumpSucceeded, this, [&](const std::vector<DumpTagsResult>& results) {
        received = results;
        receivedOn = QThread::currentThread();
    });

    QFuture<void> future = startJob(task);
    QTRY_VERIFY_WITH_TIMEOUT(receivedOn != nullptr, 10000);
    future.waitForFinished();

    QCOMPARE(receivedOn, thread());
    QCOMPARE(received.size(), std::size_t(1));
    QCOMPARE(received.front().tagValues.front().second, QString("Doe^John"));
}

// A wanted value with bytes its character set does not have shows U+FFFD in its cell, the rest of it kept,
// and a Warning names the file, the element and the character set; values not asked for are not mentioned.
void DumpTagsTaskTest::undecodableValueIsShownAndNamed()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.dcm");
    QVERIFY(DumpTestFiles::saveUndecodable(path));

    const Run asked = runJob({DcmTag(DCM_PatientName)}, {path});
    QVERIFY(asked.results);
    QCOMPARE(asked.results->size(), std::size_t(1));
    QCOMPARE(asked.results->front().tagValues.front().second, QString::fromUtf8("Bad\xEF\xBF\xBD^Name"));
    QCOMPARE(
        asked.lines(MessageCategory::Warning),
        QStringList{QString("File '%1': The value of (0010,0010) PatientName could not be decoded from the "
                            "character set 'ISO_IR 192': the bytes that are not valid in it show as U+FFFD")
                        .arg(path)});

    const Run notAsked = runJob({DcmTag(DCM_PatientID)}, {path});
    QVERIFY(notAsked.lines(MessageCategory::Warning).isEmpty());
}

QTEST_GUILESS_MAIN(DumpTagsTaskTest)
#include "tst_DumpTagsTask.moc"
