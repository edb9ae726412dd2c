/*
 * Checks the conversion of DICOM text between its declared character sets and UTF-8, in both
 * directions, and the text dump built on it. Table-driven tests feed raw bytes through the
 * conversion of a whole dataset and mostly also through TextCodec alone, and expect the same UTF-8
 * from both. Bytes that cannot be decoded must become U+FFFD while the rest of the value survives,
 * and the element must be reported with its path and declaration. Query values go the other way
 * and must match exact bytes, then decode back to what was put in. A seeded random test and the
 * dump tests check that the output is well-formed UTF-8 even for broken input.
 */
#include "dicom/CharacterSet.h"
#include "dicom/Dump.h"
#include "dicom/Exception.h"
#include "dicom/TextCodec.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <filesystem>
#include <random>

using namespace Quillon;

namespace {

// The person names of the examples of the standard's annexes on Japanese, Korean and Chinese, in the bytes
// it gives for them.
const QByteArray japaneseName = "Yamada^Tarou="
                                "\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B="
                                "\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B";
// ESC $ B switches to the two-byte JIS X 0208, where 3B 33 is 山 and 45 44 is 田. ESC ( B returns to
// ASCII before each ^ and =, so the delimiters are read as single bytes.
const QString japaneseNameUtf8 = QString::fromUtf8("Yamada^Tarou=山田^太郎=やまだ^たろう");

// The first group holds single-byte half-width katakana from the upper half, with no escape: D4 is
// ﾔ. The kanji groups return with ESC ( J, the Roman set of JIS X 0201, where the plain Japanese
// name uses ESC ( B.
const QByteArray katakanaName = "\xd4\xcf\xc0\xde^\xc0\xdb\xb3="
                                "\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J="
                                "\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J";
const QString katakanaNameUtf8 = QString::fromUtf8("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう");

// ESC $ ) C designates KS X 1001 to the upper half, so ASCII stays readable in the lower half and
// no escape back is needed. The designation ends at a delimiter, which is why it is repeated after
// each ^ and =.
const QByteArray koreanName = "Hong^Gildong="
                              "\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7="
                              "\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf";
const QString koreanNameUtf8 = QString::fromUtf8("Hong^Gildong=洪^吉洞=홍^길동");

// Works like the Korean name, with GB 2312 designated by ESC $ ) A. The = at the end opens an
// empty third group, which has to survive both decoding and encoding.
const QByteArray chineseName = "Zhang^XiaoDong="
                               "\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab=";
const QString chineseNameUtf8 = QString::fromUtf8("Zhang^XiaoDong=张^小东=");

const QString replacement = QString(QChar(0xFFFD));

// Whether the bytes are well-formed UTF-8, as Qt's own decoder judges them.
bool isWellFormedUtf8(const QByteArray& bytes)
{
    // With a state passed in, the decoder holds back a sequence cut off at the end and counts it
    // in remainingChars, not in invalidChars. Both have to be zero, or truncated text would pass.
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// Reads all values of the element with their backslashes, not just the first. Ill-formed bytes
// turn into U+FFFD on the way into the QString, so use bytesOf() where the difference matters. A
// missing tag gives an empty string.
QString valueOf(DcmItem& item, const DcmTagKey& tag)
{
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return QString::fromUtf8(value.c_str(), static_cast<int>(value.length()));
}

// Copies the stored bytes without any decoding, so the result stays valid when the element changes
// later. For a missing tag the pointer stays null and the length 0, which gives an empty array.
QByteArray bytesOf(DcmItem& item, const DcmTagKey& tag)
{
    const char* value = nullptr;
    Uint32 length = 0;
    item.findAndGetString(tag, value, length);
    return QByteArray(value, static_cast<int>(length));
}

} // namespace

// Qt Test runs each private slot as a test. A slot with the suffix _data fills the table for the
// slot of the same name, which then runs once per row and reads the columns with QFETCH, by the
// names given in addColumn.
class CharacterSetsTest : public QObject
{
    Q_OBJECT

private slots:
    void decodesToUtf8_data();
    void decodesToUtf8();
    void itemDeclaresItsOwnCharacterSet();
    void encodesQueryValues_data();
    void encodesQueryValues();
    void aCharacterTheDeclaredSetsLackFailsNamingTheAttribute();
    void dumpShowsJapaneseAndReportsWhatItCouldNotDecode();
    void invalidUtf8IsReplacedPerMaximalSubpart_data();
    void invalidUtf8IsReplacedPerMaximalSubpart();
    void decodedTextIsAlwaysUtf8();
    void dumpIsUtf8WhateverTheFileHolds_data();
    void dumpIsUtf8WhateverTheFileHolds();
};

void CharacterSetsTest::decodesToUtf8_data()
{
    QTest::addColumn<QByteArray>("declaration"); // "-": no (0008,0005)
    // The tag travels as one number, group in the high half and element in the low half:
    // PatientName (0010,0010) is 0x00100010. decodesToUtf8() splits it again.
    QTest::addColumn<quint32>("tag");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("undecodable");

    const quint32 name = DCM_PatientName.hash();
    const quint32 comment = DCM_PatientComments.hash();          // LT: no delimiters but the controls
    const quint32 otherIds = DCM_RETIRED_OtherPatientIDs.hash(); // LO: backslash separates the values

    QTest::newRow("Japanese, \\ISO 2022 IR 87")
        << QByteArray("\\ISO 2022 IR 87") << name << japaneseName << japaneseNameUtf8 << false;
    QTest::newRow("Japanese with half-width katakana, ISO 2022 IR 13\\ISO 2022 IR 87")
        << QByteArray("ISO 2022 IR 13\\ISO 2022 IR 87") << name << katakanaName << katakanaNameUtf8 << false;
    QTest::newRow("Korean, \\ISO 2022 IR 149")
        << QByteArray("\\ISO 2022 IR 149") << name << koreanName << koreanNameUtf8 << false;
    QTest::newRow("Korean without escapes, ISO 2022 IR 149")
        << QByteArray("ISO 2022 IR 149") << name << QByteArray("Hong^Gildong=\xfb\xf3^\xd1\xce\xd4\xd7")
        << QString::fromUtf8("Hong^Gildong=洪^吉洞") << false;
    QTest::newRow("Chinese, \\ISO 2022 IR 58")
        << QByteArray("\\ISO 2022 IR 58") << name << chineseName << chineseNameUtf8 << false;
    // The pair 30 21 is 丂 in JIS X 0212, a set with its own three-character designation after ESC,
    // unlike the two characters of JIS X 0208.
    QTest::newRow("JIS X 0212, \\ISO 2022 IR 159")
        << QByteArray("\\ISO 2022 IR 159") << name << QByteArray("A\x1b$(D\x30\x21\x1b(B^B")
        << QString::fromUtf8("A丂^B") << false;
    // ESC - T puts the Thai set in the upper half, so the single byte A1 reads as ก. The escape
    // comes after the ^ because a designation made before it would have ended there.
    QTest::newRow("Thai in G1, \\ISO 2022 IR 166")
        << QByteArray("\\ISO 2022 IR 166") << name << QByteArray("Kai^\x1b-T\xa1")
        << QString::fromUtf8("Kai^ก") << false;
    QTest::newRow("Latin-1 designated to G1, \\ISO 2022 IR 100")
        << QByteArray("\\ISO 2022 IR 100") << name << QByteArray("\x1b-AM\xfcller")
        << QString::fromUtf8("Müller") << false;
    // A4 is the euro sign in Latin-9 but the general currency sign in Latin-1, so this row fails
    // if the two sets are mixed up.
    QTest::newRow("Latin-9 euro sign, ISO_IR 203")
        << QByteArray("ISO_IR 203") << comment << QByteArray("Price 10\xa4") << QString::fromUtf8("Price 10€")
        << false;
    QTest::newRow("Latin-9 euro sign, ISO 2022 IR 203")
        << QByteArray("ISO 2022 IR 203") << comment << QByteArray("10\xa4") << QString::fromUtf8("10€")
        << false;
    QTest::newRow("values of a multi-valued string each return to ASCII")
        << QByteArray("\\ISO 2022 IR 87") << otherIds << QByteArray("\x1b$B;3ED\x1b(B\\\x1b$B$d$^\x1b(B")
        << QString::fromUtf8("山田\\やま") << false;
    // No escape leads back to ASCII here. Without the reset at the line break, the letters E and n
    // would be taken as one two-byte character.
    QTest::newRow("a line feed returns to ASCII")
        << QByteArray("\\ISO 2022 IR 87") << comment << QByteArray("\x1b$B;3\r\nEnd")
        << QString::fromUtf8("山\r\nEnd") << false;
    // A single ISO 2022 term starts every value in its own sets, without escape sequences.
    QTest::newRow("single ISO 2022 IR 100")
        << QByteArray("ISO 2022 IR 100") << name << QByteArray("M\xfcller") << QString::fromUtf8("Müller")
        << false;
    QTest::newRow("single ISO 2022 IR 13")
        << QByteArray("ISO 2022 IR 13") << name << QByteArray("\xd4\xcf\xc0\xde^\xc0\xdb\xb3")
        << QString::fromUtf8("ﾔﾏﾀﾞ^ﾀﾛｳ") << false;
    QTest::newRow("single ISO 2022 IR 58") << QByteArray("ISO 2022 IR 58") << name << QByteArray("\xd5\xc5^X")
                                           << QString::fromUtf8("张^X") << false;
    QTest::newRow("single ISO 2022 IR 166")
        << QByteArray("ISO 2022 IR 166") << name << QByteArray("\xa1") << QString::fromUtf8("ก") << false;
    // The escape to ASCII is consumed and leaves no trace: the bytes are A, ESC ( B and then a
    // literal B.
    QTest::newRow("single ISO 2022 IR 6")
        << QByteArray("ISO 2022 IR 6") << name << QByteArray("A\x1b(BB") << QString("AB") << false;
    QTest::newRow("Latin-1 through the toolkit")
        << QByteArray("ISO_IR 100") << name << QByteArray("M\xfcller^Jos\xe9")
        << QString::fromUtf8("Müller^José") << false;

    // From here on the rows hold something the declaration cannot decode, so the last column is
    // true and one report is expected for the value.
    QTest::newRow("bad byte in UTF-8") << QByteArray("ISO_IR 192") << name << QByteArray("Bad\xff^Name")
                                       << "Bad" + replacement + "^Name" << true;
    // 22 2F has no character in JIS X 0208. The pair is replaced as a unit by one U+FFFD, so the
    // decoder stays in step and still reads the following 3B 33 as 山.
    QTest::newRow("unassigned JIS X 0208 code")
        << QByteArray("\\ISO 2022 IR 87") << name << QByteArray("Yamada=\x1b$B\x22\x2f;3\x1b(B^X")
        << QString::fromUtf8("Yamada=") + replacement + QString::fromUtf8("山^X") << true;
    // Only the ESC byte is replaced. The characters after it, %GB, stay as ordinary text, since
    // the decoder cannot know how long an unknown sequence is.
    QTest::newRow("unknown escape sequence") << QByteArray("\\ISO 2022 IR 87") << name
                                             << QByteArray("A\x1b%GB") << "A" + replacement + "%GB" << true;
    // With an unknown term the ASCII part is still kept, and just the byte E9 is replaced.
    QTest::newRow("unknown term") << QByteArray("ISO_IR 999") << name << QByteArray("Caf\xe9^Bar")
                                  << "Caf" + replacement + "^Bar" << true;
    QTest::newRow("8-bit byte in the default repertoire")
        << QByteArray("-") << name << QByteArray("Caf\xe9") << "Caf" + replacement << true;
}

// Takes each row through two routes, first the conversion of a dataset in place and then TextCodec
// on the raw bytes, and expects the same text and the same verdict from both.
void CharacterSetsTest::decodesToUtf8()
{
    QFETCH(QByteArray, declaration);
    QFETCH(quint32, tag);
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    QFETCH(bool, undecodable);
    const DcmTagKey key(static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag & 0xffff));

