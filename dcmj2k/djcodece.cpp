/*
 * Compresses uncompressed pixel data into a JPEG 2000 pixel sequence and brings the dataset's
 * attributes into line with it. The public encode chooses between rawEncode, which reads the
 * stored samples, and cookedEncode, which reads them from a rendered DicomImage; each hands over
 * to the other for images it does not take. Both pass J2kFrameCoder::compressFrames a callback
 * that builds one frame at a time, and get back the items, the frame offsets and the byte total
 * from which the compression ratio follows. The two concrete encoders differ only in the transfer
 * syntax they report, and that syntax also decides whether a requested ratio can lead to lossy
 * coding.
 */
#include "dcmj2k/djcodece.h"

#include "dcmj2k/djcparam.h"
#include "dcmj2k/djrparam.h"
#include "dcmj2k/j2kframecoder.h"
#include "dcmj2k/j2kimageinfo.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcvrpobw.h"
#include "dcmtk/dcmimage/diregist.h" // colour images for DicomImage
#include "dcmtk/dcmimgle/dcmimage.h"
#include "dcmtk/ofstd/ofstd.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

// DicomImage flags: absolute pixel range, no modality transformation, keep the YCbCr colour model.
const unsigned long CookedImageFlags =
    CIF_UseAbsolutePixelRange | CIF_IgnoreModalityTransformation | CIF_KeepYCbCrColorModel;

// Decides which route may take an image. cookedEncode passes on whatever is not listed here, and
// rawEncode hands over only what is listed, so the two can never call each other in a circle.
bool hasCookedColorModel(const OFString& photometricInterpretation)
{
    return photometricInterpretation == "MONOCHROME1" || photometricInterpretation == "MONOCHROME2" ||
           photometricInterpretation == "RGB" || photometricInterpretation == "YBR_FULL";
}

// `value` with 5 significant digits in the general format, independent of the locale.
OFString formatRatio(double value)
{
    char text[64];
    // For example, 10.66667 becomes 10.667. The result is stored as a value of Lossy Image
    // Compression Ratio as well as in the derivation text.
    OFStandard::ftoa(text, sizeof(text), value, OFStandard::ftoa_uppercase, 0, 5);
    return text;
}

// A backslash separates the values of a multi-valued DICOM string, so n values contain n - 1 of
// them. updateLossyAttributes uses the count to keep two parallel lists in step.
size_t countBackslashes(const OFString& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\\'));
}

// The lossless flag travels separately from the ratio because the ratio alone does not settle it:
// the lossless-only encoder may be given a ratio of 10 and still codes reversibly.
J2kFrameCoder::Settings codingSettings(bool lossless, const DJ2KRepresentationParameter& repParam,
                                       const DJ2KCodecParameter& cp)
{
    J2kFrameCoder::Settings settings;
    settings.lossless = lossless;
    settings.compressionRatio = repParam.getCompressionRatio();
    settings.threadCount = cp.getThreadCount();
    settings.fragmentSize = cp.getFragmentSize();
    return settings;
}

// One frame of the rendered image: planes of `pixels` samples starting at `offset`.
template <typename Sample>
void fillFromPlanes(opj_image_t& image, const void* data, bool monochrome, size_t offset, size_t pixels)
{
    // The same untyped pointer has two layouts: for monochrome images it points at the samples,
    // for colour images at an array of plane pointers. The offset is added after the cast, so it
    // counts samples, not bytes.
    if (monochrome) {
        J2kFrameCoder::fillComponent(image.comps[0], static_cast<const Sample*>(data) + offset, pixels, 1);
        return;
    }
    const Sample* const* planes = static_cast<const Sample* const*>(data);
    for (OPJ_UINT32 c = 0; c < image.numcomps; ++c)
        J2kFrameCoder::fillComponent(image.comps[c], planes[c] + offset, pixels, 1);
}

