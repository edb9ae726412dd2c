/*
 * Runs FolderDiffTask over small DICOM trees in a temporary folder and checks the entries, counts
 * and messages it reports. initTestCase() writes the trees once and the tests share them, so
 * changing one instance there shifts expected entries and counts in several tests. Tests that need
 * a result go through diff(), which runs the task to its end; those about failing and stopping
 * build the task themselves to watch both outcome signals. Entries are turned into text by
 * entryText(), so that whole lists can be compared at once.
 */
#include "DiffTestFiles.h"
#include "DumpTestFiles.h"
#include "TempTree.h"

#include "tasks/FolderDiff.h"

#include <QtTest>

using namespace Quillon;

namespace {

// "changed 1.2.3 left.dcm right.dcm 1": an entry with its files relative to their trees and, for a changed
// pair, its count of differences.
QString entryText(const FolderDiffEntry& entry, const QString& left, const QString& right)
{
    // Indexed by the numeric value of the entry's kind, so the order has to follow
    // FolderDiffEntry::Kind; a value past the sixth would read beyond the array.
    static const char* const kinds[] = {"only-left",      "only-right",      "changed",
                                        "duplicate-left", "duplicate-right", "unreadable"};
    QStringList parts{kinds[static_cast<int>(entry.kind)], entry.sopInstanceUid,
                      QDir(left).relativeFilePath(entry.leftFile),
                      QDir(right).relativeFilePath(entry.rightFile)};
    // A side without a file shows as a dash, so every entry has its left file third and its right
    // file fourth: an instance missing on the right reads "only-left 1.4 d.dcm -".
    if (entry.leftFile.isEmpty()) {
        parts[2] = "-";
    }
    if (entry.rightFile.isEmpty()) {
        parts[3] = "-";
    }
    if (entry.kind == FolderDiffEntry::Kind::Changed) {
        parts << QString::number(entry.counts.total());
    }
    // An empty UID still takes its place between two separators, which is why an unreadable file's
    // text has two spaces after its kind.
    return parts.join(' ');
}

// Puts the counts in the order of the counts column in layouts_data(), so that one comparison
// covers all six. Both places have to change together.
QList<int> countsOf(const FolderDiffCounts& counts)
{
    return {counts.identical, counts.different,  counts.onlyLeft,
            counts.onlyRight, counts.duplicates, counts.unreadable};
}

} // namespace

class FolderDiffTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void layouts_data();
    void layouts();
    void differencesKept();
    void unreadableFiles();
    void notFolders_data();
    void notFolders();
    void stopEndsWithoutResult();
    void summary();

private:
    // Writes the base data set with its own SOP Instance UID, changed, below the tree.
    void write(const QString& relative, const std::string& uid,
               const std::function<void(DcmDataset&)>& change = {});
    std::shared_ptr<const FolderDiff> diff(const QString& left, const QString& right,
                                           const QStringList& ignore, bool keep = false);

    TempTree m_tree;
};

void FolderDiffTest::write(const QString& relative, const std::string& uid,
                           const std::function<void(DcmDataset&)>& change)
{
    DcmDataset dataset = DumpTestFiles::baseDataset();
    dataset.putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
    // Runs after the UID is set, so a change could also replace the UID.
    if (change) {
        change(dataset);
    }
    // On failure QVERIFY leaves only this helper, not its caller; the failure is still recorded,
    // and QtTest then skips the tests when it happened in initTestCase().
    QVERIFY(DumpTestFiles::save(dataset, m_tree.pathForFile(relative)));
}

// Returns null when the task fails, since only diffSucceeded sets the result, so callers check it
// first. The ignore entries have to be valid, because the outcome of parse() is dereferenced
// directly. With keep set, entries carry their differences; without it, just the counts.
std::shared_ptr<const FolderDiff> FolderDiffTest::diff(const QString& left, const QString& right,
                                                       const QStringList& ignore, bool keep)
{
    FolderDiffTask task(m_tree.path(left).toStdString(), m_tree.path(right).toStdString(),
                        *DiffIgnoreList::parse(ignore), keep);
    std::shared_ptr<const FolderDiff> result;
    // The result has to be set by the time run() returns, as no event loop runs here to deliver a
    // later call.
    connect(&task, &FolderDiffTask::diffSucceeded, this,
            [&result](const std::shared_ptr<const FolderDiff>& diff) { result = diff; });
    connect(&task, &FolderDiffTask::diffFailed, this,
            [](const QString& message) { qWarning() << "failed:" << message; });
    task.run();
    return result;
}