    DcmDataset dataset;
    if (declaration != "-") {
        dataset.putAndInsertString(DCM_SpecificCharacterSet, declaration.constData());
    }
    // Plain ASCII beside the value under test: it must come through unchanged and must not add to
    // the reports.
    dataset.putAndInsertString(DCM_PatientID, "ID1");
    QVERIFY(dataset.putAndInsertString(key, raw.constData()).good());

    const std::vector<Dicom::UndecodedValue> undecoded = Dicom::convertToUtf8KeepingDeclaration(dataset);

    // Bytes, not a QString: a byte left undecoded would read as U+FFFD there too.
    QCOMPARE(bytesOf(dataset, key), expected.toUtf8());
    QCOMPARE(valueOf(dataset, DCM_PatientID), QString("ID1"));
    // The declaration keeps its original value although the text is now UTF-8, and none is added
    // where there was none. Code that reads the dataset afterwards must therefore not decode the
    // text a second time by it.
    QCOMPARE(dataset.tagExists(DCM_SpecificCharacterSet), declaration != "-");
    if (declaration != "-") {
        QCOMPARE(bytesOf(dataset, DCM_SpecificCharacterSet), declaration);
    }
    QCOMPARE(undecoded.size(), std::size_t(undecodable ? 1 : 0));
    if (undecodable) {
        // Builds the expected name in the form "(0010,0010) PatientName", the same form that the
        // report uses.
        DcmTag dcmTag(key);
        QCOMPARE(QString::fromStdString(undecoded.front().element),
                 QString("%1 %2").arg(dcmTag.toString().c_str(), dcmTag.getTagName()));
        QCOMPARE(QByteArray::fromStdString(undecoded.front().characterSet),
                 declaration == "-" ? QByteArray() : declaration);
    }

