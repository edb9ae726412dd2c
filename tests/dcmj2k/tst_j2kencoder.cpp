// Encoding: representation parameters, lossy attributes, raw and rendered ways, failures, new instances.
#include "j2ktestsupport.h"

#include "dcmj2k/djrparam.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"

#include <QtTest>

using namespace J2kTest;

// Encodes synthetic images to the two JPEG 2000 transfer syntaxes and checks the codestream, the
// attributes written beside it and the pixels after converting back. makeDataset() builds an
// uncompressed dataset, convert() turns a ratio into a representation parameter, and
// readCodestreamHeader() shows which coding the codec really chose. Codec options such as raw or
// rendered encoding and UID creation are fixed when a CodecRegistration is constructed, so a test
// fills in its options first. The metatype declarations let layouts and enumerations serve as
// QtTest columns.
Q_DECLARE_METATYPE(J2kTest::ImageLayout)
Q_DECLARE_METATYPE(E_TransferSyntax)
Q_DECLARE_METATYPE(J2kUidCreation)

namespace {

// 256 x 256 pixels of two bytes give 131072 bytes. That is enough for a ratio of 10 to be reached
// closely, while in a tiny image the marker segments alone would take up much of the target size.
ImageLayout largeCt()
{
    ImageLayout layout = ct16();
    layout.columns = 256;
    layout.rows = 256;
    return layout;
}

// Converts `dataset` to `xfer` with a ratio (0: no representation parameter).
OFCondition convert(DcmDataset& dataset, E_TransferSyntax xfer, int ratio)
{
    // The parameter is only pointed to, so it has to live until the call returns. It is built even
    // for ratio 0, but then a null pointer is passed and the codec falls back to its default.
    const DJ2KRepresentationParameter parameter(ratio);
    return dataset.chooseRepresentation(xfer, ratio == 0 ? nullptr : &parameter);
}

// The code value of the first item of a code sequence, or of a code sequence inside its first item.
std::string codeValue(DcmItem& dataset, const DcmTagKey& sequence, const DcmTagKey& inner = DcmTagKey())
{
    // The result is empty if a sequence or item is missing, so a comparison with the expected code
    // fails and no null pointer is used.
    DcmItem* item = nullptr;
    if (dataset.findAndGetSequenceItem(sequence, item, 0).bad() || item == nullptr)
        return {};
    // A default tag key means that no inner sequence is wanted. Otherwise item is both the place
    // searched and the variable that receives the result, so the code value below is read from the
    // innermost item.
    if (inner != DcmTagKey() && (item->findAndGetSequenceItem(inner, item, 0).bad() || item == nullptr))
        return {};
    return stringOf(*item, DCM_CodeValue);
}

} // namespace

// No state is kept between the slots: each test builds its own dataset and registration, so the
// order in which they run does not matter.
class TestJ2kEncoder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void representationParameter_data();
    void representationParameter();
    void lossyAttributesAdded_data();
    void lossyAttributesAdded();
    void paletteColorFromIndices();
    void smallImagesRoundTrip_data();
    void smallImagesRoundTrip();
    void unsupportedImages_data();
    void unsupportedImages();
    void newInstances_data();
    void newInstances();
    void embeddedOverlayMovedOut();
};

void TestJ2kEncoder::initTestCase()
{
    quietLogs();
}

void TestJ2kEncoder::representationParameter_data()
{
    QTest::addColumn<E_TransferSyntax>("xfer");
    QTest::addColumn<int>("ratio");
    QTest::addColumn<bool>("lossy");
    // The row names use the last part of the transfer syntax UIDs: .90 allows only lossless
    // coding, .91 both kinds.
    QTest::newRow(".90 without parameter") << EXS_JPEG2000LosslessOnly << 0 << false;
    QTest::newRow(".91 without parameter") << EXS_JPEG2000 << 0 << false;
    // A ratio of 1 asks for no reduction and has to select the lossless way although the transfer
    // syntax permits loss.
    QTest::newRow(".91 ratio 1") << EXS_JPEG2000 << 1 << false;
    // Here the transfer syntax wins over the parameter, because irreversible data under .90 would
    // break what that syntax promises.
    QTest::newRow(".90 ratio 10 stays lossless") << EXS_JPEG2000LosslessOnly << 10 << false;
    QTest::newRow(".91 ratio 10") << EXS_JPEG2000 << 10 << true;
}

