/*
 * Checks the program's own ways of reading a DICOM file against DCMTK, called the toolkit here. A
 * test saves a file to a temporary folder, in some rows damages its bytes, then reads it through
 * Dicom::readMetaKey, loadFileUntilTag or loadElements, and where a result is expected compares it
 * with the toolkit's reading of the same path. The kind in a row decides both how the file is made
 * and whether the fast way should take it or decline. The last test instead builds deeply nested
 * files from raw bytes and checks which of them are refused, and in what words.
 */
#include "dicom/ElementText.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"

#include "DataSetBytes.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <optional>
#include <vector>

using namespace Quillon;

namespace {

// A small image; the SOP Instance UID has an odd length, so that it is written with a padding byte.
DcmFileFormat smallImage(std::size_t privateBytes)
{
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.9.1");
    d.putAndInsertString(DCM_PatientName, "Doe^John");
    const std::vector<Uint16> pixels(16, 7);
    d.putAndInsertUint16(DCM_Rows, 4);
    d.putAndInsertUint16(DCM_Columns, 4);
    // Sixteen values fill the 4 by 4 pixels; the toolkit copies them, so the vector need not
    // outlive the call.
    d.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    // These bytes go into the meta header, not the data set, and make the header itself long.
    if (privateBytes > 0) {
        const std::vector<Uint8> information(privateBytes, 1);
        file.getMetaInfo()->putAndInsertString(DCM_PrivateInformationCreatorUID, "1.2.3");
        file.getMetaInfo()->putAndInsertUint8Array(DCM_PrivateInformation, information.data(),
                                                   static_cast<unsigned long>(information.size()));
    }
    return file;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as failure. The file is closed on return, so a caller can read it at once
// by its path.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class FileLoadTest : public QObject
{
    Q_OBJECT

private slots:
    // The meta header's key of a file read without the toolkit is the toolkit's own, or nothing where the
    // header is not of the plain kind.
    void metaKeyAgreesWithTheToolkit_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("plain");
        QTest::newRow("explicit little endian") << "explicit" << true;
        QTest::newRow("implicit little endian") << "implicit" << true;
        QTest::newRow("no meta header") << "dataset only" << false;
        QTest::newRow("header longer than one read") << "long header" << false;
        QTest::newRow("cut inside the header") << "cut" << false;
        QTest::newRow("group length that says otherwise") << "wrong group length" << false;
        QTest::newRow("UID with a space inside") << "space in UID" << false;
    }

    void metaKeyAgreesWithTheToolkit()
    {
        QFETCH(QString, kind);
        QFETCH(bool, plain);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath("file.dcm");
        DcmFileFormat file = smallImage(kind == "long header" ? 5000 : 0);
        const E_TransferSyntax syntax =
            kind == "implicit" ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit;
        // The toolkit adds what the meta header lacks while saving, taking the two SOP UIDs from
        // the data set; with EWM_dataset it writes no header at all.
        QVERIFY(file.saveFile(QFile::encodeName(path).constData(), syntax, EET_ExplicitLength, EGL_recalcGL,
                              EPD_noChange, 0, 0, kind == "dataset only" ? EWM_dataset : EWM_fileformat)
                    .good());
        QByteArray bytes = readAll(path);
        // The value of (0002,0000) starts at byte 140: 132 bytes of preamble and prefix, then 8 of
        // the element's own header. In little endian this is its lowest byte, so adding 2 claims a
        // header two bytes longer than it is.
        const int groupLength = 132 + 8;
        if (kind == "cut") {
            bytes.truncate(200);
        } else if (kind == "wrong group length") {
            bytes[groupLength] = static_cast<char>(bytes[groupLength] + 2);
        } else if (kind == "space in UID") {
            // The first occurrence is the copy in the meta header, which the bound of 300
            // confirms. Its second dot becomes a space, "1.2 826...", so the lengths all stay true
            // and only a character is wrong.
            const int uid = bytes.indexOf("1.2.826.0.1.3680043.2.1125.9.1");
            QVERIFY(uid > 0 && uid < 300);
            bytes[uid + 3] = ' ';
        }
        QVERIFY(writeAll(path, bytes));

        const std::optional<Dicom::MetaKey> key =
            Dicom::readMetaKey(std::filesystem::path(path.toStdString()));
        QCOMPARE(bool(key), plain);
        if (!key) {
            return;
        }
        DcmFileFormat loaded;
        QVERIFY(
            loaded
                .loadFile(QFile::encodeName(path).constData(), EXS_Unknown, EGL_noChange, 4096, ERM_metaOnly)
                .good());
        DcmItem& meta = *loaded.getMetaInfo();
        QCOMPARE(key->sopClassUid, Dicom::stringOf(meta, DCM_MediaStorageSOPClassUID));
        QCOMPARE(key->sopInstanceUid, Dicom::stringOf(meta, DCM_MediaStorageSOPInstanceUID));
        QCOMPARE(key->transferSyntaxUid, Dicom::stringOf(meta, DCM_TransferSyntaxUID));
        // Checked against the syntax asked for as well, so that two equal misreadings cannot pass.
        QCOMPARE(key->transferSyntaxUid, std::string(DcmXfer(syntax).getXferID()));
    }

    // A file loaded from memory holds what the toolkit's own load gives, and a file it cannot load fails with
    // the toolkit's condition.
    void loadAgreesWithTheToolkit_data()
    {
        QTest::addColumn<int>("cut"); // bytes kept of the file; 0: all
        QTest::addColumn<bool>("stops");
        QTest::newRow("whole file") << 0 << false;
        QTest::newRow("up to a tag") << 0 << true;
        QTest::newRow("cut in its data set") << 400 << false;
        QTest::newRow("cut, up to a tag") << 400 << true;
    }

    void loadAgreesWithTheToolkit()
    {
        QFETCH(int, cut);
        QFETCH(bool, stops);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath("file.dcm");
        DcmFileFormat file = smallImage(0);
        QVERIFY(file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good());
        if (cut > 0) {
            QVERIFY(writeAll(path, readAll(path).left(cut)));
        }
        // The load stops at the first tag not below the stop tag, so (0010,0011) still lets the
        // patient name (0010,0010) in and keeps the pixel data out.
        const DcmTagKey stop = stops ? DcmTagKey(DCM_PatientName.getGroup(), DCM_PatientName.getElement() + 1)
                                     : DCM_UndefinedTagKey;

        DcmFileFormat ours;
        std::optional<std::uint64_t> size;
        const OFCondition ourCondition =
            Dicom::loadFileUntilTag(ours, std::filesystem::path(path.toStdString()), 4096, stop, &size);
        // A small file is read whole at once, and its size told.
        QCOMPARE(size.value_or(0), std::uint64_t(QFileInfo(path).size()));
        DcmFileFormat theirs;
        const OFCondition theirCondition = theirs.loadFileUntilTag(
            QFile::encodeName(path).constData(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect, stop);
        // The texts are compared even when both loads fail, and the element counts too: a cut file
        // must leave equally many elements on both sides.
        QCOMPARE(QString(ourCondition.text()), QString(theirCondition.text()));
        QCOMPARE(ours.getDataset()->card(), theirs.getDataset()->card());
        QCOMPARE(ours.getMetaInfo()->card(), theirs.getMetaInfo()->card());
        if (ourCondition.good()) {
            QCOMPARE(Dicom::stringOf(*ours.getDataset(), DCM_PatientName), std::string("Doe^John"));
            QCOMPARE(ours.getDataset()->tagExists(DCM_PixelData), !stops);
        }
    }

    // Of a plain file the scan gives the wanted elements as the toolkit's load of the whole file has them;
    // any other file it leaves to the caller.
    void elementsAgreeWithTheToolkit_data()
    {
        QTest::addColumn<QString>("kind");
        // The answer expected of loadElements; false means that the caller has to load the file
        // another way.
        QTest::addColumn<bool>("scanned");
        QTest::newRow("explicit VR") << "explicit" << true;
        QTest::newRow("implicit VR") << "implicit" << true;
        // An absent tag is no reason to give up: both sides must report it as not found in the
        // same words.
        QTest::newRow("a wanted tag missing") << "missing" << true;
        QTest::newRow("sequence of defined length on the way") << "defined sequence" << true;
        QTest::newRow("sequence of undefined length on the way") << "undefined sequence" << false;
        QTest::newRow("a wanted tag after the pixel data") << "after pixels" << true;
        QTest::newRow("a large file, the wanted tags at its start") << "large" << true;
        // The same tag as in the small file, but behind 80,000 bytes of pixels, where the scan
        // leaves it to the caller.
        QTest::newRow("a large file, a wanted tag at its end") << "large, after pixels" << false;
        QTest::newRow("big endian") << "big endian" << false;
        QTest::newRow("a wanted tag in the meta header") << "meta" << false;
    }

    void elementsAgreeWithTheToolkit()
    {
        QFETCH(QString, kind);
        QFETCH(bool, scanned);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath("file.dcm");
        DcmFileFormat file = smallImage(0);
        DcmDataset& d = *file.getDataset();
        d.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
        d.putAndInsertString(DCM_PatientName, "M\xfcller^Jos\xe9");
        // The space before the backslash pads the first of two values, so the comparison covers
        // padding inside the element as well as at its end.
        d.putAndInsertString(DCM_PixelSpacing, "0.5 \\0.25");
        // Group 7FE1 sorts after the pixel data (7FE0,0010). The VR is given because the tag is
        // private, and the creator at element 0010 reserves elements 1000 to 10FF, among them the
        // next one.
        d.putAndInsertString(DcmTag(0x7FE1, 0x0010, EVR_LO), "ORVANE TEST");
        d.putAndInsertString(DcmTag(0x7FE1, 0x1001, EVR_LO), "after the pixels");
        if (kind.contains("sequence")) {
            DcmItem* item = nullptr;
            // -2 appends a new item, which stays owned by the data set. The sequence (0008,1115)
            // lies between the SOP Instance UID and the patient name, so the scan must get past
            // it.
            d.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, -2);
            item->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.9");
        }
        // Kinds are matched by parts of their names, so "large, after pixels" gets both the big
        // image here and the private tag below.
        if (kind.startsWith("large")) {
            const std::vector<Uint16> pixels(200 * 200, 7);
            d.putAndInsertUint16(DCM_Rows, 200);
            d.putAndInsertUint16(DCM_Columns, 200);
            d.putAndInsertUint16Array(DCM_PixelData, pixels.data(),
                                      static_cast<unsigned long>(pixels.size()));
        }
        std::vector<DcmTagKey> tags{DCM_PatientName, DCM_SOPInstanceUID, DCM_PixelSpacing};
        if (kind == "missing") {
            tags.push_back(DCM_PatientID);
        } else if (kind.contains("sequence")) {
            tags.push_back(DCM_StudyDate);
        } else if (kind.contains("after pixels")) {
            tags.push_back(DcmTagKey(0x7FE1, 0x1001));
        } else if (kind == "meta") {
            tags.push_back(DCM_TransferSyntaxUID);
        }
        const E_TransferSyntax syntax = kind == "implicit"     ? EXS_LittleEndianImplicit
                                        : kind == "big endian" ? EXS_BigEndianExplicit
                                                               : EXS_LittleEndianExplicit;
        QVERIFY(file.saveFile(QFile::encodeName(path).constData(), syntax,
                              kind == "undefined sequence" ? EET_UndefinedLength : EET_ExplicitLength)
                    .good());

        DcmDataset ours;
        QCOMPARE(Dicom::loadElements(ours, std::filesystem::path(path.toStdString()), tags, 4096), scanned);
        if (!scanned) {
            // When the scan declines, the target must still be empty, with no elements left from a
            // partial reading.
            QCOMPARE(ours.card(), 0UL);
            return;
        }
        DcmFileFormat theirs;
        QVERIFY(theirs.loadFile(QFile::encodeName(path).constData()).good());
        // Not among the tags asked for above: loadElements has to add the character set by itself,
        // as the bytes of the patient name cannot be interpreted without it.
        tags.push_back(DCM_SpecificCharacterSet);
        for (const DcmTagKey& tag : tags) {
            OFString ourValue;
            OFString theirValue;
            const OFCondition ourCondition = ours.findAndGetOFStringArray(tag, ourValue);
            const OFCondition theirCondition = theirs.getDataset()->findAndGetOFStringArray(tag, theirValue);
            QCOMPARE(QString(ourCondition.text()), QString(theirCondition.text()));
            QCOMPARE(QString::fromLatin1(ourValue.c_str()), QString::fromLatin1(theirValue.c_str()));
        }
        // The pixels are not kept, even where a wanted tag follows them and the scan had to pass
        // over them.
        QVERIFY(!ours.tagExists(DCM_PixelData));
    }

    // Each way of the load (a file read whole in one read, a longer one from disk, up to a stop tag) lets
    // the toolkit read only what nests no deeper than the limit; deeper nesting is refused with words that
    // name the file, and nesting past the stop tag is not the load's business.
    void nestingIsCheckedBeforeTheToolkitReads_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("withStopTag");
        QTest::addColumn<bool>("refused");
        // 64 is the last depth allowed and 65, in the next row, the first refused.
        QTest::newRow("64 levels, whole in the first read") << 64 << 0 << false << false;
        QTest::newRow("65 levels, whole in the first read") << 65 << 0 << false << true;
        QTest::newRow("1,000 levels, whole in the first read") << 1000 << 0 << false << true;
        QTest::newRow("1,000 levels, after a long value") << 1000 << 100000 << false << true;
        QTest::newRow("10,000 levels, longer than the first read") << 10000 << 0 << false << true;
        QTest::newRow("10,000 levels, past the stop tag") << 10000 << 0 << true << false;
        QTest::newRow("1,000 levels, before the stop tag") << 1000 << 0 << true << true;
    }