    // The project's own decoder reads every case by itself too, also those the toolkit converts today.
    Dicom::TextCodec codec(declaration == "-" ? std::string() : declaration.toStdString());
    // The delimiters depend on the value representation: a person name resets its sets at
    // backslash, ^ and =, a long string at backslash, and a long text at none of them.
    const Dicom::DecodedText decoded =
        codec.decode(raw.toStdString(), DcmVR(DcmTag(key).getEVR()).getDelimiterChars().c_str());
    QCOMPARE(QByteArray::fromStdString(decoded.utf8), expected.toUtf8());
    QCOMPARE(decoded.complete, !undecodable);
}

// An item's own (0008,0005) rules its values and those of its items; the others keep the data set's.
void CharacterSetsTest::itemDeclaresItsOwnCharacterSet()
{
    // Builds three levels: the dataset declares Latin-1, its first item declares Japanese, and an
    // item nested in that one declares nothing. The second item declares nothing either, so FC in
    // it must read as ü by the dataset's set.
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset.putAndInsertString(DCM_PatientName, "M\xfcller");
    auto* japanese = new DcmItem();
    japanese->putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
    japanese->putAndInsertString(DCM_PatientName, japaneseName.constData());
    // 22 2F is unassigned, so this is the one value expected in the reports, and it sits inside an
    // item to show how its path is written.
    japanese->putAndInsertString(DCM_ScheduledProcedureStepDescription, "\x1b$B\x22\x2f\x1b(B");
    auto* nested = new DcmItem();
    nested->putAndInsertString(DCM_CodeMeaning, "\x1b$B;3ED\x1b(B");
    // The parent takes ownership of the inserted item, so nothing is deleted here. The raw
    // pointers stay usable for the checks below as long as the dataset lives.
    japanese->insertSequenceItem(DCM_ConceptNameCodeSequence, nested);
    dataset.insertSequenceItem(DCM_ScheduledProcedureStepSequence, japanese);
    auto* latin = new DcmItem();
    latin->putAndInsertString(DCM_ScheduledProcedureStepDescription, "J\xfcrgen");
    dataset.insertSequenceItem(DCM_ScheduledProcedureStepSequence, latin, 1);

    const std::vector<Dicom::UndecodedValue> undecoded = Dicom::convertToUtf8KeepingDeclaration(dataset);

    QCOMPARE(valueOf(dataset, DCM_PatientName), QString::fromUtf8("Müller"));
    QCOMPARE(valueOf(*japanese, DCM_PatientName), japaneseNameUtf8);
    QCOMPARE(valueOf(*nested, DCM_CodeMeaning), QString::fromUtf8("山田"));
    QCOMPARE(valueOf(*latin, DCM_ScheduledProcedureStepDescription), QString::fromUtf8("Jürgen"));
    QCOMPARE(bytesOf(*japanese, DCM_SpecificCharacterSet), QByteArray("\\ISO 2022 IR 87"));
    QCOMPARE(bytesOf(dataset, DCM_SpecificCharacterSet), QByteArray("ISO_IR 100"));
    QCOMPARE(undecoded.size(), std::size_t(1));
    // The path names each sequence with its item, counted from 1, and then the element. The
    // character set reported is the one declared by the item, not the dataset's.
    QCOMPARE(QString::fromStdString(undecoded.front().element),
             QString("(0040,0100) ScheduledProcedureStepSequence item 1 > (0040,0007) "
                     "ScheduledProcedureStepDescription"));
    QCOMPARE(undecoded.front().characterSet, std::string("\\ISO 2022 IR 87"));
    QCOMPARE(QString::fromStdString(Dicom::undecodedMessage(undecoded.front())),
             QString("The value of (0040,0100) ScheduledProcedureStepSequence item 1 > (0040,0007) "
                     "ScheduledProcedureStepDescription could not be decoded from the character set "
                     "'\\ISO 2022 IR 87': the bytes that are not valid in it show as U+FFFD"));
}

