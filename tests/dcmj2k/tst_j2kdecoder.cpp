// Decoding: end of codestream repair, JP2 files, frames and fragments, mismatches and hostile data.
#include "j2ktestsupport.h"

#include "dcmj2k/dj2kutil.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"

#include <QtTest>

#include <functional>

using namespace J2kTest;

// Feeds intact, padded, cut and mismatching JPEG 2000 data to the registered codec and checks the
// pixels or the error that comes back. initTestCase() encodes one CT frame into codestream_, and
// several data functions derive their variants from it, so they depend on it having run. The usual
// path is that a data function builds the bytes, makeEncapsulated() puts them behind an empty
// offset table, and chooseRepresentation() to explicit little endian makes the codec decode them.
// The metatype declarations are needed because QtTest columns accept only types known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(J2kTest::ImageLayout)
Q_DECLARE_METATYPE(J2kTest::Bytes)
Q_DECLARE_METATYPE(std::vector<J2kTest::Bytes>)
Q_DECLARE_METATYPE(J2kPlanarConfiguration)

namespace {

// The offset of the last start of tile-part marker.
size_t lastTilePart(const Bytes& codestream)
{
    // The search runs backwards, so the first match is the last tile-part. Compressed tile data
    // cannot imitate the marker, since JPEG 2000 coding never lets a byte above 0x8F follow 0xFF
    // there. The codestream must have at least two bytes, because the start index is unsigned.
    for (size_t i = codestream.size() - 2; i > 0; --i) {
        if (codestream[i] == 0xFF && codestream[i + 1] == 0x90)
            return i;
    }
    // Offset 0 belongs to the start of codestream marker, so it can stand for "no tile-part
    // found".
    return 0;
}

// Overwrites four bytes in place, most significant byte first, as JPEG 2000 marker segments store
// numbers. The caller must make sure that at + 3 lies inside the data, because the vector is not
// grown here. The value 0x0101 at offset 8 gives 00 00 01 01 in bytes 8 to 11.
void putBigEndian32(Bytes& data, size_t at, Uint32 value)
{
    data[at] = Uint8(value >> 24);
    data[at + 1] = Uint8(value >> 16);
    data[at + 2] = Uint8(value >> 8);
    data[at + 3] = Uint8(value);
}

// The same codestream one byte longer, through one more character in its comment marker.
Bytes withLongerComment(Bytes codestream)
{
    // Bytes 0 to 3 hold the start of codestream and image size markers, so the search starts
    // behind them. The upper bound keeps the two length bytes behind the marker readable.
    for (size_t i = 4; i + 4 < codestream.size(); ++i) {
        if (codestream[i] == 0xFF && codestream[i + 1] == 0x64) {
            // The length field counts its own two bytes but not the marker, so the segment ends at
            // i + 2 + length. A length of 10 becomes 11, and the new character goes in at i + 12,
            // right behind the old last one. A comment in the main header lies ahead of the
            // tile-parts, whose lengths count from their own markers and therefore stay right.
            const size_t length = size_t(codestream[i + 2] << 8 | codestream[i + 3]);
            codestream[i + 2] = Uint8((length + 1) >> 8);
            codestream[i + 3] = Uint8(length + 1);
            codestream.insert(codestream.begin() + std::ptrdiff_t(i + 2 + length), Uint8('.'));
            return codestream;
        }
    }
    // An empty result means that there was no comment marker to extend; endOfCodestream_data()
    // stops the test in that case.
    return {};
}

// A codestream of the given parity: DICOM pads fragments to an even length, so that parity decides
// whether a fragment ends as written or with one more zero.
Bytes withParity(const Bytes& codestream, bool odd)
{
    // At most one byte is added: if an odd length is wanted, 1001 bytes come back unchanged and
    // 1000 bytes become 1001.
    return (codestream.size() % 2 != 0) == odd ? codestream : withLongerComment(codestream);
}

// Drops the last two bytes without looking at them, so the argument must end with the marker
// itself and not with padding. Two bytes less also means that the parity chosen by withParity() is
// kept.
Bytes withoutEndOfCodestream(const Bytes& codestream)
{
    return Bytes(codestream.begin(), codestream.end() - 2);
}

// The conversion to OFCondition gives access to the code. It is returned as int to match the type
// of the expectedCode column in hostileData_data().
int codeOf(const OFConditionConst& condition)
{
    return OFCondition(condition).code();
}

// Colour samples of one frame rearranged from one planar configuration to the other.
Bytes replan(const ImageLayout& layout, const Bytes& pixels, Uint16 toPlanarConfiguration)
{
    // The number of pixels is also the number of samples in one colour plane. The function relies
    // on three samples per pixel and on a buffer that holds exactly one frame.
    const size_t count = size_t(layout.columns) * layout.rows;
    const size_t bytes = layout.bitsAllocated / 8;
    Bytes result(pixels.size());
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            // Both offsets address the same sample. In an 8-bit image of 4 pixels, sample c = 2 of
            // pixel i = 1 lies at byte 1 * 3 + 2 = 5 by pixel and at byte 2 * 4 + 1 = 9 by plane;
            // with 16 bits these become bytes 10 and 18.
            const size_t interleaved = (i * 3 + c) * bytes;
            const size_t planar = (c * count + i) * bytes;
            const size_t from = toPlanarConfiguration == 1 ? interleaved : planar;
            const size_t to = toPlanarConfiguration == 1 ? planar : interleaved;
            std::copy_n(&pixels[from], bytes, &result[to]);
        }
    }
    return result;
}

} // namespace

