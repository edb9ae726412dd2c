/*
 * Builds DICOM files byte by byte, sound and damaged, and checks what Dicom::scanFile reports
 * about them: the nesting depth, the wanted values, the inflated size and the words of an error.
 * The data-driven tests pass the raw bytes of a row through scanBytes, which wraps them in a
 * memory input, with a request from wantingInstance for the SOP Instance UID and the patient name.
 * The other tests vary that path: the input is a file on disk, the scan may stop early, or
 * inflation has a limit. Apart from the constants they share no state, so their order does not
 * matter.
 */
#include "dicom/DataSetScan.h"

#include "DataSetBytes.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <string>

using namespace Quillon;
using namespace DataSetBytes;

namespace {

const std::string sopClass = UID_SecondaryCaptureImageStorage;
const std::string sopInstance = "1.2.826.0.1.5550199.7.1";

const char* const explicitLittleUid = "1.2.840.10008.1.2.1";
const char* const implicitLittleUid = "1.2.840.10008.1.2";
const char* const explicitBigUid = "1.2.840.10008.1.2.2";
const char* const deflatedUid = "1.2.840.10008.1.2.1.99";
const char* const jpegBaselineUid = "1.2.840.10008.1.2.4.50";

// Only puts a meta header naming the syntax in front; the data set must already be encoded to
// match, as nothing is converted here.
std::string file(const char* syntax, const std::string& dataSet)
{
    return metaHeader(sopClass, sopInstance, syntax) + dataSet;
}

Dicom::DataSetScan scanBytes(const std::string& bytes, const Dicom::ScanRequest& request)
{
    Dicom::MemoryInput input(bytes.data(), bytes.size());
    return Dicom::scanFile(input, request);
}

// The patient name (0010,0010) is the later of the two tags, so a scan told to stop after the
// wanted elements may end there.
Dicom::ScanRequest wantingInstance()
{
    Dicom::ScanRequest request;
    request.wanted = {DCM_SOPInstanceUID, DCM_PatientName};
    return request;
}

} // namespace

class DataSetScanTest : public QObject
{
    Q_OBJECT

private slots:
    void encodings_data();
    void encodings();
    void damaged_data();
    void damaged();
    void fileAndBufferAgree();
    void deflatedStopsAfterTheLastWanted();
    void deflateBombStopsAtTheLimit();
};

void DataSetScanTest::encodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("deflated");

    const std::string named = namedInstance(sopClass, sopInstance);
    // The length is passed along because the bytes contain zeros, at which a plain C string would
    // end.
    const auto row = [](const char* name, const std::string& bytes, int depth, bool deflated = false) {
        QTest::newRow(name) << QByteArray(bytes.data(), int(bytes.size())) << depth << deflated;
    };
    row("explicit little endian, flat", file(explicitLittleUid, named), 0);
    row("explicit little endian, undefined lengths", file(explicitLittleUid, named + nested(3)), 3);
    row("explicit little endian, defined lengths",
        file(explicitLittleUid,
             named + definedSequence(0x0008, 0x1115,
                                     definedSequence(0x0008, 0x1115, element(0x0008, 0x0060, "CS", "MR")))),
        2);
    row("implicit little endian, defined lengths",
        file(implicitLittleUid,
             namedInstance(sopClass, sopInstance, implicitLittle) +
                 definedSequence(0x0008, 0x1115, element(0x0008, 0x0060, "CS", "MR", implicitLittle),
                                 implicitLittle)),
        1);
    row("implicit little endian, undefined lengths",
        file(implicitLittleUid,
             namedInstance(sopClass, sopInstance, implicitLittle) + nested(4, {}, implicitLittle)),
        4);
    row("explicit big endian",
        file(explicitBigUid, namedInstance(sopClass, sopInstance, explicitBig) + nested(2, {}, explicitBig)),
        2);
    row("deflated", file(deflatedUid, deflated(named + nested(5))), 5, true);
    // Fragments of pixel data are framed by item tags too, yet they are no sequence: the depth
    // stays 0.
    row("encapsulated pixel data", file(jpegBaselineUid, named + encapsulatedPixels(std::string(10, '\x55'))),
        0);
    // After the inner pixel data the scan has to come back to the open item and its sequence, and
    // then still read the pixel data of the data set itself.
    row("encapsulated pixel data in an item",
        file(jpegBaselineUid, named + header(0x0088, 0x0200, "SQ", undefinedLength) + item() +
                                  encapsulatedPixels("ab", 3) + itemEnd() + sequenceEnd() +
                                  encapsulatedPixels("cd")),
        1);
    // The items of such an element are in implicit VR although the file is explicit, so the scan
    // has to switch encodings inside it. The element itself is one level and nested(2) adds two:
    // 3.
    row("unknown VR of undefined length, items in implicit VR",
        file(explicitLittleUid, named + header(0x0009, 0x1010, "UN", undefinedLength) + item() +
                                    nested(2, {}, implicitLittle) + itemEnd() + sequenceEnd()),
        3);
    row("no meta header, implicit little endian",
        namedInstance(sopClass, sopInstance, implicitLittle) + nested(2, {}, implicitLittle), 2);
    row("no meta header, explicit little endian", named + nested(1), 1);
    // Both sequences stand side by side, so together they are one level deep.
    row("empty item and sequence",
        file(explicitLittleUid,
             named + header(0x0008, 0x1115, "SQ", 0) + definedSequence(0x0008, 0x1140, {})),
        1);
    // Great depth is no error for the scan: it walks to the end and reports the number.
    row("10,000 levels", file(explicitLittleUid, named + nested(10000)), 10000);
}