// The rows reuse the names of the decoding test with input and output swapped. The bytes must
// match exactly, including where the escapes stand, not just decode to the same text.
void CharacterSetsTest::encodesQueryValues_data()
{
    QTest::addColumn<QByteArray>("declaration");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("Japanese, \\ISO 2022 IR 87")
        << QByteArray("\\ISO 2022 IR 87") << japaneseNameUtf8 << japaneseName;
    // The wildcard has to be a plain ASCII byte, so the encoder must write ESC ( B before the *.
    // Inside the two-byte set it would be read as half of a character.
    QTest::newRow("Japanese query with a wildcard")
        << QByteArray("\\ISO 2022 IR 87") << QString::fromUtf8("山田*") << QByteArray("\x1b$B;3ED\x1b(B*");
    QTest::newRow("half-width katakana, ISO 2022 IR 13\\ISO 2022 IR 87")
        << QByteArray("ISO 2022 IR 13\\ISO 2022 IR 87") << katakanaNameUtf8 << katakanaName;
    QTest::newRow("Korean, \\ISO 2022 IR 149")
        << QByteArray("\\ISO 2022 IR 149") << koreanNameUtf8 << koreanName;
    QTest::newRow("Chinese, \\ISO 2022 IR 58")
        << QByteArray("\\ISO 2022 IR 58") << chineseNameUtf8 << chineseName;
    QTest::newRow("Latin-9, ISO_IR 203")
        << QByteArray("ISO_IR 203") << QString::fromUtf8("10€*") << QByteArray("10\xa4*");
    QTest::newRow("Latin-1 through the toolkit")
        << QByteArray("ISO_IR 100") << QString::fromUtf8("Müller*") << QByteArray("M\xfcller*");
}