void TestJ2kEncoder::representationParameter()
{
    QFETCH(E_TransferSyntax, xfer);
    QFETCH(int, ratio);
    QFETCH(bool, lossy);
    CodecRegistration registration;
    const ImageLayout layout = largeCt();
    const Bytes pixels = makePixels(layout);
    auto dataset = makeDataset(layout, pixels);
    const std::string uid = stringOf(*dataset, DCM_SOPInstanceUID);

    const OFCondition result = convert(*dataset, xfer, ratio);
    QVERIFY2(result.good(), result.text());
    const std::vector<Bytes> fragments = items(*dataset, xfer);
    // The offset table and one fragment, since there is a single frame.
    QCOMPARE(fragments.size(), size_t(2));
    CodestreamHeader header;
    QVERIFY(readCodestreamHeader(fragments[1], header));
    // This flag comes from the codestream, so it proves which wavelet transform was used,
    // independently of what the attributes claim.
    QCOMPARE(header.irreversible, lossy);

    // Lossless coding leaves the image the same instance: no lossy attributes are added, and the
    // UID and image type stay as they were.
    if (!lossy) {
        QVERIFY(!dataset->tagExists(DCM_LossyImageCompression));
        QVERIFY(!dataset->tagExists(DCM_LossyImageCompressionRatio));
        QVERIFY(!dataset->tagExists(DCM_DerivationDescription));
        QCOMPARE(stringOf(*dataset, DCM_SOPInstanceUID), uid);
        QCOMPARE(stringOf(*dataset, DCM_ImageType), std::string("ORIGINAL\\PRIMARY"));
        dataset->removeAllButOriginalRepresentations();
        QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
        QVERIFY(pixelBytes(*dataset) == pixels);
        return;
    }

    // Only 12 of the 16 allocated bits carry image data, so the ratio is based on 131072 * 12 / 16
    // = 98304 bytes. A fragment of 9830 bytes then counts as a ratio of 10. The pad byte is
    // removed because it is not part of the codestream.
    const double achieved = double(pixels.size()) * 12 / 16 / double(stripPadding(fragments[1]).size());
    // Rate control does not hit the target exactly. For this image the limits accept codestreams
    // between about 7865 and 12287 bytes.
    QVERIFY2(achieved > 8 && achieved < 12.5, QByteArray::number(achieved).constData());
    const double recorded = std::stod(stringOf(*dataset, DCM_LossyImageCompressionRatio));
    // The recorded value must describe the ratio achieved, not repeat the one asked for. The
    // tolerance leaves room for rounding and for a slightly different count of bytes.
    QVERIFY2(std::abs(recorded - achieved) < 0.5, QByteArray::number(recorded).constData());
    QCOMPARE(stringOf(*dataset, DCM_LossyImageCompression), std::string("01"));
    QCOMPARE(stringOf(*dataset, DCM_LossyImageCompressionMethod), std::string("ISO_15444_1"));
    QVERIFY(QByteArray::fromStdString(stringOf(*dataset, DCM_DerivationDescription))
                .startsWith("JPEG 2000 irreversible (lossy), factor "));
    QCOMPARE(codeValue(*dataset, DCM_DerivationCodeSequence), std::string("113040"));
    QCOMPARE(stringOf(*dataset, DCM_ImageType), std::string("DERIVED\\PRIMARY"));
    // An image with changed samples is a new instance, so it needs its own UID; the source image
    // sequence checked next points back to where it came from.
    QVERIFY(stringOf(*dataset, DCM_SOPInstanceUID) != uid);
    QCOMPARE(codeValue(*dataset, DCM_SourceImageSequence, DCM_PurposeOfReferenceCodeSequence),
             std::string("121320"));

    dataset->removeAllButOriginalRepresentations();
    QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    // Irreversible coding may change sample values, so only the length can be compared.
    QCOMPARE(pixelBytes(*dataset).size(), pixels.size());
}