// One frame of stored pixel data: planes after each other or samples interleaved.
template <typename Sample>
void fillFromFrame(opj_image_t& image, const Sample* frame, Uint16 planarConfiguration, size_t pixels)
{
    const OPJ_UINT32 components = image.numcomps;
    for (OPJ_UINT32 c = 0; c < components; ++c) {
        // With 4 RGB pixels, green starts at sample 4 with step 1 when the planes follow each
        // other, and at sample 1 with step 3 (1, 4, 7, 10) when the samples are interleaved.
        if (planarConfiguration == 1)
            J2kFrameCoder::fillComponent(image.comps[c], frame + c * pixels, pixels, 1);
        else
            J2kFrameCoder::fillComponent(image.comps[c], frame + c, pixels, components);
    }
}

} // namespace

OFCondition DJ2KEncoderBase::decode(const DcmRepresentationParameter* /*fromRepParam*/,
                                    DcmPixelSequence* /*pixSeq*/, DcmPolymorphOBOW& /*uncompressedPixelData*/,
                                    const DcmCodecParameter* /*cp*/, const DcmStack& /*objStack*/,
                                    OFBool& /*removeOldRep*/) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::decodeFrame(const DcmRepresentationParameter* /*fromParam*/,
                                         DcmPixelSequence* /*fromPixSeq*/, const DcmCodecParameter* /*cp*/,
                                         DcmItem* /*dataset*/, Uint32 /*frameNo*/, Uint32& /*startFragment*/,
                                         void* /*buffer*/, Uint32 /*bufSize*/,
                                         OFString& /*decompressedColorModel*/) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::encode(const E_TransferSyntax /*fromRepType*/,
                                    const DcmRepresentationParameter* /*fromRepParam*/,
                                    DcmPixelSequence* /*fromPixSeq*/,
                                    const DcmRepresentationParameter* /*toRepParam*/,
                                    DcmPixelSequence*& /*toPixSeq*/, const DcmCodecParameter* /*cp*/,
                                    DcmStack& /*objStack*/, OFBool& /*removeOldRep*/) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::determineDecompressedColorModel(const DcmRepresentationParameter* /*fromParam*/,
                                                             DcmPixelSequence* /*fromPixSeq*/,
                                                             const DcmCodecParameter* /*cp*/,
                                                             DcmItem* /*dataset*/,
                                                             OFString& /*decompressedColorModel*/) const
{
    return EC_IllegalCall;
}

OFBool DJ2KEncoderBase::canChangeCoding(const E_TransferSyntax oldRepType,
                                        const E_TransferSyntax newRepType) const
{
    // Compressed sources are refused, in keeping with the encode overload for pixel sequences,
    // which does no transcoding.
    return DcmXfer(oldRepType).isNotEncapsulated() && newRepType == supportedTransferSyntax();
}

// With EXS_JPEG2000 a ratio of 1 is still coded reversibly and a ratio of 2 is the first lossy
// one. encode, rawEncode and cookedEncode all ask here, so the coding and the dataset attributes
// agree.
bool DJ2KEncoderBase::codesLosslessly(const DJ2KRepresentationParameter& repParam) const
{
    return supportedTransferSyntax() == EXS_JPEG2000LosslessOnly || repParam.getCompressionRatio() < 2;
}