// What goes out is the standard's bytes, and it decodes back to the value the user typed.
void CharacterSetsTest::encodesQueryValues()
{
    QFETCH(QByteArray, declaration);
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);

    DcmDataset query;
    query.putAndInsertString(DCM_SpecificCharacterSet, declaration.constData());
    query.putAndInsertString(DCM_PatientName, value.toUtf8().constData());
    // An empty key is common in a query. It has to pass through the encoder without a message.
    query.putAndInsertString(DCM_PatientID, "");
    Reporter reporter;
    QSignalSpy messages(&reporter, &Reporter::newMessage);

    Dicom::encodeQueryValues(query, reporter);

    // The encoded bytes are compared first because the conversion further down rewrites the same
    // dataset in place as UTF-8.
    QCOMPARE(bytesOf(query, DCM_PatientName), encoded);
    QCOMPARE(bytesOf(query, DCM_SpecificCharacterSet), declaration);
    QCOMPARE(messages.size(), 0);
    // An empty result means that each value could be decoded again, so the encoder wrote nothing
    // its counterpart cannot read.
    QVERIFY(Dicom::convertToUtf8KeepingDeclaration(query).empty());
    QCOMPARE(valueOf(query, DCM_PatientName), value);
}

// Encoding differs from decoding here: a character that the declared set lacks throws and is not
// replaced, and the message names the element and the declaration.
void CharacterSetsTest::aCharacterTheDeclaredSetsLackFailsNamingTheAttribute()
{
    DcmDataset query;
    query.putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
    query.putAndInsertString(DCM_PatientName, "\xed\x99\x8d*"); // a Hangul syllable: not in JIS X 0208
    Reporter reporter;
    try {
        Dicom::encodeQueryValues(query, reporter);
        // QFAIL records the failure and returns from the function. It does not throw, so the
        // handler below cannot swallow it.
        QFAIL("no exception");
    } catch (const Dicom::Exception& e) {
        QCOMPARE(QString(e.what()), QString("The value of (0010,0010) PatientName cannot be encoded in the "
                                            "declared character set '\\ISO 2022 IR 87': it holds characters "
                                            "that the set does not have"));
    }
}