    void nestingIsCheckedBeforeTheToolkitReads()
    {
        QFETCH(int, depth);
        QFETCH(int, padding);
        QFETCH(bool, withStopTag);
        QFETCH(bool, refused);
        using namespace DataSetBytes;
        const std::string sop = "1.2.826.0.1.5550199.7.9";
        std::string dataSet = namedInstance(UID_SecondaryCaptureImageStorage, sop);
        // Group 0029 keeps the tags ascending: after the patient name, before the nesting at
        // (0040,A730).
        if (padding > 0) {
            dataSet += element(0x0029, 0x1010, "OB", std::string(std::size_t(padding), '\0'));
        }
        // Past the stop tag: nesting below (0040,A730) where the load stops at (0030,0000); before it:
        // nesting below (0008,1115).
        const bool beforeStop = withStopTag && refused;
        std::string nesting = nested(std::size_t(depth));
        if (beforeStop) {
            // Only the outermost tag changes, to (0008,1115) in little endian; what lies inside
            // belongs to that element. The explicit length of 4 keeps the zero byte in the string.
            nesting.replace(0, 4, std::string("\x08\x00\x15\x11", 4));
            // Started afresh without the patient name, since (0010,0010) before (0008,1115) would
            // break the ascending order.
            dataSet = element(0x0008, 0x0016, "UI", UID_SecondaryCaptureImageStorage) + nesting;
        } else {
            dataSet += nesting;
        }
        const std::string bytes =
            metaHeader(UID_SecondaryCaptureImageStorage, sop, UID_LittleEndianExplicitTransferSyntax) +
            dataSet;
        QTemporaryDir folder;
        const QString path = folder.filePath("nested.dcm");
        QVERIFY(writeAll(path, QByteArray(bytes.data(), int(bytes.size()))));

        DcmFileFormat file;
        const OFCondition loaded =
            Dicom::loadFileUntilTag(file, QFile::encodeName(path).toStdString(), DCM_MaxReadLength,
                                    withStopTag ? DcmTagKey(0x0030, 0x0000) : DCM_UndefinedTagKey);
        // A refusal is told apart from other failed loads, so a file rejected for another reason
        // would not pass as refused.
        QCOMPARE(Dicom::isReadingRefusal(loaded), refused);
        if (refused) {
            // The full depth is named, 1000 for instance, not the 65th level at which the limit is
            // passed.
            QCOMPARE(
                QString(loaded.text()),
                QString("'%1' nests sequences %2 levels deep; Orvane reads at most 64").arg(path).arg(depth));
            // For a refusal the failure text is the condition's own, with nothing added, and it
            // already names the file.
            QCOMPARE(
                QString::fromStdString(Dicom::loadFailureText(QFile::encodeName(path).toStdString(), loaded)),
                QString(loaded.text()));
        } else {
            // Here the nesting is within the limit or past the stop tag, and the UID shows that
            // the elements before it were read.
            QVERIFY2(loaded.good(), loaded.text());
            QCOMPARE(QString::fromStdString(Dicom::stringOf(*file.getDataset(), DCM_SOPInstanceUID)),
                     QString::fromStdString(sop));
        }
    }
};

QTEST_GUILESS_MAIN(FileLoadTest)
#include "test_fileload.moc"
