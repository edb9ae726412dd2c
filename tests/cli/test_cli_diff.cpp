// "orvane diff" as a user runs it: the built executable in a process of its own, on files and folders made
// by the test.

#include "DiffTestFiles.h"
#include "DumpTestFiles.h"
#include "ProcessRun.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#ifndef ORVANE_EXECUTABLE
#error "ORVANE_EXECUTABLE must name the orvane executable"
#endif

namespace {

using Run = ProcessRun;

using Change = std::function<void(DcmDataset&)>;

} // namespace

// Runs the built executable's diff command in a temporary folder and compares its standard output,
// standard error and exit status with fixed expectations. initTestCase has to come first, because
// it writes the files and trees that the later slots name by relative path. The _data slots supply
// rows to the slot of the same name; files and folders pass theirs on to checkRow, while the JSON
// slots parse the output themselves. The expected status is 0 when no difference counts, 1 when
// one does and 2 when there was trouble, even if the rest could be compared.
class CliDiffTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test. If it fails, none of the tests run, so they
    // can rely on the files being there.
    void initTestCase();

    // Qt Test pairs a slot with its rows by the _data suffix. Renaming files without files_data
    // would leave checkRow with no columns to fetch.
    void files_data();
    void files();
    void filesJson();
    void trouble_data();
    void trouble();
    void folders_data();
    void folders();
    void foldersJson();
    void folderWithUnreadableFile();

private:
    // Takes the arguments after the word diff; the subcommand itself is put in front of them.
    Run run(const QStringList& arguments);
    // Works only from a slot whose current row has the columns arguments, exitCode and out with
    // exactly these types, since QFETCH ends the program on an unknown column or another type.
    void checkRow();
    // Writes the base data set, changed, to the file `name` below the test's folder.
    void write(const QString& name, const Change& change);
    // The same with its own SOP Instance UID.
    void writeInstance(const QString& name, const char* uid, const Change& change = {});

    // Holds the files for the life of the test object and is deleted with it. It is also the
    // working directory of the executable, so no absolute path shows up in the expected texts.
    QTemporaryDir m_dir;
};

// The row's arguments give the row's standard output and exit status, and nothing on standard error.
void CliDiffTest::checkRow()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);

    const Run result = run(arguments);

    // QCOMPARE leaves the function at the first mismatch. With the text first, a failing row shows
    // what was printed and not just a differing status.
    QCOMPARE(result.outText(), out);
    QCOMPARE(result.errText(), QString());
    QCOMPARE(result.exitCode, exitCode);
}

Run CliDiffTest::run(const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(environmentWithoutDisplay());
    // Lets the rows use names such as base.dcm, which the executable then repeats unchanged in its
    // output.
    process.setWorkingDirectory(m_dir.path());
    return runProcess(process, ORVANE_EXECUTABLE, QStringList{"diff"} + arguments, 30000);
}

void CliDiffTest::write(const QString& name, const Change& change)
{
    // Each file starts from a new base data set, so changes do not add up from one file to the
    // next. The change is called without a test, and an empty std::function would throw; that is
    // why base.dcm and same.dcm pass a lambda that does nothing.
    DcmDataset dataset = DumpTestFiles::baseDataset();
    change(dataset);
    // Makes the sub-folders that names such as treeB/s1/a need, and succeeds as well when they
    // exist already. A failing QVERIFY leaves only this method: initTestCase goes on with its next
    // file, but the failure is recorded against it.
    QVERIFY(QDir().mkpath(QFileInfo(m_dir.filePath(name)).absolutePath()));
    QVERIFY(DumpTestFiles::save(dataset, m_dir.filePath(name)));
}