// Writes a small file to a temporary folder, which is removed when the test ends, and dumps it.
// One value is good Japanese and one holds an unassigned code, so the dump must show both and
// report just the second.
void CharacterSetsTest::dumpShowsJapaneseAndReportsWhatItCouldNotDecode()
{
    QTemporaryDir folder;
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    // Saving takes the class and instance UIDs of the file's meta header from these two elements.
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.5550199.99.13");
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
    dataset.putAndInsertString(DCM_PatientName, japaneseName.constData());
    dataset.putAndInsertString(DCM_StudyDescription, "CT\x1b$B\x22\x2f\x1b(B head");
    const QString path = folder.filePath("japanese.dcm");
    QVERIFY(file.saveFile(OFFilename(path.toUtf8().constData()), EXS_LittleEndianExplicit).good());

    std::vector<Dicom::UndecodedValue> undecoded;
    const QString dump =
        QString::fromStdString(Dicom::dumpDicomFile(std::filesystem::u8path(path.toStdString()), &undecoded));

    QVERIFY2(dump.contains("(0010,0010) PN [" + japaneseNameUtf8 + "]"), qPrintable(dump));
    QVERIFY(dump.contains("(0008,0005) CS [\\ISO 2022 IR 87]"));
    QVERIFY(dump.contains("(0008,1030) LO [CT" + replacement + " head]"));
    QCOMPARE(undecoded.size(), std::size_t(1));
    // The notice sums up the whole list for the user. With a single entry it is worded in the
    // singular and gives the element and its declaration.
    QCOMPARE(
        QString::fromStdString(Dicom::undecodedNotice(undecoded)),
        QString::fromUtf8("One value could not be decoded; the bytes that are not valid in the character set "
                          "show as \xEF\xBF\xBD: (0008,1030) StudyDescription in '\\ISO 2022 IR 87'"));
}

void CharacterSetsTest::invalidUtf8IsReplacedPerMaximalSubpart_data()
{
    QTest::addColumn<QByteArray>("raw");
    // A marker is used because U+FFFD may also be genuine input: the row "U+FFFD itself" expects
    // that character and yet no report.
    QTest::addColumn<QString>("expected"); // "~" stands for U+FFFD

    QTest::newRow("two, three and four bytes, well-formed")
        << QByteArray("M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80") << QString::fromUtf8("Müller € 😀");
    QTest::newRow("the highest code point")
        << QByteArray("\xf4\x8f\xbf\xbf") << QString::fromUcs4(U"\U0010FFFF");
    QTest::newRow("U+FFFD itself") << QByteArray("a\xef\xbf\xbd") << QString::fromUtf8("a\xef\xbf\xbd");
    // The literal is split because a hex escape takes in each hex digit that follows: without the
    // break, the letter b would become part of the escape.
    QTest::newRow("F5 to FF never start a sequence") << QByteArray("a\xf5"
                                                                   "b\xf8\xfe\xff")
                                                     << "a~b~~~";
    QTest::newRow("C0 and C1 never start a sequence") << QByteArray("\xc0\xaf\xc1\xbf") << "~~~~";
    // After E0 the second byte must lie in A0 to BF. 80 does not, so E0 is replaced alone, and
    // then 80 and AF each on their own, which makes three.
    QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << "~~~";
    QTest::newRow("overlong four bytes") << QByteArray("\xf0\x80\x80\xaf") << "~~~~";
    QTest::newRow("lone continuation bytes") << QByteArray("a\x80"
                                                           "b\xbf\xbf")
                                             << "a~b~~";
    // F0 9F 98 is a correct beginning that merely lacks its last byte, so all three bytes together
    // give a single U+FFFD.
    QTest::newRow("truncated at the end") << QByteArray("ab\xf0\x9f\x98") << "ab~";
    QTest::newRow("truncated before ASCII") << QByteArray("\xe2\x82"
                                                          "A\xc3"
                                                          "B")
                                            << "~A~B";
    // After ED the second byte may go up to 9F only, which shuts out the surrogates. A0 and BF are
    // beyond it, so none of the six bytes can join another.
    QTest::newRow("encoded surrogates") << QByteArray("\xed\xa0\x80\xed\xbf\xbf") << "~~~~~~";
    // After F4 the second byte may go up to 8F, the limit that U+10FFFF sets. With 90 the sequence
    // breaks at once and four bytes give four replacements.
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << "~~~~";
    // F1 80 80, E1 80 and C2 are three cut-off beginnings and give one replacement each. The lone
    // 80 after b gives one, and 80 BF after c gives two.
    QTest::newRow("the Unicode Standard's example")
        << QByteArray("\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64") << "a~~~b~c~~d";
}

