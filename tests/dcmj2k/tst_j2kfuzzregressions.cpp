// Replays the inputs kept in fuzz/regressions: inputs that once broke the decoder, and hostile ones made
// by hand. Each must end as its row below says, refused with a condition or decoded, never with a crash.
#include "j2kfuzzinput.h"

#include <QtTest>

namespace {

const char* const ImageDataMismatch = "Image data mismatch between DICOM header and JPEG 2000 bitstream";

// What decoding an input must give.
struct Expectation
{
    const char* name;
    /// refused with this condition text, frame by frame and as a whole; null: decoded
    const char* error;
    /// length of the pixel data decoded as a whole
    size_t decodedBytes;
    /// frames that decode one by one
    int framesDecoded;
};

Expectation refused(const char* name, const char* error)
{
    return {name, error, 0, 0};
}

Expectation decoded(const char* name, size_t decodedBytes, int framesDecoded)
{
    return {name, nullptr, decodedBytes, framesDecoded};
}

// One row for every file in fuzz/regressions.
const Expectation Expectations[] = {
    // The EOC marker is missing and the zero at the end is not the padding of the last tile-part.
    refused("eoc-missing-zero-tail", "Invalid stream"),
    // Dataset 1024 x 1024, codestream 40 x 36.
    refused("header-larger-than-codestream", ImageDataMismatch),
    // Codestream of 2^31 - 1 pixels a side for a dataset of 40 x 36.
    refused("huge-size-in-codestream", ImageDataMismatch),
    // A JP2 signature and file type box with no codestream box; the item's pad byte hides no tile-part.
    refused("jp2-without-codestream", "Invalid stream"),
    // Number of Frames 7 with 3 fragments: 3 frames of 32 x 32 x 16 bits.
    decoded("more-frames-than-fragments", 3 * 32 * 32 * 2, 3),
    // An offset table of 3 frames whose offsets point nowhere: frames are found by their markers.
    decoded("offset-table-lies", 3 * 32 * 32 * 2, 3),
    // Tiles of one pixel announced, 1440 of them, but the data hold one tile.
    refused("one-pixel-tiles", "Corrupted data"),
    // A codestream of 12-bit samples for a dataset of 8 bits allocated.
    refused("precision-above-header", ImageDataMismatch),
    // A colour codestream whose second component is sub-sampled 2 x 2.
    refused("subsampled-component", ImageDataMismatch),
    // A codestream cut off inside its tile data.
    refused("truncated-codestream", "Corrupted data"),
    // Two frames whose fragments are empty.
    refused("zero-length-fragments", "Invalid stream"),
};

} // namespace

class TestJ2kFuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void everyInputHasARow();
    void replay_data();
    void replay();
};

void TestJ2kFuzzRegressions::everyInputHasARow()
{
    const QDir directory(J2K_FUZZ_REGRESSIONS_DIR);
    const QStringList names = directory.entryList(QDir::Files, QDir::Name);
    QVERIFY2(!names.isEmpty(), J2K_FUZZ_REGRESSIONS_DIR);
    QStringList described;
    for (const Expectation& expectation : Expectations)
        described << expectation.name;
    for (const QString& name : names)
        QVERIFY2(described.contains(name), qPrintable("no expected outcome for " + name));
}

void TestJ2kFuzzRegressions::replay_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error"); // null: decoded
    QTest::addColumn<qulonglong>("decodedBytes");
    QTest::addColumn<int>("framesDecoded");
    const QDir directory(J2K_FUZZ_REGRESSIONS_DIR);
    for (const Expectation& expectation : Expectations)
        QTest::newRow(expectation.name)
            << directory.filePath(expectation.name)
            << (expectation.error != nullptr ? QString(expectation.error) : QString())
            << qulonglong(expectation.decodedBytes) << expectation.framesDecoded;
}

void TestJ2kFuzzRegressions::replay()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    QFETCH(qulonglong, decodedBytes);
    QFETCH(int, framesDecoded);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path + ": " + file.errorString()));
    const QByteArray data = file.readAll();

    const J2kFuzz::Outcome outcome =
        J2kFuzz::decodeInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
    QVERIFY(outcome.described);
    QCOMPARE(QString::fromStdString(outcome.error), error); // empty when decoded
    QCOMPARE(qulonglong(outcome.decodedBytes), decodedBytes);
    QCOMPARE(outcome.framesDecoded, framesDecoded);
}

QTEST_APPLESS_MAIN(TestJ2kFuzzRegressions)
#include "tst_j2kfuzzregressions.moc"