// QtTest runs the private slots in the order of their declaration. A slot whose name ends in _data
// supplies the rows for the slot with the same name before it, so the two must be renamed
// together.
class TestJ2kDecoder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void endOfCodestream_data();
    void endOfCodestream();
    void jp2File();
    void multipleComponentTransformGivesRgb();
    void tiledCodestream_data();
    void tiledCodestream();
    void dimensionMismatch_data();
    void dimensionMismatch();
    void framesFoundByFragments_data();
    void framesFoundByFragments();
    void numberOfFramesLoweredToFragments();
    void planarConfigurationOfOutput_data();
    void planarConfigurationOfOutput();
    void hostileData_data();
    void hostileData();
    void decodeFrameChecksItsArguments();

private:
    // Written once by initTestCase() and only copied or read afterwards, so one test cannot spoil
    // the data of the next.
    Bytes codestream_; // a 16-bit CT frame as this codec writes it
};

void TestJ2kDecoder::initTestCase()
{
    quietLogs();
    CodecRegistration registration;
    // Item 0 is the offset table and item 1 the only frame, hence the two items expected below.
    const std::vector<Bytes> fragments = encodeItems(ct16());
    QCOMPARE(fragments.size(), size_t(2));
    // Without the pad byte the data end exactly with the end of codestream marker 0xFF 0xD9, which
    // is what withoutEndOfCodestream() later cuts off.
    codestream_ = stripPadding(fragments[1]);
    QCOMPARE(codestream_[codestream_.size() - 2], Uint8(0xFF));
    QCOMPARE(codestream_.back(), Uint8(0xD9));
}