void CliDiffTest::writeInstance(const QString& name, const char* uid, const Change& change)
{
    // The UID goes in before the change, so a change could still replace it. uid is kept as a bare
    // pointer, which is enough because write calls the lambda before it returns.
    write(name, [uid, change](DcmDataset& dataset) {
        dataset.putAndInsertString(DCM_SOPInstanceUID, uid);
        // The default argument is an empty function, and calling that would throw
        // std::bad_function_call.
        if (change) {
            change(dataset);
        }
    });
}

void CliDiffTest::initTestCase()
{
    using namespace DiffTestFiles;
    QVERIFY(m_dir.isValid());
    write("base.dcm", [](DcmDataset&) {});
    write("same.dcm", [](DcmDataset&) {});
    write("changed.dcm", changePatientId);
    write("inserted.dcm", addStudyDescription);
    write("items2.dcm", addSeriesItems(2));
    write("items3.dcm", addSeriesItems(3));
    write("latin1.dcm", latin1Names);
    write("utf8.dcm", utf8Names);
    write("pixels0.dcm", addPixels(0));
    write("pixels1.dcm", addPixels(1));
    write("private.dcm", addPrivate);
    QVERIFY(DumpTestFiles::writeNotDicom(m_dir.filePath("notes.txt")));
    QVERIFY(QDir().mkpath(m_dir.filePath("folder")));

    // One study in three layouts: flat with an instance of its own and one twice, by series with another of
    // its own and one changed, and flat again with the same files as by series.
    writeInstance("treeA/1.dcm", "2.1");
    writeInstance("treeA/2.dcm", "2.2");
    writeInstance("treeA/3.dcm", "2.3");
    writeInstance("treeA/4.dcm", "2.4");
    // Repeats the UID of treeA/1.dcm. The folder rows expect 5.dcm to be named as the duplicate,
    // while 1.dcm is the one that gets paired.
    writeInstance("treeA/5.dcm", "2.1");
    writeInstance("treeB/s1/a", "2.1");
    writeInstance("treeB/s1/b", "2.2");
    writeInstance("treeB/s2/c", "2.3", changePatientId);
    writeInstance("treeB/x.dcm", "2.5");
    writeInstance("treeC/IM1", "2.1");
    writeInstance("treeC/IM2", "2.2");
    // Has the same changed patient ID as treeB/s2/c, so treeB and treeC hold equal instances and
    // differ only in layout.
    writeInstance("treeC/IM3", "2.3", changePatientId);
    writeInstance("treeC/IM5", "2.5");
    writeInstance("treeD/1.dcm", "2.1");
    QVERIFY(DumpTestFiles::writeNotDicom(m_dir.filePath("treeD/notes.txt")));
}