// Text declared as UTF-8 that is not: each maximal subpart of an ill-formed sequence becomes one U+FFFD and
// the value is named as not decoded, through the dataset's conversion and the project's decoder alike.
void CharacterSetsTest::invalidUtf8IsReplacedPerMaximalSubpart()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    // Has to be read before the markers are replaced in the next line, since afterwards a marker
    // could not be told from a genuine U+FFFD.
    const bool undecodable = expected.contains('~');
    expected.replace('~', replacement);

    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    QVERIFY(dataset.putAndInsertString(DCM_PatientComments, raw.constData()).good());
    const std::vector<Dicom::UndecodedValue> undecoded = Dicom::convertToUtf8KeepingDeclaration(dataset);
    QCOMPARE(bytesOf(dataset, DCM_PatientComments), expected.toUtf8());
    QCOMPARE(undecoded.size(), std::size_t(undecodable ? 1 : 0));

    Dicom::TextCodec codec("ISO_IR 192");
    const Dicom::DecodedText decoded = codec.decode(raw.toStdString(), "");
    QCOMPARE(QByteArray::fromStdString(decoded.utf8), expected.toUtf8());
    QCOMPARE(decoded.complete, !undecodable);
    QCOMPARE(Dicom::isUtf8(raw.toStdString()), !undecodable);
}

// Deterministic random bytes, rich in the bytes that start, continue and break sequences and in escape
// sequences, through the decoder of every kind of declaration: every output is well-formed UTF-8, and
// output that differs from a well-formed input counts as not complete.
void CharacterSetsTest::decodedTextIsAlwaysUtf8()
{
    // Covers UTF-8, no declaration, single-byte and multi-byte sets, an unknown term, and ISO 2022
    // declarations with and without a first value.
    const std::vector<std::string> declarations{"ISO_IR 192",
                                                "",
                                                "ISO_IR 100",
                                                "ISO_IR 999",
                                                "GB18030",
                                                "\\ISO 2022 IR 87",
                                                "ISO 2022 IR 13\\ISO 2022 IR 87",
                                                "\\ISO 2022 IR 149",
                                                "ISO 2022 IR 6\\ISO 2022 IR 58"};
    // Valid designations, an encoded surrogate, well-formed characters of two to four bytes,
    // delimiters and a line break. Purely random bytes would seldom form these.
    const std::vector<std::string> pieces{
        "\x1b$B",           "\x1b(B",       "\x1b$)C",  "\x1b-A", "\x1b(J", "\x1b$(D", "\xed\xa0\x80",
        "\xf0\x9f\x98\x80", "\xe2\x82\xac", "\xc3\xbc", "^",      "=",      "\\",      "\r\n"};
    // The fixed seed makes a failure repeatable. Taking the remainder, not a standard
    // distribution, keeps the inputs the same with each standard library.
    std::mt19937 random(20240229);
    int failures = 0;
    for (const std::string& declaration : declarations) {
        // One codec serves all rounds of a declaration, so a designation left over from one input
        // would carry into the next and be exercised too.
        Dicom::TextCodec codec(declaration);
        for (int round = 0; round < 20000; ++round) {
            std::string input;
            const int parts = static_cast<int>(random() % 12);
            for (int p = 0; p < parts; ++p) {
                // A quarter of the parts are whole pieces, a quarter are bytes from 80 to FF, and
                // the remaining half are arbitrary bytes. With 0 to 11 parts, the input can also
                // be empty.
                const unsigned kind = random() % 4;
                if (kind == 0) {
                    input += pieces[random() % pieces.size()];
                } else if (kind == 1) {
                    input += static_cast<char>(0x80 + random() % 0x80);
                } else {
                    input += static_cast<char>(random() % 0x100);
                }
            }
            const Dicom::DecodedText decoded = codec.decode(input, "\\^=");
            const QByteArray output = QByteArray::fromStdString(decoded.utf8);
            // The count goes up only for ill-formed output, because && stops before the increment
            // otherwise. All failures are counted, but just the first five are printed.
            if (!isWellFormedUtf8(output) && ++failures <= 5) {
                qWarning("'%s' gave ill-formed UTF-8 from %s", declaration.c_str(),
                         QByteArray::fromStdString(input).toHex(' ').constData());
            }
        }
    }
    QCOMPARE(failures, 0);
}

