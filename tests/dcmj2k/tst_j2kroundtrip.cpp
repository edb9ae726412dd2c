// Lossless round trips through both JPEG 2000 transfer syntaxes and every uncompressed one.
#include "j2ktestsupport.h"

#include "dcmj2k/j2kinternals.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"

#include <QtTest>

using namespace J2kTest;

// Encodes generated images with chooseRepresentation, requests an uncompressed syntax again, and
// compares samples and header attributes with the source. Most tests take an ImageLayout from a
// data table, build the pixels and data set from it, and derive the expected result from the same
// layout. Codec options are fixed when the registration object is built, so they are filled in
// first. The uncompressed syntax test goes through files in the working directory, while the
// others stay in memory.
Q_DECLARE_METATYPE(J2kTest::ImageLayout)
Q_DECLARE_METATYPE(E_TransferSyntax)

namespace {

// The stored pixels of `layout` colour-by-pixel: each frame's planes, if it has them, woven sample by sample.
Bytes colourByPixel(const ImageLayout& layout, const Bytes& pixels)
{
    // Grey images and those already by pixel need no reordering and come back unchanged.
    if (layout.samplesPerPixel == 1 || layout.planarConfiguration == 0)
        return pixels;
    const size_t count = size_t(layout.columns) * layout.rows;
    const size_t bytes = layout.bitsAllocated / 8;
    const size_t frameBytes = count * layout.samplesPerPixel * bytes;
    Bytes result(pixels.size());
    for (size_t frame = 0; frame < size_t(layout.frames); ++frame) {
        // Planes are grouped within a frame, not across the whole image, so both pointers move on
        // by a full frame.
        const Uint8* planes = pixels.data() + frame * frameBytes;
        Uint8* woven = result.data() + frame * frameBytes;
        // Example for 2 x 2 pixels of 8-bit RGB, count 4: component 2 of pixel 1 is taken from 2 *
        // 4 + 1 = 9 and put at 1 * 3 + 2 = 5. The innermost loop moves the bytes of a sample in
        // their order, so the byte order of 16-bit samples is kept.
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < layout.samplesPerPixel; ++c)
                for (size_t b = 0; b < bytes; ++b)
                    woven[(i * layout.samplesPerPixel + c) * bytes + b] = planes[(c * count + i) * bytes + b];
    }
    return result;
}

ImageLayout ybr8(Uint16 planarConfiguration)
{
    // Only the label changes and no sample is converted, so a codec that converted colours because
    // of the label would fail the comparison.
    ImageLayout layout = rgb8(planarConfiguration);
    layout.photometricInterpretation = "YBR_FULL";
    layout.seed = 7;
    return layout;
}

// An image of a data table, by name.
struct NamedImage
{
    const char* name;
    ImageLayout layout;
};

// One row per image, JPEG 2000 syntax (.90, .91) and encoding (cooked, raw), with the columns layout, xfer
// and preferCooked.
void addRowsForBothSyntaxes(const std::vector<NamedImage>& images)
{
    // The columns must exist before the first row, and their order must match the values streamed
    // into each row below.
    QTest::addColumn<ImageLayout>("layout");
    QTest::addColumn<E_TransferSyntax>("xfer");
    QTest::addColumn<bool>("preferCooked");
    for (const NamedImage& image : images) {
        // Each image gives 2 * 2 = 4 rows, named for example "mono8 .91 raw", so a failure tells
        // the syntax and the encoding apart.
        for (const E_TransferSyntax xfer : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000}) {
            for (const bool cooked : {true, false}) {
                const QByteArray name = QByteArray(image.name) + (xfer == EXS_JPEG2000 ? " .91" : " .90") +
                                        (cooked ? " cooked" : " raw");
                QTest::newRow(name.constData()) << image.layout << xfer << cooked;
            }
        }
    }
}

} // namespace