void CliDiffTest::files_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");

    QTest::newRow("same") << QStringList{"base.dcm", "same.dcm"} << 0 << "identical\n";
    QTest::newRow("changed value") << QStringList{"base.dcm", "changed.dcm"} << 1
                                   << "changed (0010,0020) PatientID: \"ID1\" -> \"ID2\"\n"
                                      "1 changed, 0 only in base.dcm, 0 only in changed.dcm\n";
    // This row and the next compare the same two files with the sides swapped. The line names
    // whichever path has the element, and the count moves from the right side (0, 0, 1) to the
    // left (0, 1, 0).
    QTest::newRow("inserted element")
        << QStringList{"base.dcm", "inserted.dcm"} << 1
        << "only in inserted.dcm (0008,1030) StudyDescription: \"Bench study\"\n"
           "0 changed, 0 only in base.dcm, 1 only in inserted.dcm\n";
    QTest::newRow("removed element") << QStringList{"inserted.dcm", "base.dcm"} << 1
                                     << "only in inserted.dcm (0008,1030) StudyDescription: \"Bench study\"\n"
                                        "0 changed, 1 only in inserted.dcm, 0 only in base.dcm\n";
    // A whole extra item is one difference, whatever it contains, and items are counted from 1:
    // two items against three gives item 3.
    QTest::newRow("extra item") << QStringList{"items2.dcm", "items3.dcm"} << 1
                                << "only in items3.dcm (0008,1115) ReferencedSeriesSequence item 3\n"
                                   "0 changed, 0 only in items2.dcm, 1 only in items3.dcm\n";
    // The person names are stored in different encodings but have to compare as equal text, so the
    // character set element is the only change reported.
    QTest::newRow("character set, same names")
        << QStringList{"latin1.dcm", "utf8.dcm"} << 1
        << "changed (0008,0005) SpecificCharacterSet: \"ISO_IR 100\" -> \"ISO_IR 192\"\n"
           "1 changed, 0 only in latin1.dcm, 0 only in utf8.dcm\n";
    // Both values have 8192 bytes and still count as changed, so the content is compared and only
    // the lengths are printed.
    QTest::newRow("pixel data") << QStringList{"pixels0.dcm", "pixels1.dcm"} << 1
                                << "changed (7fe0,0010) PixelData: 8192 bytes -> 8192 bytes\n"
                                   "1 changed, 0 only in pixels0.dcm, 0 only in pixels1.dcm\n";
    QTest::newRow("ignored tag") << QStringList{"base.dcm", "changed.dcm", "--ignore", "0010,0020"} << 0
                                 << "identical, 1 ignored\n";
    // The options may stand before the paths. The pattern 0010,xxxx takes out the differing
    // PatientID (0010,0020), but StudyDescription in group 0008 remains, so the status is 1 and
    // the ignored difference is counted at the end of the summary.
    QTest::newRow("ignored group, another counts")
        << QStringList{"--ignore", "0010,xxxx", "inserted.dcm", "changed.dcm"} << 1
        << "only in inserted.dcm (0008,1030) StudyDescription: \"Bench study\"\n"
           "0 changed, 1 only in inserted.dcm, 0 only in changed.dcm, 1 ignored\n";
    QTest::newRow("ignored private") << QStringList{"base.dcm", "private.dcm", "--ignore", "private"} << 0
                                     << "identical, 2 ignored\n";
    // A repeated --ignore adds to the earlier one: one difference falls to each tag, which makes 2
    // ignored and status 0.
    QTest::newRow("two ignore options")
        << QStringList{"inserted.dcm", "changed.dcm", "--ignore", "0010,0020", "--ignore", "0008,1030"} << 0
        << "identical, 2 ignored\n";
}

void CliDiffTest::files()
{
    checkRow();
}

void CliDiffTest::filesJson()
{
    const Run result = run({"--json", "items2.dcm", "items3.dcm", "--ignore", "0002,0003"});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errText(), QString());
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(result.out, &error).object();
    // Text that is not JSON would otherwise turn into an empty object and fail later on some
    // value, with a less useful message.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object["left"].toString(), QString("items2.dcm"));
    QCOMPARE(object["right"].toString(), QString("items3.dcm"));
    const QJsonObject summary = object["summary"].toObject();
    QCOMPARE(summary["identical"].toBool(), false);
    QCOMPARE(summary["changed"].toInt(), 0);
    QCOMPARE(summary["onlyLeft"].toInt(), 0);
    QCOMPARE(summary["onlyRight"].toInt(), 1);
    // The ignored tag 0002,0003 meets no difference between these files, so naming it must not
    // raise the count.
    QCOMPARE(summary["ignored"].toInt(), 0);
    const QJsonArray differences = object["differences"].toArray();
    QCOMPARE(differences.size(), 1);
    const QJsonObject item = differences[0].toObject();
    QCOMPARE(item["kind"].toString(), QString("only-right"));
    QCOMPARE(item["tag"].toString(), QString("(0008,1115)"));
    QCOMPARE(item["keyword"].toString(), QString("ReferencedSeriesSequence"));
    QCOMPARE(item["item"].toInt(), 3);
    QCOMPARE(item["right"].toString(), QString("1 element"));
    // For a difference on one side only, the key of the other side is absent, not present with an
    // empty value.
    QVERIFY(!item.contains("left"));

    const Run changed = run({"--json", "base.dcm", "changed.dcm"});
    QCOMPARE(changed.exitCode, 1);
    const QJsonArray list = QJsonDocument::fromJson(changed.out).object()["differences"].toArray();
    QCOMPARE(list.size(), 1);
    const QJsonObject value = list[0].toObject();
    QCOMPARE(value["kind"].toString(), QString("changed"));
    QCOMPARE(value["tag"].toString(), QString("(0010,0020)"));
    QCOMPARE(value["keyword"].toString(), QString("PatientID"));
    // JSON carries the bare value, while the text output puts it in quotes.
    QCOMPARE(value["left"].toString(), QString("ID1"));
    QCOMPARE(value["right"].toString(), QString("ID2"));

    const Run same = run({"--json", "base.dcm", "same.dcm"});
    QCOMPARE(same.exitCode, 0);
    const QJsonObject sameObject = QJsonDocument::fromJson(same.out).object();
    QCOMPARE(sameObject["summary"].toObject()["identical"].toBool(), true);
    QVERIFY(sameObject["differences"].toArray().isEmpty());
}