void TestJ2kDecoder::endOfCodestream_data()
{
    QTest::addColumn<Bytes>("data");
    QTest::addColumn<bool>("decodes");

    // Both variants hold the same image. The even one stays even when its marker is cut off, while
    // the odd one leaves room for exactly one pad byte.
    const Bytes even = withParity(codestream_, false);
    const Bytes odd = withParity(codestream_, true);
    QVERIFY(!even.empty() && !odd.empty());

    Bytes eocAndPadding = odd;
    eocAndPadding.push_back(0);
    const Bytes missing = withoutEndOfCodestream(even);
    // If the tile data ended with 0, this row could not be told from the padded ones and would no
    // longer cover its own case.
    QVERIFY2(missing.back() != 0, "the test image must end its tile data with a non-zero byte");
    // The tile-part length still describes the data without the added zero, so the padding lies
    // just outside the tile-part.
    Bytes valuePadding = withoutEndOfCodestream(odd);
    valuePadding.push_back(0);
    Bytes codecPadding = valuePadding;
    const size_t sot = lastTilePart(codecPadding);
    QVERIFY(sot > 0);
    // The tile-part length sits 6 bytes into its segment, behind the marker, the segment length
    // and the tile index, each of two bytes. It is counted from the marker to the end of the data
    // and now includes the zero: with 1000 bytes and the marker at 100, it becomes 900.
    putBigEndian32(codecPadding, sot + 6, Uint32(codecPadding.size() - sot));
    // Three zeros now follow the place where the tile-part says it ends. A single pad byte would
    // explain one of them, so the length has to count as wrong. Adding two bytes keeps the total
    // even.
    Bytes wrongLength = valuePadding;
    wrongLength.insert(wrongLength.end(), {0, 0});
    // The data stop right before the last tile-part, and one or two zeros make the length even:
    // 120 bytes grow to 122, and 121 bytes also to 122.
    Bytes noTilePart(odd.begin(), odd.begin() + std::ptrdiff_t(sot));
    noTilePart.push_back(0);
    if (noTilePart.size() % 2 != 0)
        noTilePart.push_back(0);

    QTest::newRow("ends with EOC") << even << true;
    QTest::newRow("EOC followed by 00") << eocAndPadding << true;
    QTest::newRow("EOC missing, last byte not 0") << missing << true;
    QTest::newRow("EOC missing, DICOM value padding") << valuePadding << true;
    QTest::newRow("EOC missing, codec padding inside the tile-part") << codecPadding << true;
    QTest::newRow("EOC missing, tile-part length wrong") << wrongLength << false;
    QTest::newRow("EOC missing, no tile-part") << noTilePart << false;
}

void TestJ2kDecoder::endOfCodestream()
{
    QFETCH(Bytes, data);
    QFETCH(bool, decodes);
    QCOMPARE(data.size() % 2, size_t(0)); // stored as it is, without padding
    CodecRegistration registration;
    // The empty first item is an offset table without entries, so the decoder has to find the
    // frame from the fragment alone.
    auto dataset = makeEncapsulated(ct16(), {{}, data});
    const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (decodes) {
        QVERIFY2(result.good(), result.text());
        QVERIFY(pixelBytes(*dataset) == makePixels(ct16()));
    } else {
        // Data that cannot be repaired must give this condition, not an image with damaged pixels.
        QVERIFY(result == EC_InvalidStream);
    }
}

void TestJ2kDecoder::jp2File()
{
    CodecRegistration registration;
    // Covers an image with one component and one with three.
    for (const ImageLayout& layout : {ct16(), rgb8()}) {
        const Bytes pixels = makePixels(layout);
        const Bytes jp2 = encodeWithOpenJpeg(layout, pixels, true, false);
        QVERIFY(jp2.size() > 12);
        // A JP2 file starts with a box whose type follows its four length bytes, whereas a bare
        // codestream starts with 0xFF 0x4F. The check makes sure that the decoder really has boxes
        // to get through.
        QCOMPARE(jp2[4], Uint8('j'));
        auto dataset = makeEncapsulated(layout, {{}, jp2});
        const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        QVERIFY2(result.good(), result.text());
        QVERIFY(pixelBytes(*dataset) == pixels);
    }
}