// Each encoding is walked to its end; the depth is the deepest nesting of sequences, and the wanted values
// are found as written.
void DataSetScanTest::encodings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, depth);
    QFETCH(bool, deflated);
    const Dicom::DataSetScan scan = scanBytes(bytes.toStdString(), wantingInstance());
    QVERIFY2(scan.error.empty(), scan.error.c_str());
    QCOMPARE(int(scan.depth), depth);
    QCOMPARE(scan.deflated, deflated);
    const std::string* uid = scan.value(DCM_SOPInstanceUID);
    QVERIFY(uid);
    // The UID has 23 characters and values take an even number of bytes, so the padding zero is
    // part of the raw value; the name below likewise keeps its space.
    QCOMPARE(*uid, sopInstance + '\0');
    QVERIFY(scan.value(DCM_PatientName));
    QCOMPARE(*scan.value(DCM_PatientName), std::string("M\xfcller^Hans "));
}

void DataSetScanTest::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("inputEnded");
    QTest::addColumn<int>("depth");

    const std::string named = namedInstance(sopClass, sopInstance);
    // "ended" tells input that ran out from input that contradicts itself; the depth is the
    // nesting reached by then.
    const auto row = [](const char* name, const std::string& bytes, const char* error, bool ended,
                        int depth = 0) {
        QTest::newRow(name) << QByteArray(bytes.data(), int(bytes.size())) << QString(error) << ended
                            << depth;
    };
    row("inside the element", file(explicitLittleUid, named + header(0x0010, 0x1010, "AS", 4) + "03"),
        "the data set ends inside the element (0010,1010)", true);
    // Fifteen bytes are the 8 of the element's header and 7 of its 24 value bytes.
    row("inside a wanted value",
        file(explicitLittleUid, element(0x0008, 0x0018, "UI", sopInstance).substr(0, 15)),
        "the data set ends inside the element (0008,0018)", true);
    // The literal is appended as a C string and so ends before its zero: the file gets one byte of
    // a four-byte tag.
    row("inside a tag", file(explicitLittleUid, named + "\x10\x00"), "the data set ends inside the tag",
        true);
    // Opening one level takes 20 bytes, 12 for the sequence header and 8 for the item header.
    // Three levels make 60, and the 4 after them are a tag without its length.
    row("inside an item", file(explicitLittleUid, named + nested(3).substr(0, 3 * 20 + 4)),
        "the data set ends inside the header of an item", true, 3);
    row("inside an open sequence", file(explicitLittleUid, named + nested(3).substr(0, 3 * 20)),
        "the data set ends inside an open item", true, 3);
    row("absurd length of a value",
        file(explicitLittleUid, named + header(0x0028, 0x0010, "OB", 0xFFFFFFF0) + "ab"),
        "the data set ends inside the element (0028,0010)", true);
    // Unlike the unwanted value above, a wanted one would have to be kept, so its length alone
    // ends the scan before the input runs out. UT has a 32-bit length field, which UI has not.
    row("absurd length of a wanted value",
        file(explicitLittleUid, header(0x0008, 0x0018, "UT", 0xFFFFFFF0) + "ab"),
        "the value of (0008,0018) is 4294967280 bytes long", false);
    row("absurd length of an item",
        file(explicitLittleUid, named + header(0x0008, 0x1115, "SQ", 16) + item(0xFFFFFFF0)),
        "an item of 4294967280 bytes runs past the end of its sequence", false, 1);
    // The item holds 8 bytes, all taken by the element's header, so its 2-byte value lies outside.
    row("element past its item",
        file(explicitLittleUid,
             named + header(0x0008, 0x1115, "SQ", 16) + item(8) + element(0x0008, 0x0060, "CS", "MR")),
        "the element (0008,0060) of 2 bytes runs past the end of the item", false, 1);
    row("item outside a sequence", file(explicitLittleUid, named + item(0)),
        "the item tag (FFFE,E000) stands where it does not belong", false);
    row("element where an item belongs",
        file(explicitLittleUid,
             named + header(0x0008, 0x1115, "SQ", undefinedLength) + element(0x0008, 0x0060, "CS", "MR")),
        "the element (0008,0060) stands where an item of a sequence belongs", false, 1);
    row("fragment of undefined length",
        file(jpegBaselineUid, named + header(0x7FE0, 0x0010, "OB", undefinedLength) + item()),
        "a fragment of pixel data has no defined length", false);
    row("damaged deflate stream", file(deflatedUid, std::string("\xff\xff\xff\xff\xff\xff", 6)),
        "the deflated data set is damaged", false);
    // 150 bytes are the 132 of the preamble and prefix and only 18 of the header.
    row("meta header cut short", file(explicitLittleUid, {}).substr(0, 150), "the meta header cannot be read",
        true);
}