void CharacterSetsTest::dumpIsUtf8WhateverTheFileHolds_data()
{
    QTest::addColumn<QByteArray>("declaration"); // "-": no (0008,0005)
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shownName");
    QTest::newRow("no declaration") << QByteArray("-") << QByteArray("Caf\xe9") << "Caf" + replacement;
    // Neither byte can start a UTF-8 sequence or belongs to the default repertoire, so each gives
    // its own U+FFFD.
    QTest::newRow("default repertoire")
        << QByteArray("ISO_IR 6") << QByteArray("\xff\xfe") << replacement + replacement;
    QTest::newRow("UTF-8 with a surrogate") << QByteArray("ISO_IR 192") << QByteArray("A\xed\xa0\x80")
                                            << "A" + replacement + replacement + replacement;
}

// Bytes of 0x80 and above reach the dump as well-formed UTF-8 whatever the file declares, also in values
// that no character set rules (a code string), and the name that could not be decoded is reported.
void CharacterSetsTest::dumpIsUtf8WhateverTheFileHolds()
{
    QFETCH(QByteArray, declaration);
    QFETCH(QByteArray, name);
    QFETCH(QString, shownName);
    QTemporaryDir folder;
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.5550199.99.14");
    if (declaration != "-") {
        dataset.putAndInsertString(DCM_SpecificCharacterSet, declaration.constData());
    }
    dataset.putAndInsertString(DCM_PatientName, name.constData());
    // C0 AF is ill-formed in UTF-8 and gives two replacements in the dump. As a code string, the
    // value falls under no declared set.
    dataset.putAndInsertString(DCM_Modality, "C\xc0\xafT");
    const QString path = folder.filePath("bytes.dcm");
    QVERIFY(file.saveFile(OFFilename(path.toUtf8().constData()), EXS_LittleEndianExplicit).good());

    std::vector<Dicom::UndecodedValue> undecoded;
    const std::string dump = Dicom::dumpDicomFile(std::filesystem::u8path(path.toStdString()), &undecoded);
    // Checked on the bytes of the std::string, before the conversion to QString, which would
    // quietly replace ill-formed bytes and hide a failure.
    QVERIFY(isWellFormedUtf8(QByteArray::fromStdString(dump)));
    const QString text = QString::fromStdString(dump);
    QVERIFY2(text.contains("(0010,0010) PN [" + shownName + "]"), qPrintable(text));
    QVERIFY2(text.contains("(0008,0060) CS [C" + replacement + replacement + "T]"), qPrintable(text));
    // The damaged Modality is shown with replacements but not reported. Only the name, which the
    // character set governs, counts as undecoded.
    QCOMPARE(undecoded.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(undecoded.front().element), QString("(0010,0010) PatientName"));
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CharacterSetsTest)
#include "tst_CharacterSets.moc"