void TestJ2kDecoder::multipleComponentTransformGivesRgb()
{
    CodecRegistration registration;
    ImageLayout layout = rgb8();
    const Bytes pixels = makePixels(layout);
    const Bytes codestream = encodeWithOpenJpeg(layout, pixels, false, true);
    CodestreamHeader header;
    QVERIFY(readCodestreamHeader(codestream, header));
    // Without this check the test could pass on a codestream that stores plain RGB.
    QVERIFY(header.multipleComponentTransform);

    // The header names the transform used inside the codestream. Decoding reverses it, so the
    // samples are RGB again and the attribute has to follow; a leftover YBR_RCT would make a
    // reader convert the colours a second time.
    layout.photometricInterpretation = "YBR_RCT";
    auto dataset = makeEncapsulated(layout, {{}, codestream});
    QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    QVERIFY(pixelBytes(*dataset) == pixels);
    QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation), std::string("RGB"));
}

void TestJ2kDecoder::tiledCodestream_data()
{
    QTest::addColumn<Bytes>("data");
    QTest::addColumn<bool>("decodes");
    const ImageLayout layout = ct16();
    // Tiles of 16 samples a side split the image, so the last tile-part can be removed while
    // others remain.
    const Bytes tiled = encodeWithOpenJpeg(layout, makePixels(layout), false, false, 16);
    QVERIFY(!tiled.empty());
    const size_t sot = lastTilePart(tiled);
    Bytes cut(tiled.begin(), tiled.begin() + std::ptrdiff_t(sot));
    // The end marker makes the cut codestream look complete. The decoder must therefore notice the
    // missing tile itself and cannot rely on the marker.
    Bytes cutWithEnd = cut;
    cutWithEnd.insert(cutWithEnd.end(), {0xFF, 0xD9});
    QTest::newRow("all tiles") << tiled << true;
    QTest::newRow("cut after a tile-part") << cut << false;
    QTest::newRow("cut after a tile-part, with end of codestream") << cutWithEnd << false;
}

// A codestream of many tiles decodes; one that lacks a tile fails instead of leaving the tile empty.
void TestJ2kDecoder::tiledCodestream()
{
    QFETCH(Bytes, data);
    QFETCH(bool, decodes);
    CodecRegistration registration;
    auto dataset = makeEncapsulated(ct16(), {{}, data});
    const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QCOMPARE(result.good(), decodes);
    if (decodes)
        QVERIFY(pixelBytes(*dataset) == makePixels(ct16()));
}

void TestJ2kDecoder::dimensionMismatch_data()
{
    QTest::addColumn<ImageLayout>("header");
    ImageLayout larger = ct16();
    larger.columns = 512;
    larger.rows = 512;
    ImageLayout transposed = ct16();
    // The number of pixels stays the same, so comparing total sizes would not reveal this
    // mismatch; width and height have to be compared one by one.
    std::swap(transposed.columns, transposed.rows);
    ImageLayout colour = ct16();
    colour.samplesPerPixel = 3;
    colour.photometricInterpretation = "RGB";
    // Size and component count agree with the codestream here, and only the sample precision does
    // not fit.
    ImageLayout eightBit = ct16();
    eightBit.bitsAllocated = 8;
    eightBit.bitsStored = 8;
    QTest::newRow("512 x 512 header") << larger;
    QTest::newRow("rows and columns swapped") << transposed;
    QTest::newRow("three samples per pixel") << colour;
    QTest::newRow("12-bit samples in an 8-bit header") << eightBit;
}

void TestJ2kDecoder::dimensionMismatch()
{
    QFETCH(ImageLayout, header);
    CodecRegistration registration;
    auto dataset = makeEncapsulated(header, {{}, codestream_});
    const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY(result == EC_J2KImageDataMismatch);
    QCOMPARE(std::string(result.text()),
             std::string("Image data mismatch between DICOM header and JPEG 2000 bitstream"));
}

void TestJ2kDecoder::framesFoundByFragments_data()
{
    QTest::addColumn<bool>("createOffsetTable");
    QTest::addColumn<bool>("ignoreOffsetTable");
    QTest::newRow("offset table") << true << false;
    QTest::newRow("offset table ignored") << true << true;
    QTest::newRow("no offset table") << false << false;
}