class TestJ2kRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    void losslessRoundTrip_data();
    void losslessRoundTrip();
    void colourComesBackByPixel_data();
    void colourComesBackByPixel();
    void uncompressedSyntaxes_data();
    void uncompressedSyntaxes();
    void multiFrameHasOneFragmentAndOffsetPerFrame();
    void threadsGiveTheSameCodestream_data();
    void threadsGiveTheSameCodestream();
};

void TestJ2kRoundTrip::losslessRoundTrip_data()
{

    const std::vector<NamedImage> images = {
        {"ct16 unsigned", ct16(false)}, {"ct16 signed", ct16(true)}, {"mono8", mono8()},
        {"rgb8 by pixel", rgb8(0)},     {"rgb8 by plane", rgb8(1)},  {"rgb16", rgb16()},
        {"multi-frame", multiFrame()}};
    addRowsForBothSyntaxes(images);
}

void TestJ2kRoundTrip::losslessRoundTrip()
{
    QFETCH(ImageLayout, layout);
    QFETCH(E_TransferSyntax, xfer);
    QFETCH(bool, preferCooked);
    CodecRegistration::Options options;
    // Set before the registration is constructed, since that is what receives the options.
    options.preferCooked = preferCooked;
    CodecRegistration registration(options);

    const Bytes pixels = makePixels(layout);
    auto dataset = makeDataset(layout, pixels);
    // Remembered before encoding, to show afterwards that the instance kept its identity.
    const std::string uid = stringOf(*dataset, DCM_SOPInstanceUID);

    const OFCondition encoded = dataset->chooseRepresentation(xfer, nullptr);
    QVERIFY2(encoded.good(), encoded.text());
    const std::vector<Bytes> fragments = items(*dataset, xfer);
    // One fragment for each frame plus the offset table in front; three frames must give four
    // items.
    QCOMPARE(fragments.size(), size_t(layout.frames) + 1);

    CodestreamHeader header;
    // Item 0 is the offset table, so item 1 holds the first frame's codestream. Only that frame's
    // header is examined.
    QVERIFY(readCodestreamHeader(fragments[1], header));
    QCOMPARE(header.width, Uint32(layout.columns));
    QCOMPARE(header.height, Uint32(layout.rows));
    QCOMPARE(header.components, layout.samplesPerPixel);
    QCOMPARE(header.isSigned, layout.isSigned);
    // Without the component transform the samples are coded in their own colour space, which is
    // why the photometric interpretation must stay the same below.
    QVERIFY(!header.multipleComponentTransform);
    // Checked for .91 too, a syntax that would also allow irreversible coding.
    QVERIFY(!header.irreversible);

    // Lossless coding adds no lossy attributes and keeps the instance.
    QVERIFY(!dataset->tagExists(DCM_LossyImageCompression));
    QVERIFY(!dataset->tagExists(DCM_DerivationDescription));
    QCOMPARE(stringOf(*dataset, DCM_SOPInstanceUID), uid);
    QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation), layout.photometricInterpretation);

    dataset->removeAllButOriginalRepresentations();
    const OFCondition decoded = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY2(decoded.good(), decoded.text());
    // The reference is reordered because a by-plane source is expected back by pixel.
    QVERIFY(pixelBytes(*dataset) == colourByPixel(layout, pixels));
    QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation), layout.photometricInterpretation);
    QCOMPARE(stringOf(*dataset, DCM_SOPInstanceUID), uid);
    if (layout.frames > 1)
        QCOMPARE(stringOf(*dataset, DCM_NumberOfFrames), std::to_string(layout.frames));
}

