// Interoperability with OpenJPEG's own command-line tools: opj_decompress reads what this codec writes,
// and this codec reads what opj_compress writes.
#include "j2ktestsupport.h"

#include "dcmtk/dcmdata/dcdeftag.h"

#include <QtTest>

using namespace J2kTest;

// Checks the codec against opj_compress and opj_decompress, run as child processes, in both
// directions. Each data row gives an image layout, makePixels supplies its samples, and files in
// the working directory carry raw samples and codestreams between the two sides. Comparisons are
// exact, so a single changed sample fails a row. initTestCase has to find both tools before the
// other tests use the stored paths. The file names are fixed, so two runs must not share a working
// directory.
Q_DECLARE_METATYPE(J2kTest::ImageLayout)

namespace {

// Applies to each wait separately: starting, running, and the last wait after a kill.
const int ToolTimeoutMs = 30000;

// Runs a tool to its end; the error text is empty on success.
QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // With standard error merged into standard output, the one readAll below puts both into the
    // failure text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(ToolTimeoutMs))
        return program + " did not start: " + process.errorString();
    if (!process.waitForFinished(ToolTimeoutMs)) {
        process.kill();
        // The killed process is waited for so that the QProcess is not destroyed while its child
        // still runs.
        process.waitForFinished(ToolTimeoutMs);
        return program + " did not finish in time";
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + " failed: " + QString::fromLocal8Bit(process.readAll());
    return {};
}

bool writeFile(const QString& path, const Bytes& data)
{
    // The file closes when the function returns, which flushes it before a tool is started on it.
    // A short write counts as failure.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(data.data()), qint64(data.size())) == qint64(data.size());
}

Bytes readFile(const QString& path)
{
    // A file that cannot be opened gives the same empty result as an empty one, so callers treat
    // empty as failure.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// One frame's samples component after component, as the tools' little-endian raw format holds them.
Bytes toPlanarLittleEndian(const ImageLayout& layout, const Bytes& pixels)
{
    // Samples per component of one frame; further frames in the pixels would not be converted.
    const size_t count = size_t(layout.columns) * layout.rows;
    const size_t bytes = layout.bitsAllocated / 8;
    Bytes planar(pixels.size());
    for (size_t c = 0; c < layout.samplesPerPixel; ++c) {
        for (size_t i = 0; i < count; ++i) {
            // Example with 3 samples of 2 bytes by pixel: component 1 of pixel 2 is read at (2 * 3
            // + 1) * 2 = 14. By plane, the source offset equals the target offset.
            const size_t from =
                (layout.planarConfiguration == 1 ? c * count + i : i * layout.samplesPerPixel + c) * bytes;
            const size_t to = (c * count + i) * bytes;
            if (bytes == 1) {
                planar[to] = pixels[from];
            } else {
                // The word is read in the host's byte order and written low byte first, so 0x0102
                // becomes 02 01 on any host. memcpy avoids an unaligned access.
                Uint16 word = 0;
                std::memcpy(&word, &pixels[from], 2);
                planar[to] = Uint8(word);
                planar[to + 1] = Uint8(word >> 8);
            }
        }
    }
    return planar;
}

QString rawFormat(const ImageLayout& layout)
{
    // Width, height, components, depth and sign, for instance "64,32,1,12,s". The depth is the
    // bits stored, although a sample fills bitsAllocated / 8 bytes in the file.
    return QString("%1,%2,%3,%4,%5")
        .arg(layout.columns)
        .arg(layout.rows)
        .arg(layout.samplesPerPixel)
        .arg(layout.bitsStored)
        .arg(layout.isSigned ? "s" : "u");
}

} // namespace

class TestJ2kInterop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void images_data();
    void openJpegDecodesOurCodestream();
    // Qt Test finds a test's rows by the suffix _data, so each test needs a slot of its own to
    // share one table.
    void openJpegDecodesOurCodestream_data() { images_data(); }
    void weDecodeOpenJpegsCodestream();
    void weDecodeOpenJpegsCodestream_data() { images_data(); }

private:
    QString compressTool_;
    QString decompressTool_;
};

void TestJ2kInterop::initTestCase()
{
    quietLogs();
    compressTool_ = QStandardPaths::findExecutable("opj_compress");
    decompressTool_ = QStandardPaths::findExecutable("opj_decompress");
    // A failure here keeps Qt Test from running the other tests.
    if (compressTool_.isEmpty() || decompressTool_.isEmpty())
        QFAIL("opj_compress and opj_decompress must be on PATH (Debian package libopenjp2-tools)");
}

void TestJ2kInterop::images_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::newRow("ct16 unsigned") << ct16(false);
    QTest::newRow("ct16 signed") << ct16(true);
    QTest::newRow("mono8") << mono8();
    QTest::newRow("rgb8") << rgb8();
    QTest::newRow("rgb16 by plane") << [] {
        ImageLayout layout = rgb16();
        layout.planarConfiguration = 1;
        return layout;
    }();
}

void TestJ2kInterop::openJpegDecodesOurCodestream()
{
    QFETCH(ImageLayout, layout);
    CodecRegistration registration;
    const Bytes pixels = makePixels(layout);
    auto dataset = makeDataset(layout, pixels);
    QVERIFY(dataset->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    const std::vector<Bytes> fragments = items(*dataset, EXS_JPEG2000LosslessOnly);
    // The offset table comes first, then the codestream of the single frame.
    QCOMPARE(fragments.size(), size_t(2));

    QVERIFY(writeFile("ours.j2k", stripPadding(fragments[1])));
    // Without this, the output of an earlier row could be compared if the tool wrote nothing.
    QFile::remove("ours.rawl");
    const QString error = runTool(decompressTool_, {"-i", "ours.j2k", "-o", "ours.rawl"});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(readFile("ours.rawl") == toPlanarLittleEndian(layout, pixels));
}

void TestJ2kInterop::weDecodeOpenJpegsCodestream()
{
    QFETCH(ImageLayout, layout);
    CodecRegistration registration;
    const Bytes pixels = makePixels(layout);
    QVERIFY(writeFile("theirs.rawl", toPlanarLittleEndian(layout, pixels)));

    // The extension selects the tool's output: a bare codestream, or one wrapped in JP2 boxes.
    // Both must decode.
    for (const QString output : {"theirs.j2k", "theirs.jp2"}) {
        QFile::remove(output);
        const QString error =
            runTool(compressTool_, {"-i", "theirs.rawl", "-F", rawFormat(layout), "-o", output});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const Bytes compressed = readFile(output);
        QVERIFY(!compressed.empty());

        // The tool codes colour with its multiple-component transform, which DICOM calls YBR_RCT.
        ImageLayout header = layout;
        if (layout.samplesPerPixel == 3)
            header.photometricInterpretation = "YBR_RCT";
        auto dataset = makeEncapsulated(header, {{}, compressed});
        const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        QVERIFY2(result.good(), result.text());
        // The header keeps the layout's planar configuration, so the by-plane row expects planes
        // back.
        QVERIFY(pixelBytes(*dataset) == pixels);
        QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation),
                 layout.samplesPerPixel == 3 ? std::string("RGB") : layout.photometricInterpretation);
    }
}

QTEST_APPLESS_MAIN(TestJ2kInterop)
#include "tst_j2kinterop.moc"