// Frames of several fragments each: found through the offset table or by their start of codestream.
void TestJ2kDecoder::framesFoundByFragments()
{
    QFETCH(bool, createOffsetTable);
    QFETCH(bool, ignoreOffsetTable);
    CodecRegistration::Options options;
    options.fragmentSize = 1; // kbytes
    options.createOffsetTable = createOffsetTable;
    options.ignoreOffsetTable = ignoreOffsetTable;
    CodecRegistration registration(options);

    const ImageLayout layout = multiFrame(3);
    const Bytes pixels = makePixels(layout);
    const std::vector<Bytes> fragments = encodeItems(layout);
    // One item is the offset table, so more than 6 items for 3 frames means at least 6 fragments,
    // or two per frame on average. Otherwise the test would not show that frames are put together
    // from several fragments.
    QVERIFY(fragments.size() > 2 * size_t(layout.frames));
    QCOMPARE(fragments[0].empty(), !createOffsetTable);

    // Frame by frame, as DicomImage reads them.
    auto dataset = makeEncapsulated(layout, fragments);
    DcmElement* element = nullptr;
    QVERIFY(dataset->findAndGetElement(DCM_PixelData, element).good());
    const size_t frameBytes = pixels.size() / size_t(layout.frames);
    // Passed by reference: the codec starts at this fragment and leaves the start of the next
    // frame in it. The variable must therefore live outside the loop, and the frames must be read
    // in ascending order.
    Uint32 startFragment = 0;
    for (Uint32 frame = 0; frame < Uint32(layout.frames); ++frame) {
        Bytes buffer(frameBytes);
        OFString colorModel;
        const OFCondition result = static_cast<DcmPixelData*>(element)->getUncompressedFrame(
            dataset.get(), frame, startFragment, buffer.data(), Uint32(buffer.size()), colorModel);
        QVERIFY2(result.good(), result.text());
        QVERIFY(
            std::equal(buffer.begin(), buffer.end(), pixels.begin() + std::ptrdiff_t(frame * frameBytes)));
        QCOMPARE(colorModel, OFString("MONOCHROME2"));
    }

    // All frames at once.
    const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY2(result.good(), result.text());
    QVERIFY(pixelBytes(*dataset) == pixels);
}

void TestJ2kDecoder::numberOfFramesLoweredToFragments()
{
    CodecRegistration registration;
    const ImageLayout layout = multiFrame(3);
    const std::vector<Bytes> fragments = encodeItems(layout);
    QCOMPARE(fragments.size(), size_t(4));

    ImageLayout declared = layout;
    declared.frames = 5;
    // The header declares 5 frames, but only 3 fragments follow the empty offset table. A frame
    // needs at least one fragment, so the decoder is expected to lower the number to 3 and return
    // those frames in full.
    auto dataset = makeEncapsulated(declared, {{}, fragments[1], fragments[2], fragments[3]});
    const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY2(result.good(), result.text());
    QCOMPARE(stringOf(*dataset, DCM_NumberOfFrames), std::string("3"));
    QVERIFY(pixelBytes(*dataset) == makePixels(layout));
}

void TestJ2kDecoder::planarConfigurationOfOutput_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::addColumn<J2kPlanarConfiguration>("parameter");
    QTest::addColumn<int>("expected");
    // The restore and auto rows expect the arrangement named in the header, while the colorBy rows
    // ask for the opposite of it and so force the samples to be rearranged.
    QTest::newRow("restore by pixel") << rgb8(0) << EJ2KPC_restore << 0;
    QTest::newRow("restore by plane") << rgb8(1) << EJ2KPC_restore << 1;
    QTest::newRow("auto by plane") << rgb8(1) << EJ2KPC_auto << 1;
    QTest::newRow("by plane from by pixel") << rgb8(0) << EJ2KPC_colorByPlane << 1;
    QTest::newRow("by pixel from by plane, 16 bit") << [] {
        ImageLayout layout = rgb16();
        layout.planarConfiguration = 1;
        return layout;
    }() << EJ2KPC_colorByPixel << 0;
}