void CliDiffTest::trouble_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Holds the start of the message, not all of it: the last two rows stop before the end of the
    // line, and trouble compares with startsWith.
    QTest::addColumn<QString>("err");

    QTest::newRow("left missing") << QStringList{"missing.dcm", "base.dcm"}
                                  << "E: 'missing.dcm' does not exist\n";
    QTest::newRow("right missing") << QStringList{"base.dcm", "missing.dcm"}
                                   << "E: 'missing.dcm' does not exist\n";
    QTest::newRow("right not DICOM")
        << QStringList{"base.dcm", "notes.txt"}
        << "E: 'notes.txt' is not a DICOM file (no preamble and no readable data set)\n";
    // Both paths exist, so the mixture of a file and a folder is the only thing wrong.
    QTest::newRow("file and folder")
        << QStringList{"base.dcm", "folder"}
        << "E: 'base.dcm' is a file and 'folder' a folder: give two files or two "
           "folders\n";
    QTest::newRow("one path") << QStringList{"base.dcm"} << "orvane diff: diff takes two paths";
    // The two files are equal, so the run would end with 0 if the keyword were passed over;
    // --ignore takes a tag here, not a name such as PatientName.
    QTest::newRow("bad ignore") << QStringList{"base.dcm", "same.dcm", "--ignore", "PatientName"}
                                << "orvane diff: invalid --ignore: 'PatientName' is no tag";
}

// Trouble ends with 2 and a reason on standard error; nothing on standard output.
void CliDiffTest::trouble()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);

    const Run result = run(arguments);

    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.outText(), QString());
    QVERIFY2(result.errText().startsWith(err), qPrintable(result.errText()));
}

void CliDiffTest::folders_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");

    // Instances are paired by SOP Instance UID, not by file name: 2.1 and 2.2 are equal, 2.3
    // differs in its patient ID, 2.4 is only in treeA and 2.5 only in treeB. The second file with
    // 2.1 makes the duplicate.
    QTest::newRow("different")
        << QStringList{"treeA", "treeB"} << 1
        << "duplicate in treeA 2.1 treeA/5.dcm\n"
           "changed 2.3: 1 element\n"
           "only in treeA 2.4 treeA/4.dcm\n"
           "only in treeB 2.5 treeB/x.dcm\n"
           "2 pairs identical, 1 different, 1 only in treeA, 1 only in treeB, 1 duplicate\n";
    // Without the patient ID the pair 2.3 becomes identical, which gives 2 + 1 = 3 pairs. The
    // status stays 1 because 2.4 and 2.5 still have no partner.
    QTest::newRow("changed element ignored")
        << QStringList{"treeA", "treeB", "--ignore", "0010,0020"} << 1
        << "duplicate in treeA 2.1 treeA/5.dcm\n"
           "only in treeA 2.4 treeA/4.dcm\n"
           "only in treeB 2.5 treeB/x.dcm\n"
           "3 pairs identical, 0 different, 1 only in treeA, 1 only in treeB, 1 duplicate\n";
    // The summary repeats a folder as it was typed, here with its trailing slash.
    QTest::newRow("same instances, other layout")
        << QStringList{"treeB/", "treeC"} << 0
        << "4 pairs identical, 0 different, 0 only in treeB/, 0 only in treeC\n";
}