// Two trees of one study in different layouts: the left flat, the right by study and series, with an
// instance missing on each side, one changed, and on the left a second file of an instance (changed, so
// that comparing it instead of the first would show).
void FolderDiffTest::initTestCase()
{
    using namespace DiffTestFiles;
    write("left/a.dcm", "1.1");
    // The expected entries pair a.dcm and list this file as the duplicate. Were it compared
    // instead, the pair 1.1 would count as different, and the first row of layouts_data() would
    // see 1, 2 in place of 2, 1.
    write("left/zz-again.dcm", "1.1", [](DcmDataset& d) { d.putAndInsertString(DCM_PatientName, "Other"); });
    write("left/b.dcm", "1.2");
    write("left/c.dcm", "1.3");
    write("left/d.dcm", "1.4");
    // The right tree has IM0001 in two series and shares no file name with the left, so only the
    // UIDs can bring the pairs together.
    write("right/study/series1/IM0001", "1.1");
    write("right/study/series1/IM0002", "1.2");
    write("right/study/series2/IM0001", "1.3", changePatientId);
    write("right/e.dcm", "1.5");

    // A file without meta header whose UID comes from its data set.
    DcmDataset bare = DumpTestFiles::baseDataset();
    bare.putAndInsertString(DCM_SOPInstanceUID, "1.1");
    // DcmDataset::saveFile() writes the data set alone; the meta header would come from a
    // DcmFileFormat.
    QVERIFY(
        bare.saveFile(m_tree.pathForFile("bare/x").toUtf8().constData(), EXS_LittleEndianImplicit).good());
    m_tree.addText("bare/notes.txt");
}

// The entries are compared in order too: in these rows they come by ascending UID. Identical pairs
// have no entry and show up in the counts alone.
void FolderDiffTest::layouts_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<QStringList>("ignore");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<int>>(
        "counts"); // identical, different, only left, only right, duplicates, unreadable

    QTest::newRow("different layouts")
        << "left"
        << "right" << QStringList{}
        << QStringList{"duplicate-left 1.1 zz-again.dcm -", "changed 1.3 c.dcm study/series2/IM0001 1",
                       "only-left 1.4 d.dcm -", "only-right 1.5 - e.dcm"}
        << QList<int>{2, 1, 1, 1, 1, 0};
    // Swapping the trees swaps the sides but not the order: 1.4 turns from only-left into
    // only-right and still comes before 1.5.
    QTest::newRow("the other way round")
        << "right"
        << "left" << QStringList{}
        << QStringList{"duplicate-right 1.1 - zz-again.dcm", "changed 1.3 study/series2/IM0001 c.dcm 1",
                       "only-right 1.4 - d.dcm", "only-left 1.5 e.dcm -"}
        << QList<int>{2, 1, 1, 1, 1, 0};
    // Without PatientID nothing differs in the pair 1.3, so it loses its entry and moves from
    // different to identical: 2 + 1 = 3.
    QTest::newRow("changed element ignored")
        << "left"
        << "right" << QStringList{"0010,0020"}
        << QStringList{"duplicate-left 1.1 zz-again.dcm -", "only-left 1.4 d.dcm -", "only-right 1.5 - e.dcm"}
        << QList<int>{3, 0, 1, 1, 1, 0};
    // The four UIDs each pair with themselves, while the second file of 1.1 counts once per side,
    // which makes two duplicates.
    QTest::newRow("a tree against itself")
        << "left"
        << "left" << QStringList{}
        << QStringList{"duplicate-left 1.1 zz-again.dcm -", "duplicate-right 1.1 - zz-again.dcm"}
        << QList<int>{4, 0, 0, 0, 2, 0};
}

void FolderDiffTest::layouts()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(QStringList, ignore);
    QFETCH(QStringList, entries);
    QFETCH(QList<int>, counts);

    const std::shared_ptr<const FolderDiff> result = diff(left, right, ignore);

    QVERIFY(result);
    QStringList texts;
    for (const FolderDiffEntry& entry : result->entries) {
        texts << entryText(entry, m_tree.path(left), m_tree.path(right));
        QVERIFY(entry.differences.empty());
    }
    QCOMPARE(texts, entries);
    QCOMPARE(countsOf(result->counts), counts);
}