void TestJ2kRoundTrip::colourComesBackByPixel_data()
{

    // Changing the layout before makePixels is called makes the generated samples count as planes.
    ImageLayout rgb16ByPlane = rgb16();
    rgb16ByPlane.planarConfiguration = 1;
    ImageLayout framesByPlane = rgb8(1);
    // Two frames show whether planes are woven within each frame; treating the whole image as
    // three planes would mix the frames.
    framesByPlane.frames = 2;
    const std::vector<NamedImage> images = {
        {"rgb8 by pixel", rgb8(0)},       {"rgb8 by plane", rgb8(1)},
        {"ybr8 by pixel", ybr8(0)},       {"ybr8 by plane", ybr8(1)},
        {"rgb16 by plane", rgb16ByPlane}, {"rgb8 by plane, 2 frames", framesByPlane}};
    addRowsForBothSyntaxes(images);
}

// JPEG 2000 data are declared colour-by-pixel whatever the source's planar configuration, and decode to the
// source's samples colour-by-pixel.
void TestJ2kRoundTrip::colourComesBackByPixel()
{
    QFETCH(ImageLayout, layout);
    QFETCH(E_TransferSyntax, xfer);
    QFETCH(bool, preferCooked);
    CodecRegistration::Options options;
    options.preferCooked = preferCooked;
    CodecRegistration registration(options);
    const Bytes pixels = makePixels(layout);
    auto dataset = makeDataset(layout, pixels);

    const OFCondition encoded = dataset->chooseRepresentation(xfer, nullptr);
    QVERIFY2(encoded.good(), encoded.text());
    const std::vector<Bytes> fragments = items(*dataset, xfer);
    QCOMPARE(fragments.size(), size_t(layout.frames) + 1);
    CodestreamHeader header;
    QVERIFY(readCodestreamHeader(fragments[1], header));
    // All images in this table are colour, so three components hold for each row.
    QCOMPARE(header.components, Uint16(3));
    QVERIFY(!header.irreversible);
    // Starts as neither 0 nor 1, so the 0 compared below has to come from the data set.
    Uint16 planarConfiguration = 99;
    QVERIFY(dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).good());
    QCOMPARE(planarConfiguration, Uint16(0));

    dataset->removeAllButOriginalRepresentations();
    const OFCondition decoded = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY2(decoded.good(), decoded.text());
    QVERIFY(pixelBytes(*dataset) == colourByPixel(layout, pixels));
    QVERIFY(dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).good());
    QCOMPARE(planarConfiguration, Uint16(0));
    QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation), layout.photometricInterpretation);
}

void TestJ2kRoundTrip::uncompressedSyntaxes_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::addColumn<E_TransferSyntax>("uncompressed");
    // Four syntaxes with two images each give eight rows. The 16-bit rows are the ones where the
    // byte order of big endian can alter samples.
    for (const E_TransferSyntax xfer : {EXS_LittleEndianImplicit, EXS_LittleEndianExplicit,
                                        EXS_BigEndianExplicit, EXS_DeflatedLittleEndianExplicit}) {
        const QByteArray name = DcmXfer(xfer).getXferName();
        QTest::newRow((name + ", 16 bit").constData()) << ct16() << xfer;
        QTest::newRow((name + ", 8 bit").constData()) << mono8() << xfer;
    }
}

// From a file in each uncompressed syntax to a JPEG 2000 file, and from that back to the same syntax.
void TestJ2kRoundTrip::uncompressedSyntaxes()
{
    QFETCH(ImageLayout, layout);
    QFETCH(E_TransferSyntax, uncompressed);
    CodecRegistration registration;
    const Bytes pixels = makePixels(layout);

    // Handed over, not copied: the file takes the data set's ownership.
    DcmFileFormat source(makeDataset(layout, pixels).release(), OFFalse);
    QVERIFY(source.saveFile("source.dcm", uncompressed).good());
    DcmFileFormat loaded;
    QVERIFY(loaded.loadFile("source.dcm").good());
    for (const E_TransferSyntax xfer : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000}) {
        // A fresh copy for each JPEG 2000 syntax, so the second pass also starts from the
        // uncompressed image and not from the first pass's result.
        DcmFileFormat file(loaded);
        const OFCondition encoded = file.getDataset()->chooseRepresentation(xfer, nullptr);
        QVERIFY2(encoded.good(), encoded.text());
        QVERIFY(file.saveFile("compressed.dcm", xfer).good());

        DcmFileFormat compressed;
        QVERIFY(compressed.loadFile("compressed.dcm").good());
        // The syntax the file was read in, which shows that the file itself was written compressed
        // and not merely labelled so in memory.
        QCOMPARE(compressed.getDataset()->getOriginalXfer(), xfer);
        const OFCondition decoded = compressed.getDataset()->chooseRepresentation(uncompressed, nullptr);
        QVERIFY2(decoded.good(), decoded.text());
        QVERIFY(compressed.saveFile("restored.dcm", uncompressed).good());

        DcmFileFormat restored;
        QVERIFY(restored.loadFile("restored.dcm").good());
        QCOMPARE(restored.getDataset()->getOriginalXfer(), uncompressed);
        // Compared after a further save and load, so writing in the target syntax is covered as
        // well as decoding.
        QVERIFY(pixelBytes(*restored.getDataset()) == pixels);
    }
}

