/*
 * Checks the text that Dicom::dumpDicomFile returns for files built here, and the exceptions it
 * throws for paths it cannot load. The tests start from the base dataset of DumpTestFiles, change
 * a few elements, save it to the temporary folder and dump the saved file. Two of them pick single
 * lines out of the dump by tag to check values, and another compares the whole text with the
 * toolkit's print. The data functions feed rows to the test of the same name, and an empty
 * character set in a row means that the element is not written.
 */
#include "DumpTestFiles.h"

#include "dicom/Dump.h"
#include "dicom/Exception.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sstream>

using namespace Quillon;

namespace {

// QString::toStdString gives UTF-8, and u8path reads it as such on every platform, where a plain
// path constructor would use the native narrow encoding.
std::filesystem::path fsPath(const QString& path)
{
    return std::filesystem::u8path(path.toStdString());
}

// The lines of the dump that describe the element with this tag, such as "(0008,0005)".
QStringList linesOf(const QString& dump, const QString& tag)
{
    QStringList found;
    for (const QString& line : dump.split('\n')) {
        // The tag must open the line, so indented lines of elements nested in sequences are not
        // found.
        if (line.startsWith(tag)) {
            found << line;
        }
    }
    return found;
}

// The toolkit's own print of the file, loaded without any further step.
std::string plainPrint(const QString& path)
{
    DcmFileFormat file;
    if (file.loadFile(OFFilename(path.toUtf8().constData())).bad()) {
        // An empty text cannot equal a real dump, so a load failure here shows up as a failed
        // comparison.
        return {};
    }
    std::ostringstream text;
    file.print(text, 0, 0);
    return text.str();
}

} // namespace

class DumpTextTest : public QObject
{
    Q_OBJECT

private slots:
    void characterSet_data();
    void characterSet();
    void equalsToolkitPrint_data();
    void equalsToolkitPrint();
    void longValuesStayOnDisk();
    void nonAsciiPath();
    void loadFailure_data();
    void loadFailure();

private:
    QTemporaryDir m_dir;
};

void DumpTextTest::characterSet_data()
{
    QTest::addColumn<QByteArray>("characterSet"); // empty: no element
    QTest::addColumn<QByteArray>("rawName");
    QTest::addColumn<QString>("expectedName");
    QTest::addColumn<QString>("expectedLine"); // empty: no (0008,0005) line

    // The bytes fc and e9 are ü and é in Latin-1. The dump must show the decoded name, yet still
    // print the character set the file declares, not the one the text was converted to.
    QTest::newRow("Latin-1") << QByteArray("ISO_IR 100") << QByteArray("M\xfcller^Jos\xe9")
                             << QString::fromUtf8("Müller^José") << QString("(0008,0005) CS [ISO_IR 100]");
    QTest::newRow("UTF-8") << QByteArray("ISO_IR 192") << QByteArray("Müller^José")
                           << QString::fromUtf8("Müller^José") << QString("(0008,0005) CS [ISO_IR 192]");
    // The backslash separates two values, of which the first is empty. The dump must print both as
    // they stand in the file.
    QTest::newRow("code extensions") << QByteArray("\\ISO 2022 IR 100") << QByteArray("Doe^John")
                                     << QString("Doe^John") << QString("(0008,0005) CS [\\ISO 2022 IR 100]");
    QTest::newRow("none") << QByteArray() << QByteArray("Doe^John") << QString("Doe^John") << QString();
}

void DumpTextTest::characterSet()
{
    QFETCH(QByteArray, characterSet);
    QFETCH(QByteArray, rawName);
    QFETCH(QString, expectedName);
    QFETCH(QString, expectedLine);

    DcmDataset dataset = DumpTestFiles::baseDataset();
    if (!characterSet.isEmpty()) {
        dataset.putAndInsertString(DCM_SpecificCharacterSet, characterSet.constData());
    }
    dataset.putAndInsertString(DCM_PatientName, rawName.constData());
    const QString path = m_dir.filePath("charset.dcm");
    QVERIFY(DumpTestFiles::save(dataset, path));

    const QString dump = QString::fromStdString(Dicom::dumpDicomFile(fsPath(path)));

    const QStringList characterSetLines = linesOf(dump, "(0008,0005)");
    if (expectedLine.isEmpty()) {
        QVERIFY2(characterSetLines.isEmpty(), qPrintable(characterSetLines.join('\n')));
    } else {
        QCOMPARE(characterSetLines.size(), 1);
        // Only the start is compared, because the toolkit pads the line and appends the length,
        // the multiplicity and the name of the element.
        QVERIFY2(characterSetLines.first().startsWith(expectedLine), qPrintable(characterSetLines.first()));
    }
    const QStringList nameLines = linesOf(dump, "(0010,0010)");
    QCOMPARE(nameLines.size(), 1);
    QVERIFY2(nameLines.first().contains('[' + expectedName + ']'), qPrintable(nameLines.first()));
}