void TestJ2kEncoder::lossyAttributesAdded_data()
{
    QTest::addColumn<QString>("oldDescription"); // null: absent
    QTest::addColumn<QString>("oldRatio");
    QTest::addColumn<QString>("oldMethod");
    QTest::addColumn<QString>("descriptionEnd");
    QTest::addColumn<int>("ratioValues");
    QTest::addColumn<QString>("method");
    QTest::newRow("first lossy coding")
        << QString() << QString() << QString() << QString() << 1 << "ISO_15444_1";
    // The earlier compression has to stay on record: the new ratio and method are appended as
    // second values, and the old description moves into brackets behind the new one.
    QTest::newRow("after lossy JPEG") << "Lossy JPEG"
                                      << "5"
                                      << "ISO_10918_1"
                                      << " [Lossy JPEG]" << 2 << "ISO_10918_1\\ISO_15444_1";
    // Ratios and methods belong together by position. Two ratios without methods therefore need
    // two empty values in front, so that the new method lands in third place beside the new ratio.
    QTest::newRow("ratios without method")
        << QString() << "5\\7" << QString() << QString() << 3 << "\\\\ISO_15444_1";
    // 1010 characters plus the new text exceed the limit of 1024, so the old description has to be
    // shortened, which the dots before the closing bracket show.
    QTest::newRow("long description")
        << QString(1010, 'x') << QString() << QString() << "xxx...]" << 1 << "ISO_15444_1";
}

void TestJ2kEncoder::lossyAttributesAdded()
{
    QFETCH(QString, oldDescription);
    QFETCH(QString, oldRatio);
    QFETCH(QString, oldMethod);
    QFETCH(QString, descriptionEnd);
    QFETCH(int, ratioValues);
    QFETCH(QString, method);
    CodecRegistration registration;
    auto dataset = makeDataset(largeCt());
    // A null string leaves the attribute out altogether, which is a different case from an
    // attribute that is present but empty.
    if (!oldDescription.isNull())
        dataset->putAndInsertString(DCM_DerivationDescription, oldDescription.toLatin1().constData());
    if (!oldRatio.isNull())
        dataset->putAndInsertString(DCM_LossyImageCompressionRatio, oldRatio.toLatin1().constData());
    if (!oldMethod.isNull())
        dataset->putAndInsertString(DCM_LossyImageCompressionMethod, oldMethod.toLatin1().constData());

    QVERIFY(convert(*dataset, EXS_JPEG2000, 10).good());
    const QString description = QString::fromStdString(stringOf(*dataset, DCM_DerivationDescription));
    QVERIFY(description.startsWith("JPEG 2000 irreversible (lossy), factor "));
    // The rows without an old description expect a null string here, and every text ends with
    // that, so only the other rows really test the end.
    QVERIFY2(description.endsWith(descriptionEnd), qPrintable(description));
    QVERIFY(description.size() <= 1024);
    // A shortened description must use the full 1024 characters; this would reveal a cut that
    // throws away more than necessary.
    if (oldDescription.size() > 1000)
        QCOMPARE(description.size(), 1024);
    const QString ratios = QString::fromStdString(stringOf(*dataset, DCM_LossyImageCompressionRatio));
    // The backslash separates the values of a DICOM attribute, so "5\\7" with one more ratio
    // splits into three parts.
    QCOMPARE(ratios.split('\\').size(), ratioValues);
    // The old values must come first and unchanged, followed by a separator, which shows that the
    // new ratio was appended and did not replace them.
    if (!oldRatio.isNull())
        QVERIFY(ratios.startsWith(oldRatio + "\\"));
    QCOMPARE(QString::fromStdString(stringOf(*dataset, DCM_LossyImageCompressionMethod)), method);
}

void TestJ2kEncoder::paletteColorFromIndices()
{
    CodecRegistration registration;
    ImageLayout layout = mono8();
    layout.photometricInterpretation = "PALETTE COLOR";
    const Bytes pixels = makePixels(layout);
    auto dataset = makeDataset(layout, pixels);
    // The descriptor says 256 entries, first index 0, 16 bits per entry.
    const Uint16 descriptor[] = {256, 0, 16};
    for (const DcmTagKey& tag :
         {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor,
          DCM_BluePaletteColorLookupTableDescriptor})
        dataset->putAndInsertUint16Array(tag, descriptor, 3);
    // Multiplying by 257 repeats the index in both bytes and so spans the full 16-bit range: 0
    // stays 0, 1 becomes 257 and 255 becomes 65535. The three colours share this table.
    std::vector<Uint16> table(256);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = Uint16(i * 257);
    for (const DcmTagKey& tag : {DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData,
                                 DCM_BluePaletteColorLookupTableData})
        dataset->putAndInsertUint16Array(tag, table.data(), 256);

    QVERIFY(convert(*dataset, EXS_JPEG2000LosslessOnly, 0).good());
    CodestreamHeader header;
    QVERIFY(readCodestreamHeader(items(*dataset, EXS_JPEG2000LosslessOnly)[1], header));
    // One component of 8 bits proves that the palette indices were coded. Had the colours been
    // looked up first, there would be three components, and the original indices could not be
    // restored.
    QCOMPARE(header.components, Uint16(1));
    QCOMPARE(header.precision, Uint8(8));
    dataset->removeAllButOriginalRepresentations();
    QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    QVERIFY(pixelBytes(*dataset) == pixels);
    QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation), std::string("PALETTE COLOR"));
}