void TestJ2kDecoder::planarConfigurationOfOutput()
{
    QFETCH(ImageLayout, layout);
    QFETCH(J2kPlanarConfiguration, parameter);
    QFETCH(int, expected);
    CodecRegistration::Options options;
    options.planarConfiguration = parameter;
    CodecRegistration registration(options);

    const Bytes pixels = makePixels(layout);
    auto dataset = makeEncapsulated(layout, encodeItems(layout));
    QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    // makePixels() delivers the samples in the arrangement of the layout, so they are rearranged
    // only if the output should differ from it.
    const Bytes expectedPixels =
        expected == layout.planarConfiguration ? pixels : replan(layout, pixels, Uint16(expected));
    QVERIFY(pixelBytes(*dataset) == expectedPixels);
    // 99 is not a valid planar configuration, so a value that was never read cannot pass for 0 or
    // 1.
    Uint16 planarConfiguration = 99;
    QVERIFY(dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).good());
    QCOMPARE(int(planarConfiguration), expected);
}

void TestJ2kDecoder::hostileData_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::addColumn<std::vector<Bytes>>("items");
    QTest::addColumn<int>("expectedCode"); // 0: any error

    const ImageLayout ct = ct16();
    Bytes hugeSize = codestream_;
    // Offsets 8 and 12 hold the width and height of the reference grid. Each becomes 2^30, and
    // their product 2^60 would wrap to 0 in 32-bit arithmetic, so the sizes must be compared
    // before anything is computed or allocated from them.
    putBigEndian32(hugeSize, 8, 0x40000000);
    putBigEndian32(hugeSize, 12, 0x40000000);
    Bytes offset = codestream_;
    // The image width is the grid width minus the horizontal offset at byte 16. Here that is
    // columns + 1 - 1, which still equals the header, so only a check of the offset itself can
    // reject this codestream.
    putBigEndian32(offset, 8, ct.columns + 1U);
    putBigEndian32(offset, 16, 1);
    // A fixed formula gives the same bytes in each run: 13, 110, 207, 48 and so on. They start
    // neither like a codestream nor like a JP2 file.
    Bytes garbage(300);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = Uint8(i * 97 + 13);
    // Two complete boxes of 12 bytes each, the signature and the file type, with no codestream box
    // behind them.
    const Bytes jp2Signature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
                                0, 0, 0, 12, 'f', 't', 'y', 'p', 'j',  'p',  '2',  ' '};
    ImageLayout huge = ct;
    // 65535 x 65535 pixels of two bytes need 8,589,672,450 bytes, more than a 32-bit length can
    // express. The expected code shows that the header is rejected as unsupported before the
    // mismatch with the small codestream is reported.
    huge.columns = huge.rows = 65535;
    ImageLayout noBits = ct;
    noBits.bitsStored = 0;
    ImageLayout tooManyBits = ct;
    tooManyBits.bitsStored = 17;
    ImageLayout twoFrames = ct;
    twoFrames.frames = 2;

    QTest::newRow("only an offset table")
        << ct << std::vector<Bytes>{{}} << codeOf(EC_J2KCannotComputeNumberOfFragments);
    QTest::newRow("zero-length fragment") << ct << std::vector<Bytes>{{}, {}} << codeOf(EC_InvalidStream);
    // The first frame is intact, so the error comes from the second one and must still fail the
    // whole conversion.
    QTest::newRow("zero-length second frame") << twoFrames << std::vector<Bytes>{{}, codestream_, {}} << 0;
    QTest::newRow("truncated to the main header")
        << ct << std::vector<Bytes>{{}, Bytes(codestream_.begin(), codestream_.begin() + 60)} << 0;
    QTest::newRow("truncated in the middle")
        << ct
        << std::vector<Bytes>{{},
                              Bytes(codestream_.begin(),
                                    codestream_.begin() + std::ptrdiff_t(codestream_.size() / 2))}
        << 0;
    QTest::newRow("three bytes") << ct << std::vector<Bytes>{{}, {0xFF, 0x4F, 0xFF}} << 0;
    QTest::newRow("not JPEG 2000") << ct << std::vector<Bytes>{{}, garbage}
                                   << codeOf(EC_J2KInvalidCompressedData);
    QTest::newRow("JP2 without codestream") << ct << std::vector<Bytes>{{}, jp2Signature} << 0;
    QTest::newRow("huge size in the codestream")
        << ct << std::vector<Bytes>{{}, hugeSize} << codeOf(EC_J2KImageDataMismatch);
    QTest::newRow("image offset in the codestream")
        << ct << std::vector<Bytes>{{}, offset} << codeOf(EC_J2KImageDataMismatch);
    QTest::newRow("huge size in the header")
        << huge << std::vector<Bytes>{{}, codestream_} << codeOf(EC_J2KCodecUnsupportedImageType);
    QTest::newRow("bits stored 0") << noBits << std::vector<Bytes>{{}, codestream_}
                                   << codeOf(EC_J2KUnsupportedBitDepth);
    QTest::newRow("bits stored 17") << tooManyBits << std::vector<Bytes>{{}, codestream_}
                                    << codeOf(EC_J2KUnsupportedBitDepth);
}