OFCondition DJ2KEncoderBase::encode(const Uint16* pixelData, const Uint32 length,
                                    const DcmRepresentationParameter* toRepParam, DcmPixelSequence*& pixSeq,
                                    const DcmCodecParameter* cp, DcmStack& objStack,
                                    OFBool& removeOldRep) const
{
    removeOldRep = OFTrue;
    // The output is assigned again only at the very end, so each failure leaves the caller with a
    // null sequence.
    pixSeq = nullptr;
    const auto* djcp = dynamic_cast<const DJ2KCodecParameter*>(cp);
    if (djcp == nullptr || pixelData == nullptr)
        return EC_IllegalCall;
    // Stands in when the caller gives no representation parameter: ratio 1 means lossless coding
    // with either encoder.
    const DJ2KRepresentationParameter losslessParam(1);
    const auto* djrp =
        toRepParam == nullptr ? &losslessParam : dynamic_cast<const DJ2KRepresentationParameter*>(toRepParam);
    // A null pointer here means that the caller passed a parameter of some other codec's type.
    if (djrp == nullptr || djrp->getCompressionRatio() < 1)
        return EC_J2KCodecInvalidParameters;

    DcmItem* item = nullptr;
    bool isDataset = false;
    OFCondition result = findPixelItem(objStack, item, isDataset);
    if (result.bad())
        return result;

    // The smart pointer frees the sequence, with all items inserted so far, on an early or failed
    // exit. The first item of an encapsulated pixel sequence is reserved for the offset table, so
    // it goes in before any frame and stays there empty if no table is wanted. The sequence owns
    // it; offsetTable merely refers to it.
    std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB)));
    auto* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    sequence->insert(offsetTable);
    DcmOffsetList offsetList;
    double compressionRatio = 0.0;

    const bool lossless = codesLosslessly(*djrp);
    // Raw encoding is a choice for lossless output only. Lossy requests start in cookedEncode,
    // whatever the preference says.
    if (lossless && !djcp->cookedEncodingPreferred())
        result =
            rawEncode(pixelData, length, item, *djrp, sequence.get(), offsetList, *djcp, compressionRatio);
    else
        result =
            cookedEncode(pixelData, length, item, *djrp, sequence.get(), offsetList, *djcp, compressionRatio);

    // The offsets depend on the compressed sizes, so the table can be filled in only after all
    // frames are coded.
    if (result.good() && djcp->getCreateOffsetTable())
        result = offsetTable->createOffsetTable(offsetList);

    // Identity, image type and lossy history belong to the whole dataset. Pixel data in a nested
    // item must not change them.
    if (result.good() && isDataset) {
        // Lossless coding keeps the pixel values, so it gets a new instance UID only on demand;
        // lossy coding gets one unless that is forbidden. With EJ2KUC_default, lossless output
        // keeps its UID and lossy output does not. Conversion to Secondary Capture forces a new
        // UID even with EJ2KUC_never.
        const J2kUidCreation uidCreation = djcp->getUIDCreation();
        const bool newUid = lossless ? (djcp->getConvertToSC() || uidCreation == EJ2KUC_always)
                                     : (djcp->getConvertToSC() || uidCreation != EJ2KUC_never);
        if (newUid)
            result = DcmCodec::newInstance(item, "DCM", "121320", "Uncompressed predecessor");
        if (result.good() && !lossless) {
            result = DcmCodec::updateImageType(item);
            if (result.good())
                result = updateLossyAttributes(item, compressionRatio);
        }
        if (result.good() && djcp->getConvertToSC())
            result = DcmCodec::convertToSecondaryCapture(item);
    }

    // Each colour component is a codestream component of its own, and the JPEG 2000 transfer syntaxes
    // declare colour-by-pixel whatever the planar configuration of the source was.
    Uint16 samplesPerPixel = 1;
    // This stands outside the dataset branch because nested items need it too. A missing Samples
    // per Pixel counts as 1 and leaves the attribute alone.
    if (result.good() && item->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel).good() &&
        samplesPerPixel > 1)
        result = item->putAndInsertUint16(DCM_PlanarConfiguration, 0);

    if (result.good())
        pixSeq = sequence.release();
    return result;
}

