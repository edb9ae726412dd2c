/*
 * Compares pairs of generated files with compareFiles and checks the differences found, their
 * counts and the aligned dumps that show them side by side. A typical test changes two copies of
 * the base dataset, writes them with write(), compares the paths and turns the result into strings
 * that are easy to match. Further tests cover the ignore list, the summary text, moving between
 * differences, other transfer syntaxes and files that cannot be loaded. The tests share the
 * temporary folder and a running file number, which keeps them from overwriting each other's
 * files.
 */
#include "DiffTestFiles.h"
#include "DumpTestFiles.h"

#include "dicom/Dump.h"
#include "dicom/Exception.h"
#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"

#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace Quillon;

// QFETCH and addColumn need this type as a metatype. The macro must stand at global scope and
// before the first use; the alias Change below names the same type.
Q_DECLARE_METATYPE(std::function<void(DcmDataset&)>)

namespace {

using Change = std::function<void(DcmDataset&)>;

// There is no default case, so a compiler can warn when a new kind is added. Until it gets its own
// case, such a kind would read as "changed".
QString kindName(DifferenceKind kind)
{
    switch (kind) {
    case DifferenceKind::OnlyLeft:
        return "only-left";
    case DifferenceKind::OnlyRight:
        return "only-right";
    case DifferenceKind::Changed:
        break;
    }
    return "changed";
}

// "changed (0010,0020) PatientID", with " (ignored)" when the ignore list covers it.
QStringList differenceTexts(const FileDiff& diff)
{
    QStringList texts;
    for (const ElementDifference& difference : diff.differences) {
        texts << kindName(difference.kind) + " " + difference.path + (difference.ignored ? " (ignored)" : "");
    }
    return texts;
}

// The lines of one side without the blank bands.
QStringList sideLines(const AlignedDumps& dumps, bool left)
{
    QStringList lines;
    for (const AlignedDumps::Line& line : dumps.lines) {
        // A blank band fills the side that has no counterpart for a line. It is recognized by its
        // flag and not by empty text, since a dump has empty lines of its own.
        if (!(left ? line.leftBlank : line.rightBlank)) {
            lines << (left ? line.left : line.right);
        }
    }
    return lines;
}

QStringList dumpLinesOf(const QString& path)
{
    QStringList lines = QString::fromStdString(Dicom::dumpDicomFile(path.toStdString())).split('\n');
    // The dump ends with a newline, so split yields one empty string too many: "a\nb\n" gives "a",
    // "b" and "".
    lines.removeLast();
    return lines;
}

} // namespace

class FileDiffTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void filePairs_data();
    void filePairs();
    void valuesOfDifferences();
    void encodingDoesNotCount_data();
    void encodingDoesNotCount();
    void summary_data();
    void summary();
    void navigation();
    void unloadableFilesFail_data();
    void unloadableFilesFail();
    void ignoreList_data();
    void ignoreList();

private:
    QTemporaryDir m_dir;
    // Goes into the file names and only grows, so rows and tests get distinct files within the
    // shared folder.
    int m_files = 0;
    QString write(DcmDataset dataset);
};