void TestJ2kRoundTrip::multiFrameHasOneFragmentAndOffsetPerFrame()
{
    CodecRegistration registration;
    const ImageLayout layout = multiFrame(4);
    auto dataset = makeDataset(layout);
    QVERIFY(dataset->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    const std::vector<Bytes> fragments = items(*dataset, EXS_JPEG2000LosslessOnly);
    // Four frames and the offset table.
    QCOMPARE(fragments.size(), size_t(5));

    const Bytes& table = fragments[0];
    // One 32-bit offset per frame, 16 bytes in all.
    QCOMPARE(table.size(), size_t(4 * 4));
    Uint32 expected = 0;
    for (int frame = 0; frame < 4; ++frame) {
        // Offsets are stored low byte first: 10 01 00 00 is 0x110, or 272. The upper two bytes are
        // widened before the shift because a byte of 0x80 or more shifted by 24 would not fit a
        // signed int.
        const Uint32 offset = table[4 * frame] | (table[4 * frame + 1] << 8) |
                              (Uint32(table[4 * frame + 2]) << 16) | (Uint32(table[4 * frame + 3]) << 24);
        QCOMPARE(offset, expected);
        // Offsets count from the first item after the table, so the first is 0. Each item adds its
        // data and 8 bytes of tag and length: a first fragment of 264 bytes puts the second at
        // 272.
        expected += Uint32(fragments[frame + 1].size()) + 8;
    }
}

void TestJ2kRoundTrip::threadsGiveTheSameCodestream_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::newRow("one frame, threads inside OpenJPEG") << rgb16();
    // Five frames do not divide evenly among two or three threads, so unequal shares are covered.
    QTest::newRow("frames on threads of their own") << multiFrame(5);
}

// Threads change neither the codestreams nor the decoded pixels.
void TestJ2kRoundTrip::threadsGiveTheSameCodestream()
{
    QFETCH(ImageLayout, layout);
    const Bytes pixels = makePixels(layout);
    std::vector<std::vector<Bytes>> results;
    // One thread comes first and serves as the reference for the comparisons at the end.
    for (const Uint32 threads : {1U, 2U, 3U}) {
        CodecRegistration::Options options;
        options.threadCount = threads;
        // Built anew in each pass, so the codecs are registered with that pass's thread count.
        CodecRegistration registration(options);
        results.push_back(encodeItems(layout));
        QCOMPARE(results.back().size(), size_t(layout.frames) + 1);

        auto dataset = makeEncapsulated(layout, results.back());
        QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
        QVERIFY(pixelBytes(*dataset) == pixels);
    }
    // Whole item lists are compared, so the offset table and the order of the frames must agree as
    // well as the codestreams.
    QVERIFY(results[0] == results[1]);
    QVERIFY(results[0] == results[2]);
}

QTEST_APPLESS_MAIN(TestJ2kRoundTrip)
#include "tst_j2kroundtrip.moc"