void FolderDiffTest::differencesKept()
{
    const std::shared_ptr<const FolderDiff> result = diff("left", "right", {}, true);
    QVERIFY(result);
    const auto changed = std::find_if(result->entries.begin(), result->entries.end(), [](const auto& entry) {
        return entry.kind == FolderDiffEntry::Kind::Changed;
    });
    // Guards the dereferences below, which would be undefined if no changed entry were found.
    QVERIFY(changed != result->entries.end());
    QCOMPARE(int(changed->differences.size()), 1);
    QCOMPARE(changed->differences.front().path, QString("(0010,0020) PatientID"));
    QCOMPARE(changed->differences.front().rightValue, QString("ID2"));
}

// A file that is no DICOM file is listed with the reason; a data set without meta header is paired by the
// UID of its data set (and differs from its partner by the meta header, which the ignore list leaves out).
void FolderDiffTest::unreadableFiles()
{
    const std::shared_ptr<const FolderDiff> result = diff("bare", "left", {"0002,xxxx"});
    QVERIFY(result);
    QStringList texts;
    for (const FolderDiffEntry& entry : result->entries) {
        texts << entryText(entry, m_tree.path("bare"), m_tree.path("left"));
    }
    QCOMPARE(texts,
             (QStringList{"unreadable  notes.txt -", "duplicate-right 1.1 - zz-again.dcm",
                          "only-right 1.2 - b.dcm", "only-right 1.3 - c.dcm", "only-right 1.4 - d.dcm"}));
    QCOMPARE(result->entries.front().message, DumpTestFiles::notDicomReason(m_tree.path("bare/notes.txt")));
    // The identical pair is bare/x with left/a.dcm, both 1.1, and is visible only here, as it has
    // no entry.
    QCOMPARE(countsOf(result->counts), (QList<int>{1, 0, 0, 3, 1, 1}));
}

// {left} and {right} stand for the full paths, which are known only once the temporary tree
// exists; notFolders() fills them in.
void FolderDiffTest::notFolders_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<QString>("message");
    QTest::newRow("file left") << "left/a.dcm"
                               << "right"
                               << "'{left}' is no folder";
    QTest::newRow("missing right") << "left"
                                   << "nowhere"
                                   << "'{right}' does not exist";
}

void FolderDiffTest::notFolders()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(QString, message);
    FolderDiffTask task(m_tree.path(left).toStdString(), m_tree.path(right).toStdString(), DiffIgnoreList(),
                        false);
    // Both spies have to exist before run(), which emits the outcome before it returns.
    QSignalSpy failed(&task, &FolderDiffTask::diffFailed);
    QSignalSpy succeeded(&task, &FolderDiffTask::diffSucceeded);
    task.run();
    QCOMPARE(succeeded.size(), 0);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             message.replace("{left}", m_tree.path(left)).replace("{right}", m_tree.path(right)));
}

// A stop while the UIDs are read ends the job at once, without a result.
void FolderDiffTest::stopEndsWithoutResult()
{
    FolderDiffTask task(m_tree.path("left").toStdString(), m_tree.path("right").toStdString(),
                        DiffIgnoreList(), false);
    QSignalSpy succeeded(&task, &FolderDiffTask::diffSucceeded);
    QSignalSpy failed(&task, &FolderDiffTask::diffFailed);
    QList<int> phases;
    // The direct connection calls the lambda inside run(), so cancel() lands while the job is
    // still reading; a queued call would have to wait for an event loop.
    connect(
        &task, &FolderDiffTask::progress, this,
        [&](int phase, int, int total) {
            phases << phase;
            if (phase == FolderDiffTask::Reading && total > 0) {
                task.cancel();
            }
        },
        Qt::DirectConnection);
    task.run();
    QVERIFY(task.isCanceled());
    QVERIFY(!phases.contains(FolderDiffTask::Comparing));
    // A stop counts neither as success nor as failure, so both signals stay silent.
    QCOMPARE(succeeded.size(), 0);
    QCOMPARE(failed.size(), 0);
}

void FolderDiffTest::summary()
{
    FolderDiffCounts counts;
    counts.identical = 3;
    counts.different = 1;
    counts.onlyLeft = 2;
    // "0 only in b" is printed although it is zero, whereas duplicates and unreadable files are
    // left out until they are above zero.
    QCOMPARE(folderDiffSummary(counts, "a", "b"),
             QString("3 pairs identical, 1 different, 2 only in a, 0 only in b"));
    counts.duplicates = 2;
    counts.unreadable = 1;
    QCOMPARE(folderDiffSummary(counts, "a", "b"),
             QString("3 pairs identical, 1 different, 2 only in a, 0 only in b, 2 duplicates, 1 unreadable"));
}

QTEST_GUILESS_MAIN(FolderDiffTest)
#include "tst_FolderDiff.moc"