void TestJ2kEncoder::smallImagesRoundTrip_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::addColumn<E_TransferSyntax>("xfer");
    QTest::addColumn<int>("ratio");
    QTest::addColumn<bool>("preferCooked");
    QTest::addColumn<int>("decompositionLevels");

    // The expected level count is the rounded down base 2 logarithm of the smaller side, since
    // each decomposition halves the image. So 31 x 64 gives 4, because 2^4 = 16 fits into 31 and
    // 32 does not, and 64 x 48 gives 5. A single pixel cannot be split at all.
    const struct
    {
        Uint16 columns;
        Uint16 rows;
        int decompositionLevels;
    } sizes[] = {{1, 1, 0}, {2, 3, 1}, {16, 16, 4}, {31, 31, 4}, {31, 64, 4}, {64, 32, 5}, {64, 48, 5}};
    // Lossless coding is covered both through the rendered image and straight from the stored
    // pixel data; the third entry adds lossy coding.
    const struct
    {
        const char* name;
        E_TransferSyntax xfer;
        int ratio;
        bool preferCooked;
    } codings[] = {{".90 cooked", EXS_JPEG2000LosslessOnly, 0, true},
                   {".90 raw", EXS_JPEG2000LosslessOnly, 0, false},
                   {".91 ratio 10", EXS_JPEG2000, 10, true}};
    // Seven sizes, two kinds of image and three codings make 42 rows. Only the size decides the
    // expected number of levels, neither the colour nor the coding.
    for (const auto& size : sizes) {
        for (const bool colour : {false, true}) {
            ImageLayout layout = colour ? rgb8() : ct16();
            layout.columns = size.columns;
            layout.rows = size.rows;
            for (const auto& coding : codings) {
                const QByteArray name = QByteArray::number(size.columns) + " x " +
                                        QByteArray::number(size.rows) + (colour ? " rgb8 " : " ct16 ") +
                                        coding.name;
                QTest::newRow(name.constData()) << layout << coding.xfer << coding.ratio
                                                << coding.preferCooked << size.decompositionLevels;
            }
        }
    }
}

// Images of any size are coded: the resolution levels follow the smaller side, at most six of them.
void TestJ2kEncoder::smallImagesRoundTrip()
{
    QFETCH(ImageLayout, layout);
    QFETCH(E_TransferSyntax, xfer);
    QFETCH(int, ratio);
    QFETCH(bool, preferCooked);
    QFETCH(int, decompositionLevels);
    CodecRegistration::Options options;
    options.preferCooked = preferCooked;
    CodecRegistration registration(options);
    const Bytes pixels = makePixels(layout);
    auto dataset = makeDataset(layout, pixels);

    const OFCondition encoded = convert(*dataset, xfer, ratio);
    QVERIFY2(encoded.good(), encoded.text());
    const std::vector<Bytes> fragments = items(*dataset, xfer);
    QCOMPARE(fragments.size(), size_t(2));
    CodestreamHeader header;
    QVERIFY(readCodestreamHeader(fragments[1], header));
    QCOMPARE(header.width, Uint32(layout.columns));
    QCOMPARE(header.height, Uint32(layout.rows));
    QCOMPARE(header.components, layout.samplesPerPixel);
    QCOMPARE(header.irreversible, ratio > 1);
    // Resolution levels are one more than decompositions, as the smallest remaining image counts
    // as a level too.
    QCOMPARE(int(header.decompositionLevels), decompositionLevels);

    // Decoded pixel data of odd length end with a zero pad byte.
    Bytes expected = pixels;
    // This concerns the colour images with two odd sides: 1 x 1 has 3 bytes and is padded to 4, 31
    // x 31 has 2883 and is padded to 2884. Samples of 16 bits always give an even length.
    if (expected.size() % 2 != 0)
        expected.push_back(0);
    dataset->removeAllButOriginalRepresentations();
    const OFCondition decoded = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    QVERIFY2(decoded.good(), decoded.text());
    // Exact pixels are required only for the lossless rows.
    if (ratio > 1)
        QCOMPARE(pixelBytes(*dataset).size(), expected.size());
    else
        QVERIFY(pixelBytes(*dataset) == expected);
}