void CliDiffTest::folders()
{
    checkRow();
}

void CliDiffTest::foldersJson()
{
    const Run result = run({"treeA", "treeB", "--json"});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errText(), QString());
    const QJsonObject object = QJsonDocument::fromJson(result.out).object();
    const QJsonObject summary = object["summary"].toObject();
    QCOMPARE(summary["identical"].toInt(), 2);
    QCOMPARE(summary["different"].toInt(), 1);
    QCOMPARE(summary["onlyLeft"].toInt(), 1);
    QCOMPARE(summary["onlyRight"].toInt(), 1);
    QCOMPARE(summary["duplicates"].toInt(), 1);
    QCOMPARE(summary["unreadable"].toInt(), 0);
    const QJsonArray entries = object["differences"].toArray();
    QStringList kinds;
    for (const QJsonValue& entry : entries) {
        kinds << entry.toObject()["kind"].toString() + " " + entry.toObject()["sopInstanceUid"].toString();
    }
    // Compares kinds, UIDs and order in one step. A wrong number of entries ends the test here,
    // before entries[1] and entries[2] are read.
    QCOMPARE(kinds, (QStringList{"duplicate-left 2.1", "changed 2.3", "only-left 2.4", "only-right 2.5"}));
    const QJsonObject changed = entries[1].toObject();
    QCOMPARE(changed["leftFile"].toString(), QString("treeA/3.dcm"));
    QCOMPARE(changed["rightFile"].toString(), QString("treeB/s2/c"));
    QCOMPARE(changed["summary"].toObject()["changed"].toInt(), 1);
    const QJsonArray differences = changed["differences"].toArray();
    QCOMPARE(differences.size(), 1);
    QCOMPARE(differences[0].toObject()["tag"].toString(), QString("(0010,0020)"));
    QCOMPARE(differences[0].toObject()["left"].toString(), QString("ID1"));
    QCOMPARE(differences[0].toObject()["right"].toString(), QString("ID2"));
    QCOMPARE(entries[2].toObject()["leftFile"].toString(), QString("treeA/4.dcm"));
    QVERIFY(!entries[2].toObject().contains("rightFile"));
}

// A file that cannot be read is trouble: named on standard error, the rest compared all the same.
void CliDiffTest::folderWithUnreadableFile()
{
    const Run result = run({"treeD", "treeC"});
    // Trouble outranks differences: three instances are only in treeC, which alone would give 1,
    // but the unreadable file makes it 2.
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.errText(), DumpTestFiles::notDicomReason("treeD/notes.txt").prepend("E: ") + "\n");
    // treeD/1.dcm and treeC/IM1 share UID 2.1 and form the one identical pair. The other three
    // files of treeC have no partner, and the unreadable file is counted at the end of the
    // summary.
    QCOMPARE(result.outText(),
             QString("only in treeC 2.2 treeC/IM2\n"
                     "only in treeC 2.3 treeC/IM3\n"
                     "only in treeC 2.5 treeC/IM5\n"
                     "1 pairs identical, 0 different, 0 only in treeD, 3 only in treeC, 1 unreadable\n"));
}

// Starts a QCoreApplication instead of a GUI application, so the test itself needs no display.
QTEST_GUILESS_MAIN(CliDiffTest)
#include "test_cli_diff.moc"