// Returns the path of the new file. QVERIFY returns without a value and cannot be used here, so a
// failed save aborts the whole run through qFatal.
QString FileDiffTest::write(DcmDataset dataset)
{
    const QString path = m_dir.filePath(QString("file%1.dcm").arg(m_files++));
    if (!DumpTestFiles::save(dataset, path)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

void FileDiffTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void FileDiffTest::filePairs_data()
{
    QTest::addColumn<Change>("leftChange");
    QTest::addColumn<Change>("rightChange");
    QTest::addColumn<QStringList>("ignore");
    QTest::addColumn<QStringList>("differences"); // in dump order
    QTest::addColumn<QList<int>>("counts");       // changed, only left, only right, ignored
    QTest::addColumn<int>("markedLines");

    const Change none = [](DcmDataset&) {};
    using namespace DiffTestFiles;

    QTest::newRow("identical") << none << none << QStringList{} << QStringList{} << QList<int>{0, 0, 0, 0}
                               << 0;
    QTest::newRow("one inserted element")
        << none << Change(addStudyDescription) << QStringList{}
        << QStringList{"only-right (0008,1030) StudyDescription"} << QList<int>{0, 0, 1, 0} << 1;
    QTest::newRow("one removed element")
        << Change(addStudyDescription) << none << QStringList{}
        << QStringList{"only-left (0008,1030) StudyDescription"} << QList<int>{0, 1, 0, 0} << 1;
    QTest::newRow("one changed value")
        << none << Change(changePatientId) << QStringList{} << QStringList{"changed (0010,0020) PatientID"}
        << QList<int>{1, 0, 0, 0} << 1;
    // Item numbers in a path count from 1, and the path leads through the sequence and the item to
    // the element that differs.
    QTest::newRow("changed item inside a sequence")
        << Change(addSeriesItems(2)) << Change(addSeriesItems(2, "9.9")) << QStringList{}
        << QStringList{"changed (0008,1115) ReferencedSeriesSequence item 2 > (0020,000e) SeriesInstanceUID"}
        << QList<int>{1, 0, 0, 0} << 1;
    // The item's own line, its element and its delimitation.
    QTest::newRow("extra sequence item")
        << Change(addSeriesItems(2)) << Change(addSeriesItems(3)) << QStringList{}
        << QStringList{"only-right (0008,1115) ReferencedSeriesSequence item 3"} << QList<int>{0, 0, 1, 0}
        << 3;
    // The eight lines are the sequence itself, two items of three lines each and the delimitation
    // of the sequence: 1 + 2 * 3 + 1. They still count as a single difference.
    QTest::newRow("sequence on one side")
        << Change(addSeriesItems(2)) << none << QStringList{}
        << QStringList{"only-left (0008,1115) ReferencedSeriesSequence"} << QList<int>{0, 1, 0, 0} << 8;
    // The names are stored as different bytes but decode to the same text, so only the character
    // set element itself is a difference.
    QTest::newRow("character set differs, names the same")
        << Change(latin1Names) << Change(utf8Names) << QStringList{}
        << QStringList{"changed (0008,0005) SpecificCharacterSet"} << QList<int>{1, 0, 0, 0} << 1;
    QTest::newRow("character set differs, names too")
        << Change(latin1Names) << Change([](DcmDataset& d) {
               // utf8Names must come first, because the next call replaces the patient name it has
               // set.
               utf8Names(d);
               d.putAndInsertString(DCM_PatientName, "M\xc3\xbcller^J\xc3\xbcrg");
           })
        << QStringList{}
        << QStringList{"changed (0008,0005) SpecificCharacterSet", "changed (0010,0010) PatientName"}
        << QList<int>{2, 0, 0, 0} << 2;
    QTest::newRow("same large pixel data") << Change(addPixels(0)) << Change(addPixels(0)) << QStringList{}
                                           << QStringList{} << QList<int>{0, 0, 0, 0} << 0;
    // Both sides have the same length, so only a comparison of the content can find the
    // difference. This row and the next one place it at opposite ends of the data.
    QTest::newRow("different pixel data, last pixel")
        << Change(addPixels(0)) << Change(addPixels(pixelCount - 1)) << QStringList{}
        << QStringList{"changed (7fe0,0010) PixelData"} << QList<int>{1, 0, 0, 0} << 1;
    QTest::newRow("different pixel data, first pixel")
        << Change(addPixels(0)) << Change(addPixels(1)) << QStringList{}
        << QStringList{"changed (7fe0,0010) PixelData"} << QList<int>{1, 0, 0, 0} << 1;
    // An ignored difference stays in the list but moves from the changed count to the ignored one,
    // and its line is not marked.
    QTest::newRow("ignored tag") << none << Change(changePatientId) << QStringList{"0010,0020"}
                                 << QStringList{"changed (0010,0020) PatientID (ignored)"}
                                 << QList<int>{0, 0, 0, 1} << 0;
    // The description was added last but is expected first, since differences follow the order of
    // the dump and not that of the changes.
    QTest::newRow("ignored tag in parentheses, another counts")
        << none << Change([](DcmDataset& d) {
               changePatientId(d);
               addStudyDescription(d);
           })
        << QStringList{"(0010,0020)"}
        << QStringList{"only-right (0008,1030) StudyDescription", "changed (0010,0020) PatientID (ignored)"}
        << QList<int>{0, 0, 1, 1} << 1;
    QTest::newRow("ignored group") << none << Change([](DcmDataset& d) {
        changePatientId(d);
        d.putAndInsertString(DCM_PatientName, "Other^Name");
    }) << QStringList{"0010,XXXX"}
                                   << QStringList{"changed (0010,0010) PatientName (ignored)",
                                                  "changed (0010,0020) PatientID (ignored)"}
                                   << QList<int>{0, 0, 0, 2} << 0;
    // Saving copies the instance UID into the meta header, so one change gives two differences.
    // Ignoring group 0002 covers the copy and leaves the one in the dataset counting.
    QTest::newRow("ignored meta header group")
        << none << Change([](DcmDataset& d) { d.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.6"); })
        << QStringList{"0002,xxxx"}
        << QStringList{"changed (0002,0003) MediaStorageSOPInstanceUID (ignored)",
                       "changed (0008,0018) SOPInstanceUID"}
        << QList<int>{1, 0, 0, 1} << 1;
    QTest::newRow("private elements")
        << none << Change(addPrivate) << QStringList{}
        << QStringList{"only-right (0009,0010) PrivateCreator", "only-right (0009,1001) Unknown Tag & Data"}
        << QList<int>{0, 0, 2, 0} << 2;
    // The single entry covers the creator element as well as the data element it reserves.
    QTest::newRow("ignored private elements")
        << none << Change(addPrivate) << QStringList{"private"}
        << QStringList{"only-right (0009,0010) PrivateCreator (ignored)",
                       "only-right (0009,1001) Unknown Tag & Data (ignored)"}
        << QList<int>{0, 0, 0, 2} << 0;
    QTest::newRow("ignored sequence covers its items")
        << Change(addSeriesItems(2)) << Change([](DcmDataset& d) {
               // The second call appends to the items of the first, so the right side has three
               // items against two: item 2 differs in its value and item 3 is extra. Ignoring the
               // tag of the sequence must cover both.
               addSeriesItems(2, "9.9")(d);
               addSeriesItems(1)(d);
           })
        << QStringList{"0008,1115"}
        << QStringList{"changed (0008,1115) ReferencedSeriesSequence item 2 > (0020,000e) SeriesInstanceUID "
                       "(ignored)",
                       "only-right (0008,1115) ReferencedSeriesSequence item 3 (ignored)"}
        << QList<int>{0, 0, 0, 2} << 0;
}

// Each pair is compared element by element; the aligned dumps show each file's dump as the Dump tool does,
// and mark the lines of the differences that count, nothing else.
void FileDiffTest::filePairs()
{
    QFETCH(Change, leftChange);
    QFETCH(Change, rightChange);
    QFETCH(QStringList, ignore);
    QFETCH(QStringList, differences);
    QFETCH(QList<int>, counts);
    QFETCH(int, markedLines);
    // Each side starts from a fresh base dataset, so only the changes of the row can make the
    // files differ.
    DcmDataset left = DumpTestFiles::baseDataset();
    leftChange(left);
    DcmDataset right = DumpTestFiles::baseDataset();
    rightChange(right);
    const QString leftPath = write(left);
    const QString rightPath = write(right);
    const std::optional<DiffIgnoreList> ignoreList = DiffIgnoreList::parse(ignore);
    QVERIFY(ignoreList);

    // The last argument asks for the aligned dumps, which the checks below need; with false their
    // list of lines stays empty.
    const FileDiff diff = compareFiles(leftPath.toStdString(), rightPath.toStdString(), *ignoreList, true);

    QCOMPARE(differenceTexts(diff), differences);
    QCOMPARE(
        (QList<int>{diff.counts.changed, diff.counts.onlyLeft, diff.counts.onlyRight, diff.counts.ignored}),
        counts);
    // Without its blank bands, a side must be the complete dump of its file, so alignment neither
    // drops nor reorders lines.
    QCOMPARE(sideLines(diff.dumps, true), dumpLinesOf(leftPath));
    QCOMPARE(sideLines(diff.dumps, false), dumpLinesOf(rightPath));
    int marked = 0;
    for (std::size_t i = 0; i < diff.dumps.lines.size(); ++i) {
        const AlignedDumps::Line& line = diff.dumps.lines[i];
        // A row must show something on at least one side.
        QVERIFY(!(line.leftBlank && line.rightBlank));
        if (line.mark != LineMark::None) {
            ++marked;
        }
        if (line.mark == LineMark::None && !line.leftBlank && !line.rightBlank) {
            // An unmarked line pair stands for the same element on both sides.
            QCOMPARE(line.left.left(11), line.right.left(11));
        }
        if (line.mark == LineMark::OnlyLeft) {
            QVERIFY(!line.leftBlank && line.rightBlank);
        }
        if (line.mark == LineMark::OnlyRight) {
            QVERIFY(line.leftBlank && !line.rightBlank);
        }
    }
    QCOMPARE(marked, markedLines);
    // There is one entry per counting difference, not per marked line: an extra sequence item
    // marks three lines but adds one entry. Ignored differences are not part of total().
    QCOMPARE(int(diff.dumps.differenceLines.size()), diff.counts.total());
    for (const int line : diff.dumps.differenceLines) {
        QVERIFY(diff.dumps.lines.at(line).mark != LineMark::None);
    }
    // The blank bands contribute newlines too, which keeps the text in step with the aligned
    // lines.
    QCOMPARE(diff.dumps.leftText().count('\n'), int(diff.dumps.lines.size()));
}

// What each kind of difference says of the values.
void FileDiffTest::valuesOfDifferences()
{
    DcmDataset left = DumpTestFiles::baseDataset();
    DiffTestFiles::addSeriesItems(2)(left);
    DiffTestFiles::addPixels(0)(left);
    DcmDataset right = DumpTestFiles::baseDataset();
    DiffTestFiles::changePatientId(right);
    DiffTestFiles::addStudyDescription(right);
    DiffTestFiles::addSeriesItems(3)(right);
    DiffTestFiles::addPixels(5)(right);
    // The changes to the right side are made in another order than the one expected below, which
    // is that of the dump.
    right.putAndInsertUint16(DCM_Rows, 32);

    const FileDiff diff =
        compareFiles(write(left).toStdString(), write(right).toStdString(), DiffIgnoreList(), false);

    QVERIFY(diff.dumps.lines.empty());
    QStringList values;
    for (const ElementDifference& d : diff.differences) {
        // The four strings go into one arg() call, so a percent sign inside a value is not taken
        // for a placeholder. The last two fields are the item number, 0 outside an added item, and
        // the text flag as 0 or 1.
        values << QString("%1 %2 [%3] [%4] %5 %6")
                      .arg(d.keyword, QString::fromLatin1(DcmTag(d.tag).toString().c_str()), d.leftValue,
                           d.rightValue)
                      .arg(d.item)
                      .arg(d.valuesAreText);
    }
    // A missing element leaves its side empty. An added item is described by its number of
    // elements, here item 3 with one element, and pixel data by its size, which can be the same on
    // both sides although the content differs.
    QCOMPARE(values, (QStringList{"StudyDescription (0008,1030) [] [Bench study] 0 1",
                                  "ReferencedSeriesSequence (0008,1115) [] [1 element] 3 0",
                                  "PatientID (0010,0020) [ID1] [ID2] 0 1", "Rows (0028,0010) [64] [32] 0 0",
                                  "PixelData (7fe0,0010) [8192 bytes] [8192 bytes] 0 0"}));
}

void FileDiffTest::encodingDoesNotCount_data()
{
    // The transfer syntax travels as an int, because the toolkit's enumeration is not declared as
    // a metatype; the test casts it back.
    QTest::addColumn<int>("syntax");
    QTest::addColumn<int>("odd");                 // the odd pixel on the right
    QTest::addColumn<QStringList>("differences"); // besides those of the meta header
    QTest::addColumn<QString>("pixelValue");      // of the right side, when the pixels differ

    QTest::newRow("big endian") << int(EXS_BigEndianExplicit) << 0 << QStringList{} << QString();
    QTest::newRow("implicit VR") << int(EXS_LittleEndianImplicit) << 0 << QStringList{} << QString();
    QTest::newRow("big endian, a pixel differs")
        << int(EXS_BigEndianExplicit) << 7 << QStringList{"changed (7fe0,0010) PixelData"} << "8192 bytes";
    QTest::newRow("RLE, both") << int(EXS_RLELossless) << 0 << QStringList{} << QString();
    // Encapsulated pixel data is described by its fragments and not by its bytes.
    QTest::newRow("RLE, a pixel differs")
        << int(EXS_RLELossless) << 7 << QStringList{"changed (7fe0,0010) PixelData"} << "1 fragment";
}

// The same values in another transfer syntax are the same: numbers and pixels compare in the machine's byte
// order, encapsulated pixel data fragment by fragment. Only the meta header differs, by its transfer syntax
// and its length.
void FileDiffTest::encodingDoesNotCount()
{
    QFETCH(int, syntax);
    QFETCH(int, odd);
    QFETCH(QStringList, differences);
    QFETCH(QString, pixelValue);
    const auto xfer = static_cast<E_TransferSyntax>(syntax);
    // The toolkit can change to or from RLE only while these codecs are registered, so this must
    // precede chooseRepresentation.
    DcmRLEEncoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    // Completes the base dataset to an unsigned 16-bit image with one sample per pixel, so that
    // the encoder finds the pixels described.
    const auto image = [](int oddPixel) {
        DcmDataset dataset = DumpTestFiles::baseDataset();
        DiffTestFiles::addPixels(oddPixel)(dataset);
        dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        dataset.putAndInsertUint16(DCM_BitsStored, 16);
        dataset.putAndInsertUint16(DCM_HighBit, 15);
        dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
        return dataset;
    };
    DcmDataset left = image(0);
    DcmDataset right = image(odd);
    // Saving does not compress by itself; the RLE form must exist in the dataset before saveFile
    // can write it. Both sides get it, so that fragments are compared with fragments.
    if (xfer == EXS_RLELossless) {
        QVERIFY(left.chooseRepresentation(xfer, nullptr).good());
        QVERIFY(right.chooseRepresentation(xfer, nullptr).good());
    }
    const QString leftPath = m_dir.filePath(QString("encoded-left-%1.dcm").arg(m_files++));
    const QString rightPath = m_dir.filePath(QString("encoded-right-%1.dcm").arg(m_files++));
    DcmFileFormat leftFile(&left);
    DcmFileFormat rightFile(&right);
    QVERIFY(leftFile
                .saveFile(leftPath.toUtf8().constData(),
                          xfer == EXS_RLELossless ? xfer : EXS_LittleEndianExplicit)
                .good());
    QVERIFY(rightFile.saveFile(rightPath.toUtf8().constData(), xfer).good());

    const FileDiff diff = compareFiles(leftPath.toStdString(), rightPath.toStdString(),
                                       *DiffIgnoreList::parse({"0002,xxxx"}), true);

    // With RLE on both sides the meta headers agree and nothing is ignored. In the other rows the
    // transfer syntax differs, so at least one ignored difference must be there.
    QCOMPARE(differenceTexts(diff).filter("(ignored)").isEmpty(), xfer == EXS_RLELossless);
    // The pattern matches texts that do not contain "ignored" at any position, which leaves the
    // differences that count.
    QCOMPARE(differenceTexts(diff).filter(QRegularExpression("^((?!ignored).)*$")), differences);
    if (!differences.isEmpty()) {
        // Pixel data has the highest tag in these files, so its difference is the last one.
        QCOMPARE(diff.differences.back().rightValue, pixelValue);
    }
    QCOMPARE(sideLines(diff.dumps, false), dumpLinesOf(rightPath));
}

void FileDiffTest::summary_data()
{
    QTest::addColumn<QList<int>>("counts");
    QTest::addColumn<QString>("text");
    QTest::newRow("identical") << QList<int>{0, 0, 0, 0} << "identical";
    // Ignored differences do not stop files from being identical, but the summary still mentions
    // them.
    QTest::newRow("identical, some ignored") << QList<int>{0, 0, 0, 3} << "identical, 3 ignored";
    QTest::newRow("different") << QList<int>{1, 2, 3, 0} << "1 changed, 2 only in a.dcm, 3 only in b.dcm";
    // Once a difference counts, the three counts appear even when they are 0, while the ignored
    // count is left out when it is 0.
    QTest::newRow("different, some ignored")
        << QList<int>{0, 0, 1, 2} << "0 changed, 0 only in a.dcm, 1 only in b.dcm, 2 ignored";
}

void FileDiffTest::summary()
{
    QFETCH(QList<int>, counts);
    QFETCH(QString, text);
    DiffCounts diffCounts;
    diffCounts.changed = counts[0];
    diffCounts.onlyLeft = counts[1];
    diffCounts.onlyRight = counts[2];
    diffCounts.ignored = counts[3];
    QCOMPARE(diffSummary(diffCounts, "a.dcm", "b.dcm"), text);
}

void FileDiffTest::navigation()
{
    AlignedDumps dumps;
    // The line numbers are set by hand, in ascending order, so no files are needed.
    dumps.differenceLines = {3, 7, 20};
    QCOMPARE(dumps.nextDifference(-1), 3);
    QCOMPARE(dumps.nextDifference(3), 7);
    QCOMPARE(dumps.nextDifference(19), 20);
    // The search goes strictly past the given line and does not wrap around; -1 means there is no
    // further difference.
    QCOMPARE(dumps.nextDifference(20), -1);
    QCOMPARE(dumps.previousDifference(21), 20);
    QCOMPARE(dumps.previousDifference(7), 3);
    QCOMPARE(dumps.previousDifference(3), -1);
    QCOMPARE(AlignedDumps().nextDifference(0), -1);
}

void FileDiffTest::unloadableFilesFail_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    for (const DumpTestFiles::Unloadable& file : DumpTestFiles::unloadableFiles(m_dir.path())) {
        QTest::newRow(file.name) << file.path << file.reason;
    }
}

// Either side that cannot be loaded fails the comparison with the reason the dump gives; the left first.
void FileDiffTest::unloadableFilesFail()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    // The other side is a loadable file, so the reason can only come from the bad path.
    const QString good = write(DumpTestFiles::baseDataset());
    // One deadline spans both rounds, with the bad path on the left and then on the right.
    const PipeDeadline deadline(DumpTestFiles::pipePath(m_dir.path()), 10000);
    for (const bool onLeft : {true, false}) {
        try {
            compareFiles((onLeft ? path : good).toStdString(), (onLeft ? good : path).toStdString(),
                         DiffIgnoreList(), true);
            // QFAIL leaves the whole test, so a missing failure on the left skips the round for
            // the right.
            QFAIL("no failure");
        } catch (const Dicom::Exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), reason);
        }
    }
    QVERIFY2(!deadline.expired(), "the pipe was opened");
}