void TestJ2kEncoder::unsupportedImages_data()
{
    QTest::addColumn<ImageLayout>("layout");
    QTest::addColumn<bool>("preferCooked");
    QTest::addColumn<int>("pixelBytesMissing");
    QTest::addColumn<QString>("error");

    // The palette indices have a depth of 16 bits but are stored in 32, so it is the allocation
    // that makes this image unsupported.
    ImageLayout palette32 = mono8();
    palette32.photometricInterpretation = "PALETTE COLOR";
    palette32.bitsAllocated = 32;
    palette32.bitsStored = 16;
    const QString unsupported = "Unsupported type of image for JPEG 2000 compression";
    QTest::newRow("palette colour, 32 bits allocated") << palette32 << true << 0 << unsupported;
    // The raw way reads the stored bytes directly, so it must compare their number with the size
    // in the header before it starts.
    QTest::newRow("pixel data too short, raw")
        << ct16() << false << 64 << "Uncompressed pixel data too short for uncompressed image";
}

// Images the codec cannot code fail with a clear text and keep their uncompressed pixel data.
void TestJ2kEncoder::unsupportedImages()
{
    QFETCH(ImageLayout, layout);
    QFETCH(bool, preferCooked);
    QFETCH(int, pixelBytesMissing);
    QFETCH(QString, error);
    CodecRegistration::Options options;
    options.preferCooked = preferCooked;
    CodecRegistration registration(options);

    // For 32 bits allocated the buffer is filled here with a constant, four bytes per pixel. The
    // content does not matter, because the image is expected to be refused.
    Bytes pixels =
        layout.bitsAllocated == 32 ? Bytes(size_t(layout.columns) * layout.rows * 4, 7) : makePixels(layout);
    // Removing 64 bytes takes away the last 32 pixels of 16 bits, while the header still declares
    // the full size.
    pixels.resize(pixels.size() - size_t(pixelBytesMissing));
    auto dataset = makeDataset(layout, pixels);
    // The same dataset goes through both transfer syntaxes, so the second round also shows that
    // the first failure left nothing behind.
    for (const E_TransferSyntax xfer : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000}) {
        const OFCondition result = dataset->chooseRepresentation(xfer, nullptr);
        QVERIFY(result.bad());
        QCOMPARE(QString(result.text()), error);
        // No half-finished compressed representation may remain next to the original pixels.
        QVERIFY(items(*dataset, xfer).empty());
        QVERIFY(pixelBytes(*dataset) == pixels);
    }
}

void TestJ2kEncoder::newInstances_data()
{
    QTest::addColumn<J2kUidCreation>("uidCreation");
    QTest::addColumn<bool>("convertToSC");
    QTest::addColumn<int>("ratio");
    QTest::addColumn<bool>("newOnEncode");
    QTest::addColumn<bool>("newOnDecode");
    // By default a new UID is created where the samples may have changed or the object becomes
    // another class, and not on decoding.
    QTest::newRow("default, lossless") << EJ2KUC_default << false << 0 << false << false;
    QTest::newRow("default, lossy") << EJ2KUC_default << false << 10 << true << false;
    // This setting needs a new UID in both directions, although lossless coding does not change a
    // sample.
    QTest::newRow("always, lossless") << EJ2KUC_always << false << 0 << true << true;
    // The UID stays even though the image is coded with loss, so the setting overrides the usual
    // rule.
    QTest::newRow("never, lossy") << EJ2KUC_never << false << 10 << false << false;
    // Lossless coding alone would keep the UID; the change to secondary capture is what requires a
    // new one.
    QTest::newRow("secondary capture, lossless") << EJ2KUC_default << true << 0 << true << false;
}