OFCondition DJ2KEncoderBase::rawEncode(const Uint16* pixelData, const Uint32 length, DcmItem* dataset,
                                       const DJ2KRepresentationParameter& repParam, DcmPixelSequence* pixSeq,
                                       DcmOffsetList& offsetList, const DJ2KCodecParameter& cp,
                                       double& compressionRatio) const
{
    J2kImageInfo info;
    OFCondition result = readImageInfo(dataset, info);
    if (result.bad())
        return result;
    // The typed pointers below can step only over whole 8-bit or 16-bit samples. Other
    // allocations, such as 12 bits, need DicomImage to unpack them, which works only for the
    // colour models that cookedEncode takes.
    if (info.bitsAllocated != 8 && info.bitsAllocated != 16) {
        if (hasCookedColorModel(info.photometricInterpretation))
            return cookedEncode(pixelData, length, dataset, repParam, pixSeq, offsetList, cp,
                                compressionRatio);
        return EC_J2KUnsupportedImageType;
    }
    const size_t bytesPerSample = info.bitsAllocated / 8;
    const size_t pixels = size_t(info.columns) * info.rows;
    const size_t frameSamples = pixels * info.samplesPerPixel;
    // The comparison is made in 64 bits because many frames can exceed a 32-bit size. Two 512 x
    // 512 RGB frames of 8 bits need 1572864 bytes; a longer buffer, for example one with a padding
    // byte, is accepted.
    if (Uint64(length) < Uint64(frameSamples) * bytesPerSample * Uint64(info.numberOfFrames))
        return EC_J2KUncompressedBufferTooSmall;

    // Bytes are stored in the words in little-endian order; a big-endian host sees them swapped.
    const auto* bytes = reinterpret_cast<const Uint8*>(pixelData);
    // The input is const, so the swap works on a copy. It is declared at function level because
    // makeImage reads through bytes until compressFrames has returned.
    std::vector<Uint8> swapped;
    if (bytesPerSample == 1 && gLocalByteOrder == EBO_BigEndian) {
        swapped.assign(bytes, bytes + length);
        for (size_t i = 0; i + 1 < swapped.size(); i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        bytes = swapped.data();
    }

    J2kFrameCoder::FrameShape shape;
    shape.columns = info.columns;
    shape.rows = info.rows;
    shape.components = info.samplesPerPixel;
    // The precision is the allocated size, not the stored one, so bits above the stored ones, such
    // as embedded overlays, survive. That is why this route leaves the bit depth attributes and
    // overlays of the dataset untouched.
    shape.precision = info.bitsAllocated;
    shape.isSigned = info.isSigned;
    shape.photometricInterpretation = info.photometricInterpretation;
    const J2kFrameCoder::Settings settings = codingSettings(codesLosslessly(repParam), repParam, cp);

    const auto makeImage = [&](size_t frame) {
        J2kInternals::ImagePtr image = J2kFrameCoder::createImage(shape);
        if (!image)
            return image;
        // Counts samples, since it is added to typed pointers. In 512 x 512 RGB data, frame 2
        // starts at sample 1572864, which is byte 3145728 when the samples have 16 bits.
        const size_t first = frame * frameSamples;
        const Uint16 planar = info.planarConfiguration;
        if (bytesPerSample == 1 && info.isSigned)
            fillFromFrame(*image, reinterpret_cast<const Sint8*>(bytes) + first, planar, pixels);
        else if (bytesPerSample == 1)
            fillFromFrame(*image, bytes + first, planar, pixels);
        else if (info.isSigned)
            fillFromFrame(*image, reinterpret_cast<const Sint16*>(pixelData) + first, planar, pixels);
        else
            fillFromFrame(*image, pixelData + first, planar, pixels);
        return image;
    };
    size_t totalBytes = 0;
    result = J2kFrameCoder::compressFrames(size_t(info.numberOfFrames), makeImage, settings, pixSeq,
                                           offsetList, totalBytes);
    if (result.bad())
        return result;

    // Uncompressed bytes divided by compressed bytes: a 512 x 512 monochrome frame with 16 bits
    // allocated has 524288 bytes, and 65536 compressed bytes give a ratio of 8. Starting with a
    // double keeps the product from overflowing an integer.
    if (totalBytes > 0)
        compressionRatio = double(info.samplesPerPixel) * info.rows * info.columns * info.bitsAllocated *
                           info.numberOfFrames / 8.0 / double(totalBytes);
    return EC_Normal;
}

OFCondition DJ2KEncoderBase::cookedEncode(const Uint16* pixelData, const Uint32 length, DcmItem* dataset,
                                          const DJ2KRepresentationParameter& repParam,
                                          DcmPixelSequence* pixSeq, DcmOffsetList& offsetList,
                                          const DJ2KCodecParameter& cp, double& compressionRatio) const
{
    J2kImageInfo info;
    OFCondition result = readImageInfo(dataset, info);
    if (result.bad())
        return result;
    // pixelData and length serve only for this handover. The cooked route itself gets its samples
    // from the dataset through DicomImage.
    if (!hasCookedColorModel(info.photometricInterpretation))
        return rawEncode(pixelData, length, dataset, repParam, pixSeq, offsetList, cp, compressionRatio);

    std::unique_ptr<DicomImage> image(new (std::nothrow)
                                          DicomImage(dataset, EXS_LittleEndianImplicit, CookedImageFlags));
    if (!image)
        return EC_MemoryExhausted;
    if (image->getStatus() != EIS_Normal)
        return EC_IllegalCall;
    // Must come before the bit depth attributes are rewritten: the cooked frames carry only the
    // pixel values, so overlay planes in unused high bits would otherwise be lost.
    result = adjustOverlays(dataset, *image);
    if (result.bad())
        return result;

    const int depth = image->getDepth();
    if (depth < 1 || depth > 16)
        return EC_J2KUnsupportedBitDepth;
    const DiPixel* pixels = image->getInterData();
    if (pixels == nullptr || pixels->getData() == nullptr)
        return EC_IllegalCall;
    const EP_Representation representation = pixels->getRepresentation();
    // Rules out 32-bit samples, so that the default branch of the switch in makeImage can only
    // mean EPR_Sint16.
    if (representation == EPR_Uint32 || representation == EPR_Sint32)
        return EC_J2KUnsupportedBitDepth;

    const bool monochrome = image->isMonochrome() != 0;
    J2kFrameCoder::FrameShape shape;
    shape.columns = static_cast<Uint16>(image->getWidth());
    shape.rows = static_cast<Uint16>(image->getHeight());
    shape.components = monochrome ? 1 : 3;
    shape.precision = static_cast<Uint32>(depth);
    shape.isSigned = info.isSigned;
    shape.photometricInterpretation = info.photometricInterpretation;
    const J2kFrameCoder::Settings settings = codingSettings(codesLosslessly(repParam), repParam, cp);

    const size_t framePixels = size_t(shape.columns) * shape.rows;
    const unsigned long frames = image->getFrameCount();
    // The component count is left out because the pixel count applies to each colour plane, not to
    // the planes together.
    if (pixels->getCount() < framePixels * frames)
        return EC_J2KUncompressedBufferTooSmall;
    const void* data = pixels->getData();
    // Inside the callback, image is the OpenJPEG image and hides the DicomImage of the same name.
    // The outer one owns the memory behind data and must stay alive until compressFrames returns.
    const auto makeImage = [&](size_t frame) {
        J2kInternals::ImagePtr image = J2kFrameCoder::createImage(shape);
        if (!image)
            return image;
        const size_t offset = frame * framePixels;
        switch (representation) {
        case EPR_Uint8:
            fillFromPlanes<Uint8>(*image, data, monochrome, offset, framePixels);
            break;
        case EPR_Sint8:
            fillFromPlanes<Sint8>(*image, data, monochrome, offset, framePixels);
            break;
        case EPR_Uint16:
            fillFromPlanes<Uint16>(*image, data, monochrome, offset, framePixels);
            break;
        default:
            fillFromPlanes<Sint16>(*image, data, monochrome, offset, framePixels);
            break;
        }
        return image;
    };
    size_t totalBytes = 0;
    result = J2kFrameCoder::compressFrames(frames, makeImage, settings, pixSeq, offsetList, totalBytes);
    if (result.bad())
        return result;

    // The coded samples have the depth of the rendered image, which may differ from the stored
    // attributes. A depth of 12 gives 16 bits allocated, 12 stored and high bit 11; a depth of 8
    // gives 8, 8 and 7.
    const Uint16 bitsStored = static_cast<Uint16>(depth);
    result = dataset->putAndInsertUint16(DCM_BitsAllocated, bitsStored < 9 ? 8 : 16);
    if (result.good())
        result = dataset->putAndInsertUint16(DCM_BitsStored, bitsStored);
    if (result.good())
        result = dataset->putAndInsertUint16(DCM_HighBit, bitsStored - 1);
    // Counts the depth, not the allocated bits as rawEncode does. A 512 x 512 frame of depth 12
    // counts as 393216 bytes, so 49152 compressed bytes give 8, where 16 allocated bits would give
    // 10.667.
    if (result.good() && totalBytes > 0)
        compressionRatio =
            double(shape.components) * depth * shape.rows * shape.columns * frames / 8.0 / double(totalBytes);
    return result;
}

OFCondition DJ2KEncoderBase::adjustOverlays(DcmItem* dataset, DicomImage& image)
{
    const unsigned int planes = image.getOverlayCount();
    // Each plane that DicomImage reports is written out, with no test for whether it was embedded.
    // An error stops the loop, and planes already handled stay changed in the dataset.
    for (unsigned int plane = 0; plane < planes; ++plane) {
        const Uint16 group = static_cast<Uint16>(image.getOverlayGroupNumber(plane));
        Uint8* buffer = nullptr;
        unsigned int width = 0;
        unsigned int height = 0;
        unsigned long frames = 0;
        const unsigned long size = image.create6xxx3000OverlayData(buffer, plane, width, height, frames);
        // The buffer is allocated for the caller, so it is owned from here on to be freed on each
        // exit. The element below keeps its own copy.
        std::unique_ptr<Uint8[]> owner(buffer);
        if (group == 0 || size == 0 || buffer == nullptr)
            return EC_IllegalCall;
        auto* element = new DcmPolymorphOBOW(DcmTag(group, 0x3000, EVR_OW));
        // The size is in bytes while the element takes 16-bit words, hence the division by 2.
        OFCondition result = element->putUint16Array(reinterpret_cast<Uint16*>(buffer), size / 2);
        if (result.good())
            result = dataset->insert(element, OFTrue);
        else
            delete element;
        // One bit allocated at bit position 0 describes an overlay held in its own Overlay Data
        // element. Old values would still point into the pixel data.
        if (result.good())
            result = dataset->putAndInsertUint16(DcmTagKey(group, 0x0100), 1);
        if (result.good())
            result = dataset->putAndInsertUint16(DcmTagKey(group, 0x0102), 0);
        if (result.bad())
            return result;
    }
    return EC_Normal;
}

OFCondition DJ2KEncoderBase::updateLossyAttributes(DcmItem* dataset, double compressionRatio)
{
    const OFString ratio = formatRatio(compressionRatio);

    // Earlier text is kept in brackets behind the new one, as in "JPEG 2000 irreversible (lossy),
    // factor 10.667 [old text]".
    OFString description = "JPEG 2000 irreversible (lossy), factor " + ratio;
    OFString oldDescription;
    if (dataset->tagExists(DCM_DerivationDescription)) {
        (void)dataset->findAndGetOFStringArray(DCM_DerivationDescription, oldDescription);
        description += " [" + oldDescription + "]";
    }
    // The attribute's value representation, ST, allows 1024 characters. Keeping 1020 and adding
    // the 4 characters of the ending gives exactly that.
    if (description.length() > 1024) {
        description.erase(1020);
        description += "...]";
    }
    OFCondition result = dataset->putAndInsertString(DCM_DerivationDescription, description.c_str());
    if (result.good())
        result = DcmCodec::insertCodeSequence(dataset, DCM_DerivationCodeSequence, "DCM", "113040",
                                              "Lossy Compression");

    if (result.good())
        result = dataset->putAndInsertString(DCM_LossyImageCompression, "01");
    // Ratios of earlier lossy steps are kept and the new one goes last: "5" becomes "5\10.667".
    OFString ratios;
    if (dataset->findAndGetOFStringArray(DCM_LossyImageCompressionRatio, ratios).good() && !ratios.empty())
        ratios += "\\";
    ratios += ratio;
    if (result.good())
        result = dataset->putAndInsertString(DCM_LossyImageCompressionRatio, ratios.c_str());
    OFString methods;
    if (dataset->findAndGetOFStringArray(DCM_LossyImageCompressionMethod, methods).good() && !methods.empty())
        methods += "\\";
    // The n-th method must belong to the n-th ratio, so missing methods are padded with empty
    // values. With ratios "5\10.667" and no earlier method, one backslash is added and the result
    // is "\ISO_15444_1". This relies on ratios already containing the new value.
    while (countBackslashes(methods) < countBackslashes(ratios))
        methods += "\\";
    methods += "ISO_15444_1";
    if (result.good())
        result = dataset->putAndInsertString(DCM_LossyImageCompressionMethod, methods.c_str());
    return result;
}

// This value alone makes codesLosslessly true for any ratio, so no lossy attributes are written.
E_TransferSyntax DJ2KEncoderLossLessOnly::supportedTransferSyntax() const
{
    return EXS_JPEG2000LosslessOnly;
}

// Here the requested ratio decides between reversible and irreversible coding; both are allowed in
// this transfer syntax.
E_TransferSyntax DJ2KEncoder::supportedTransferSyntax() const
{
    return EXS_JPEG2000;
}