void FileDiffTest::ignoreList_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("normal");
    QTest::newRow("none") << QStringList{} << QString() << QStringList{};
    // Five entries become four: spaces and parentheses are stripped, letters are lowered, and the
    // repeated tag is dropped while the order of first appearance is kept.
    QTest::newRow("forms") << QStringList{"0010,0010", " (0010,0020) ", "0002,XXXX", "PRIVATE", "0010,0010"}
                           << QString() << QStringList{"0010,0010", "0010,0020", "0002,xxxx", "private"};
    QTest::newRow("keyword") << QStringList{"PatientName"}
                             << "'PatientName' is no tag (gggg,eeee), group "
                                "(gggg,xxxx) or \"private\""
                             << QStringList{};
    // The texts here and in the next row are only the beginning of the message, which the test
    // compares as a prefix.
    QTest::newRow("short") << QStringList{"0010,001"} << "'0010,001' is no tag" << QStringList{};
    // The wildcard stands for the whole element number, so a partial one is rejected.
    QTest::newRow("half a group") << QStringList{"0010,00xx"} << "'0010,00xx' is no tag" << QStringList{};
}

void FileDiffTest::ignoreList()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, error);
    QFETCH(QStringList, normal);
    QString said;
    const std::optional<DiffIgnoreList> list = DiffIgnoreList::parse(entries, &said);
    // An empty expected error means that parsing must succeed; any other text means that it must
    // give no list.
    QCOMPARE(!list, !error.isEmpty());
    if (!list) {
        QVERIFY2(said.startsWith(error), qPrintable(said));
        return;
    }
    QCOMPARE(list->entries(), normal);
    QCOMPARE(list->isEmpty(), normal.isEmpty());
    // These checks fit the entries of the "forms" row, the only one with a filled list: two tags
    // by name, group 0002 by wildcard and the odd group 0009 as private. A new valid row would
    // have to cover the same tags.
    if (!normal.isEmpty()) {
        QVERIFY(list->ignores(DCM_PatientName));
        QVERIFY(list->ignores(DCM_PatientID));
        QVERIFY(!list->ignores(DCM_PatientBirthDate));
        QVERIFY(list->ignores(DCM_TransferSyntaxUID));
        QVERIFY(list->ignores(DcmTagKey(0x0009, 0x0010)));
        QVERIFY(!list->ignores(DCM_SOPInstanceUID));
    }
}

// The comparison needs no window, so this main creates only a core application and runs without a
// display.
QTEST_GUILESS_MAIN(FileDiffTest)
#include "tst_FileDiff.moc"