void DumpTextTest::equalsToolkitPrint_data()
{
    QTest::addColumn<QByteArray>("characterSet");
    // Both rows hold plain ASCII values, which read the same before and after conversion, so the
    // dump can be required to match the toolkit's print byte for byte.
    QTest::newRow("no character set") << QByteArray();
    QTest::newRow("Latin-1, ASCII values") << QByteArray("ISO_IR 100");
}

void DumpTextTest::equalsToolkitPrint()
{
    QFETCH(QByteArray, characterSet);
    DcmDataset dataset = DumpTestFiles::baseDataset();
    if (!characterSet.isEmpty()) {
        dataset.putAndInsertString(DCM_SpecificCharacterSet, characterSet.constData());
    }
    DumpTestFiles::addLargePixelData(dataset);
    const QString path = m_dir.filePath("print.dcm");
    QVERIFY(DumpTestFiles::save(dataset, path));

    const std::string dump = Dicom::dumpDicomFile(fsPath(path));

    QCOMPARE(dump, plainPrint(path));
    // Searching backwards from position 0 can only match at the start. This also rules out two
    // empty texts passing as equal.
    QVERIFY(dump.rfind("\n# Dicom-File-Format\n", 0) == 0);
}

void DumpTextTest::longValuesStayOnDisk()
{
    DcmDataset dataset = DumpTestFiles::baseDataset();
    // Eight bytes are short enough to be printed in full, in contrast to the large pixel data,
    // which must be reported as not loaded.
    const Uint8 document[] = {1, 2, 3, 4, 5, 6, 7, 8};
    dataset.putAndInsertUint8Array(DCM_EncapsulatedDocument, document, sizeof document);
    DumpTestFiles::addLargePixelData(dataset);
    const QString path = m_dir.filePath("long.dcm");
    QVERIFY(DumpTestFiles::save(dataset, path));

    const QString dump = QString::fromStdString(Dicom::dumpDicomFile(fsPath(path)));

    const QStringList pixelLines = linesOf(dump, "(7fe0,0010)");
    QCOMPARE(pixelLines.size(), 1);
    QVERIFY2(pixelLines.first().contains("(not loaded)"), qPrintable(pixelLines.first()));
    const QStringList documentLines = linesOf(dump, "(0042,0011)");
    QCOMPARE(documentLines.size(), 1);
    QVERIFY2(documentLines.first().contains("OB 01\\02\\03\\04\\05\\06\\07\\08 "),
             qPrintable(documentLines.first()));
}

void DumpTextTest::nonAsciiPath()
{
    const QString folder = m_dir.filePath(QString::fromUtf8("Ordner äöü"));
    QVERIFY(QDir().mkpath(folder));
    // Umlauts and Katakana together do not fit a single-byte code page, so the path survives only
    // if it stays Unicode down to the file access.
    const QString path = folder + QString::fromUtf8("/Bild ファイル é.dcm");
    QVERIFY(DumpTestFiles::saveBase(path));

    const QString dump = QString::fromStdString(Dicom::dumpDicomFile(fsPath(path)));

    QCOMPARE(linesOf(dump, "(0008,0018)").size(), 1);
    // The instance UID of the base dataset proves that the content was read.
    QVERIFY(linesOf(dump, "(0008,0018)").first().contains("[1.2.3.4.5]"));
}

void DumpTextTest::loadFailure_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    for (const auto& [name, path, reason] : DumpTestFiles::unloadableFiles(m_dir.path())) {
        QTest::newRow(name) << path << reason;
    }
}

// A folder, a pipe or a device is named as what it is, without being opened; a file the toolkit cannot load
// gives the toolkit's reason.
void DumpTextTest::loadFailure()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    // An exception without text would match an empty expected reason, so such a row is rejected
    // first.
    QVERIFY(!reason.isEmpty());
    // Set up before the dump, since opening a pipe can block until another process opens its other
    // end. It must not have expired by the end of the test.
    const PipeDeadline deadline(DumpTestFiles::pipePath(m_dir.path()), 10000);

    try {
        Dicom::dumpDicomFile(fsPath(path));
        // Reached only when nothing was thrown; QFAIL records the failure and leaves the test.
        QFAIL("the dump did not fail");
    } catch (const Dicom::Exception& e) {
        QCOMPARE(QString::fromStdString(e.what()), reason);
    }
    QVERIFY2(!deadline.expired(), "the pipe was opened");
}

QTEST_GUILESS_MAIN(DumpTextTest)
#include "tst_DumpText.moc"