// Damaged data fail with a condition and leave the compressed pixel data as they were.
void TestJ2kDecoder::hostileData()
{
    QFETCH(ImageLayout, layout);
    QFETCH(std::vector<Bytes>, items);
    QFETCH(int, expectedCode);
    CodecRegistration registration;
    auto dataset = makeEncapsulated(layout, items);
    const OFCondition result = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY(result.bad());
    if (expectedCode != 0)
        QCOMPARE(int(result.code()), expectedCode);
    // The qualified name is needed because the fetched variable items hides the helper function of
    // the same name.
    std::vector<Bytes> kept = J2kTest::items(*dataset, EXS_JPEG2000LosslessOnly);
    QCOMPARE(kept.size(), items.size());
}

void TestJ2kDecoder::decodeFrameChecksItsArguments()
{
    CodecRegistration registration;
    const ImageLayout layout = multiFrame(2);
    auto dataset = makeEncapsulated(layout, encodeItems(layout));
    DcmElement* element = nullptr;
    QVERIFY(dataset->findAndGetElement(DCM_PixelData, element).good());
    auto* pixelData = static_cast<DcmPixelData*>(element);
    const size_t frameBytes = makePixels(layout).size() / 2;
    // startFragment is a copy of the argument, so what the codec writes back does not reach the
    // next call.
    const auto decodeFrame = [&](Uint32 frame, Uint32 startFragment, size_t bufferSize) {
        Bytes buffer(bufferSize);
        OFString colorModel;
        return pixelData->getUncompressedFrame(dataset.get(), frame, startFragment, buffer.data(),
                                               Uint32(buffer.size()), colorModel);
    };
    // Start fragment 0 does not belong to frame 1, so the decoder has to find the right fragment
    // on its own.
    QVERIFY(decodeFrame(1, 0, frameBytes).good());
    // Two bytes less is one 16-bit sample too few, the smallest shortage that matters for this
    // image.
    const OFCondition small = decodeFrame(0, 0, frameBytes - 2);
    QVERIFY2(small.bad(), small.text());
    // Frames are counted from 0, so frame 2 is the first one behind the end.
    QVERIFY(decodeFrame(2, 0, frameBytes).bad());
    // Two frames of one fragment each occupy items 1 and 2, so fragment 7 does not exist.
    QVERIFY(decodeFrame(1, 7, frameBytes).bad());
}

// The tests need no application object. The moc output is included below because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestJ2kDecoder)
#include "tst_j2kdecoder.moc"