void TestJ2kEncoder::newInstances()
{
    QFETCH(J2kUidCreation, uidCreation);
    QFETCH(bool, convertToSC);
    QFETCH(int, ratio);
    QFETCH(bool, newOnEncode);
    QFETCH(bool, newOnDecode);
    CodecRegistration::Options options;
    options.uidCreation = uidCreation;
    options.convertToSC = convertToSC;
    CodecRegistration registration(options);

    auto dataset = makeDataset(largeCt());
    // The class is set explicitly so that the comparison below can tell a kept class from a
    // replaced one.
    dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    const std::string uid = stringOf(*dataset, DCM_SOPInstanceUID);
    QVERIFY(convert(*dataset, EXS_JPEG2000, ratio).good());
    // The UID after encoding is the reference for the second conversion. A comparison with the
    // first UID would mix the effects of encoding and decoding.
    const std::string encodedUid = stringOf(*dataset, DCM_SOPInstanceUID);
    QCOMPARE(encodedUid != uid, newOnEncode);
    QCOMPARE(stringOf(*dataset, DCM_SOPClassUID),
             std::string(convertToSC ? UID_SecondaryCaptureImageStorage : UID_CTImageStorage));

    dataset->removeAllButOriginalRepresentations();
    QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    QCOMPARE(stringOf(*dataset, DCM_SOPInstanceUID) != encodedUid, newOnDecode);
}

// The rendered way moves an overlay kept in unused high bits of the pixel data into Overlay Data.
void TestJ2kEncoder::embeddedOverlayMovedOut()
{
    CodecRegistration registration;
    const ImageLayout layout = ct16();
    Bytes pixels = makePixels(layout);
    const size_t count = pixels.size() / 2;
    // Every fifth pixel gets an overlay dot. Samples are stored low byte first, so bit 15 is the
    // top bit of the second byte: for pixel 5 that is byte 11. The image uses only 12 bits, so its
    // values are not touched.
    for (size_t i = 0; i < count; i += 5)
        pixels[2 * i + 1] |= 0x80; // bit 15
    auto dataset = makeDataset(layout, pixels);
    const DcmTagKey overlayRows(0x6000, 0x0010), overlayColumns(0x6000, 0x0011), overlayType(0x6000, 0x0040),
        overlayOrigin(0x6000, 0x0050), overlayBitsAllocated(0x6000, 0x0100),
        overlayBitPosition(0x6000, 0x0102);
    dataset->putAndInsertUint16(overlayRows, layout.rows);
    dataset->putAndInsertUint16(overlayColumns, layout.columns);
    dataset->putAndInsertString(overlayType, "G");
    dataset->putAndInsertString(overlayOrigin, "1\\1");
    // 16 bits allocated and position 15 declare that the overlay shares the words of the pixel
    // data and uses their highest bit.
    dataset->putAndInsertUint16(overlayBitsAllocated, 16);
    dataset->putAndInsertUint16(overlayBitPosition, 15);

    QVERIFY(convert(*dataset, EXS_JPEG2000LosslessOnly, 0).good());
    Uint16 value = 0;
    // An overlay with its own data has one bit allocated at position 0. If the old values
    // remained, a reader would still look for the overlay in the pixel data.
    QVERIFY(dataset->findAndGetUint16(overlayBitsAllocated, value).good());
    QCOMPARE(value, Uint16(1));
    QVERIFY(dataset->findAndGetUint16(overlayBitPosition, value).good());
    QCOMPARE(value, Uint16(0));
    const Uint8* overlay = nullptr;
    unsigned long overlayLength = 0;
    QVERIFY(dataset->findAndGetUint8Array(DcmTagKey(0x6000, 0x3000), overlay, &overlayLength).good());
    // One bit per pixel, rounded up to whole bytes. The value may be longer, because DICOM pads it
    // to an even length.
    QVERIFY(overlayLength >= (count + 7) / 8);
    // Overlay bits are packed from the lowest bit upwards, so pixel 10 is bit 2 of byte 1. The
    // expected pattern is the one set above, where pixel numbers divisible by 5 carry a dot.
    for (size_t i = 0; i < count; ++i)
        QCOMPARE(bool(overlay[i / 8] & (1 << (i % 8))), i % 5 == 0);

    dataset->removeAllButOriginalRepresentations();
    QVERIFY(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    // The comparison uses freshly made pixels and not the local copy, which still has the overlay
    // bits set: after the move, bit 15 has to be clear.
    QVERIFY(pixelBytes(*dataset) == makePixels(layout));
}

QTEST_APPLESS_MAIN(TestJ2kEncoder)
#include "tst_j2kencoder.moc"