// A damaged data set ends the scan with words that say where, never a read past the input.
void DataSetScanTest::damaged()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(bool, inputEnded);
    QFETCH(int, depth);
    const Dicom::DataSetScan scan = scanBytes(bytes.toStdString(), wantingInstance());
    QVERIFY2(QString::fromStdString(scan.error).contains(error), scan.error.c_str());
    QCOMPARE(scan.inputEnded, inputEnded);
    QCOMPARE(int(scan.depth), depth);
}

// A file is read in blocks with its long values passed over, and says what its bytes in memory say.
void DataSetScanTest::fileAndBufferAgree()
{
    const std::string bytes =
        file(explicitLittleUid, namedInstance(sopClass, sopInstance) + nested(70) +
                                    element(0x7FE0, 0x0010, "OB", std::string(300 * 1024, '\x11')));
    QTemporaryDir folder;
    const std::string path = folder.filePath("file.dcm").toStdString();
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the input opens the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    Dicom::FileInput input{std::filesystem::path(path)};
    const Dicom::DataSetScan fromFile = Dicom::scanFile(input, wantingInstance());
    const Dicom::DataSetScan fromMemory = scanBytes(bytes, wantingInstance());
    QVERIFY2(fromFile.error.empty(), fromFile.error.c_str());
    QVERIFY(fromFile.plainFile);
    QCOMPARE(int(fromFile.depth), 70);
    QCOMPARE(fromFile.depth, fromMemory.depth);
    QCOMPARE(*fromFile.value(DCM_SOPInstanceUID), *fromMemory.value(DCM_SOPInstanceUID));

    // Cut inside the pixels, the file's end is found where the value goes on.
    std::filesystem::resize_file(path, bytes.size() - 10);
    Dicom::FileInput cut{std::filesystem::path(path)};
    const Dicom::DataSetScan cutScan = Dicom::scanFile(cut, wantingInstance());
    // The element's header still promises 307,200 bytes of pixels, of which 307,190 are left.
    QCOMPARE(cutScan.error, std::string("the data set ends inside the element (7FE0,0010)"));
    QVERIFY(cutScan.inputEnded);
}

// Asked to stop after the last wanted element, a deflated data set is inflated no further.
void DataSetScanTest::deflatedStopsAfterTheLastWanted()
{
    const std::string bytes =
        file(deflatedUid, deflated(namedInstance(sopClass, sopInstance) + nested(100) +
                                   element(0x7FE0, 0x0010, "OB", std::string(4 << 20, '\0'))));
    Dicom::ScanRequest request = wantingInstance();
    request.stopAfterWanted = true;
    const Dicom::DataSetScan scan = scanBytes(bytes, request);
    QVERIFY2(scan.error.empty(), scan.error.c_str());
    QCOMPARE(*scan.value(DCM_SOPInstanceUID), sopInstance + '\0');
    // The sequences come after the patient name, so depth 0 shows that the scan ended before them.
    QCOMPARE(int(scan.depth), 0);
    // A bound rather than an exact size, since inflating may run somewhat past the last wanted
    // value; the 4 MiB of pixels alone would break it.
    QVERIFY2(scan.inflatedSize < 1 << 20, QByteArray::number(qulonglong(scan.inflatedSize)));
}

// Past the limit, inflation stops and says so.
void DataSetScanTest::deflateBombStopsAtTheLimit()
{
    const std::string bytes = file(deflatedUid, deflateBomb(namedInstance(sopClass, sopInstance), 8 << 20));
    Dicom::ScanRequest request = wantingInstance();
    request.inflatedLimit = 1 << 20;
    const Dicom::DataSetScan scan = scanBytes(bytes, request);
    QVERIFY(scan.inflatedPastLimit);
    // One byte past the limit is enough to know that it is exceeded; the rest of the 8 MiB is not
    // counted.
    QCOMPARE(scan.inflatedSize, std::uint64_t(1 << 20) + 1);
    QCOMPARE(scan.error, std::string("the deflated data set inflates past 1048576 bytes"));
}

QTEST_GUILESS_MAIN(DataSetScanTest)
#include "test_datasetscan.moc"
