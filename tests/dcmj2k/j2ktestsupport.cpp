/*
 * Builds repeatable test images, wraps them as plain or encapsulated DICOM datasets, and takes the
 * results apart again. A layout drives everything: it determines the generated pixels, the image
 * attributes and the parameters of a direct OpenJPEG encode. Compressed items come either from the
 * registered DICOM encoders, which need a live registration object, or from OpenJPEG without any
 * registration. Helpers copy pixel bytes and fragments out of a dataset, so results outlive it,
 * and report failure as an empty value. A small header parser lets tests check what an encoder
 * wrote without decoding it.
 */
#include "j2ktestsupport.h"

#include "dcmj2k/djdecode.h"
#include "dcmj2k/djencode.h"
#include "dcmj2k/j2kinternals.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcuid.h"

#include "dcmtk/oflog/oflog.h"

#include <cstring>

namespace J2kTest {

// The signed variant fills all 16 bits, the unsigned one 12 of 16, so both full and partly used
// words are covered.
ImageLayout ct16(bool isSigned)
{
    ImageLayout layout;
    layout.isSigned = isSigned;
    layout.bitsStored = isSigned ? 16 : 12;
    layout.seed = isSigned ? 2 : 1;
    return layout;
}

ImageLayout mono8()
{
    ImageLayout layout;
    layout.bitsAllocated = 8;
    layout.bitsStored = 8;
    layout.seed = 3;
    return layout;
}

ImageLayout rgb8(Uint16 planarConfiguration)
{
    ImageLayout layout = mono8();
    layout.samplesPerPixel = 3;
    layout.photometricInterpretation = "RGB";
    layout.planarConfiguration = planarConfiguration;
    layout.seed = 4;
    return layout;
}

ImageLayout rgb16()
{
    ImageLayout layout = rgb8();
    layout.bitsAllocated = 16;
    layout.bitsStored = 16;
    layout.seed = 5;
    return layout;
}

ImageLayout multiFrame(int frames)
{
    ImageLayout layout = ct16();
    layout.frames = frames;
    layout.seed = 6;
    return layout;
}

// Each sample is a gradient plus noise from 0 to 255, reduced to the stored bits. The generator
// relies on unsigned wrap-around and restarts from the seed on each call, so equal layouts give
// identical bytes. The index simply counts up; the planar configuration is not consulted.
Bytes makePixels(const ImageLayout& layout)
{
    const size_t samples =
        size_t(layout.columns) * layout.rows * layout.samplesPerPixel * size_t(layout.frames);
    const size_t bytesPerSample = layout.bitsAllocated / 8;
    Bytes pixels(samples * bytesPerSample);
    Uint32 state = 0x9E3779B9U * layout.seed + 1;
    const Uint32 range = 1U << layout.bitsStored;
    size_t index = 0;
    for (int frame = 0; frame < layout.frames; ++frame) {
        for (Uint16 y = 0; y < layout.rows; ++y) {
            for (Uint16 x = 0; x < layout.columns; ++x) {
                for (Uint16 s = 0; s < layout.samplesPerPixel; ++s, ++index) {
                    state = state * 1664525U + 1013904223U;
                    const Uint32 smooth =
                        (Uint32(x) * 37 + Uint32(y) * 53 + Uint32(frame) * 101 + s * 71) * 64;
                    // With 12 bits stored the gradient at x = 2, y = 0 is 2 * 37 * 64 = 4736,
                    // which wraps to 640 before noise is added.
                    Uint32 value = (smooth + (state >> 24)) % range;
                    // For 12 signed bits, 0x800 becomes 0xF800, which reads as -2048 from a 16-bit
                    // word. When all allocated bits are stored there is nothing to extend.
                    if (layout.isSigned && layout.bitsStored < layout.bitsAllocated && value >= range / 2)
                        value |= ~(range - 1); // sign-extend into the unused high bits
                    if (bytesPerSample == 1) {
                        pixels[index] = static_cast<Uint8>(value);
                    } else {
                        const Uint16 word = static_cast<Uint16>(value);
                        // memcpy writes the word in host byte order without assuming that the byte
                        // buffer is aligned for it.
                        std::memcpy(&pixels[index * 2], &word, 2);
                    }
                }
            }
        }
    }
    return pixels;
}

namespace {

void putImageAttributes(DcmDataset& dataset, const ImageLayout& layout)
{
    char uid[100];
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    dataset.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
    dataset.putAndInsertUint16(DCM_Rows, layout.rows);
    dataset.putAndInsertUint16(DCM_Columns, layout.columns);
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, layout.samplesPerPixel);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, layout.photometricInterpretation.c_str());
    dataset.putAndInsertUint16(DCM_BitsAllocated, layout.bitsAllocated);
    dataset.putAndInsertUint16(DCM_BitsStored, layout.bitsStored);
    // The guard keeps a layout with 0 bits stored from wrapping to 65535, so such invalid images
    // can be built too.
    dataset.putAndInsertUint16(DCM_HighBit, layout.bitsStored > 0 ? layout.bitsStored - 1 : 0);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, layout.isSigned ? 1 : 0);
    if (layout.samplesPerPixel > 1)
        dataset.putAndInsertUint16(DCM_PlanarConfiguration, layout.planarConfiguration);
    if (layout.frames > 1)
        dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(layout.frames).c_str());
}

} // namespace

std::unique_ptr<DcmDataset> makeDataset(const ImageLayout& layout, const Bytes& pixels)
{
    auto dataset = std::make_unique<DcmDataset>();
    putImageAttributes(*dataset, layout);
    // Samples of more than 8 bits go in as 16-bit words, so the count passed is half the number of
    // bytes.
    if (layout.bitsAllocated <= 8)
        dataset->putAndInsertUint8Array(DCM_PixelData, pixels.data(),
                                        static_cast<unsigned long>(pixels.size()));
    else
        dataset->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()),
                                         static_cast<unsigned long>(pixels.size() / 2));
    return dataset;
}

std::unique_ptr<DcmDataset> makeDataset(const ImageLayout& layout)
{
    return makeDataset(layout, makePixels(layout));
}

// The items are stored exactly as given and are not checked against the layout, which allows
// broken or contradictory images. The dataset ends up owning the sequence and its items.
std::unique_ptr<DcmDataset> makeEncapsulated(const ImageLayout& layout, const std::vector<Bytes>& items,
                                             E_TransferSyntax xfer)
{
    auto dataset = std::make_unique<DcmDataset>();
    putImageAttributes(*dataset, layout);
    auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    for (const Bytes& data : items) {
        auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        // An empty entry still becomes an item of length zero; leaving it out would turn the first
        // fragment into the offset table.
        if (!data.empty())
            item->putUint8Array(data.data(), static_cast<Uint32>(data.size()));
        sequence->insert(item);
    }
    auto* pixelData = new DcmPixelData(DCM_PixelData);
    pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
    dataset->insert(pixelData, OFTrue);
    // Must follow the insert, because the dataset takes its original transfer syntax from the
    // pixel data it contains.
    dataset->updateOriginalXfer();
    return dataset;
}

// Returns a copy, since the pointer obtained here belongs to the element and dies with the
// dataset.
Bytes pixelBytes(DcmDataset& dataset)
{
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        return {};
    Uint8* data = nullptr;
    if (element->getUint8Array(data).bad() || data == nullptr)
        return {};
    return Bytes(data, data + element->getLength());
}

std::vector<Bytes> items(DcmDataset& dataset, E_TransferSyntax xfer)
{
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        return {};
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData->getCurrentRepresentationKey(current, parameter);
    // A representation is looked up by transfer syntax and parameter together. The current
    // parameter is of use only if it belongs to the requested syntax; otherwise null asks for one
    // without a particular parameter.
    if (current != xfer)
        parameter = nullptr;
    DcmPixelSequence* sequence = nullptr;
    if (pixelData->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() || sequence == nullptr)
        return {};
    std::vector<Bytes> result;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmPixelItem* item = nullptr;
        sequence->getItem(item, i);
        Uint8* data = nullptr;
        // Empty or unreadable items keep their place as empty entries, so index 0 remains the
        // offset table and index 1 the first fragment.
        if (item->getLength() == 0 || item->getUint8Array(data).bad() || data == nullptr)
            result.emplace_back();
        else
            result.emplace_back(data, data + item->getLength());
    }
    return result;
}

// Needs a live CodecRegistration; without a matching encoder the conversion fails and the result
// is empty.
std::vector<Bytes> encodeItems(const ImageLayout& layout, E_TransferSyntax xfer)
{
    auto dataset = makeDataset(layout);
    if (dataset->chooseRepresentation(xfer, nullptr).bad())
        return {};
    return items(*dataset, xfer);
}

// Drops one trailing zero only when it directly follows the end-of-codestream marker, as in FF D9
// 00. Anything else is returned unchanged, so a zero belonging to truncated data is not lost.
Bytes stripPadding(Bytes codestream)
{
    if (codestream.size() >= 3 && codestream[codestream.size() - 3] == 0xFF &&
        codestream[codestream.size() - 2] == 0xD9 && codestream.back() == 0)
        codestream.pop_back();
    return codestream;
}

// Multiple values come back as one string joined by backslashes, such as ORIGINAL\PRIMARY.
std::string stringOf(DcmItem& item, const DcmTagKey& tag)
{
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad())
        return {};
    return value.c_str();
}

CodecRegistration::CodecRegistration() : CodecRegistration(Options()) {}

// Registration is global to the process, not tied to this object. Two objects must not overlap,
// because the destructor of either one removes the codecs for both.
CodecRegistration::CodecRegistration(const Options& options)
{
    DJ2KDecoderRegistration::registerCodecs(options.uidCreation, options.planarConfiguration,
                                            options.ignoreOffsetTable, options.threadCount);
    DJ2KEncoderRegistration::registerCodecs(options.preferCooked, options.fragmentSize,
                                            options.createOffsetTable, options.uidCreation,
                                            options.convertToSC, options.threadCount);
}

CodecRegistration::~CodecRegistration()
{
    DJ2KEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::cleanup();
}

// Reads the first frame only; pixels must hold at least columns x rows x samples values of the
// allocated size. Returns empty if any encoding step fails.
Bytes encodeWithOpenJpeg(const ImageLayout& layout, const Bytes& pixels, bool jp2,
                         bool multipleComponentTransform, int tileSize)
{
    using namespace J2kInternals;
    std::vector<opj_image_cmptparm_t> parameters(layout.samplesPerPixel);
    for (opj_image_cmptparm_t& component : parameters) {
        component = opj_image_cmptparm_t();
        component.dx = component.dy = 1;
        component.w = layout.columns;
        component.h = layout.rows;
        component.prec = layout.bitsStored;
        component.sgnd = layout.isSigned ? 1 : 0;
    }
    ImagePtr image(opj_image_create(layout.samplesPerPixel, parameters.data(),
                                    layout.samplesPerPixel == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
    // The extent on the reference grid has to be set separately from the component sizes; with the
    // origin left at 0 it equals the image size.
    image->x1 = layout.columns;
    image->y1 = layout.rows;
    const size_t pixelCount = size_t(layout.columns) * layout.rows;
    for (Uint16 c = 0; c < layout.samplesPerPixel; ++c) {
        for (size_t i = 0; i < pixelCount; ++i) {
            // OpenJPEG wants one array per component. For 4 RGB pixels, the green value of pixel 2
            // is sample 1 * 4 + 2 = 6 when planar and 2 * 3 + 1 = 7 when interleaved.
            const size_t sample =
                layout.planarConfiguration == 1 ? c * pixelCount + i : i * layout.samplesPerPixel + c;
            Sint32 value = 0;
            if (layout.bitsAllocated == 8) {
                // Going through the signed type of the same width carries the sign into 32 bits:
                // byte 0xFF becomes -1 when signed and 255 otherwise.
                value = layout.isSigned ? Sint32(Sint8(pixels[sample])) : Sint32(pixels[sample]);
            } else {
                Uint16 word = 0;
                std::memcpy(&word, &pixels[sample * 2], 2);
                value = layout.isSigned ? Sint32(Sint16(word)) : Sint32(word);
            }
            image->comps[c].data[i] = value;
        }
    }

    opj_cparameters_t coding;
    opj_set_default_encoder_parameters(&coding);
    // A single quality layer with rate 0 means no truncation, which together with the default
    // reversible wavelet makes the result lossless.
    coding.tcp_numlayers = 1;
    coding.tcp_rates[0] = 0;
    coding.cp_disto_alloc = 1;
    coding.tcp_mct = multipleComponentTransform ? 1 : 0;
    if (tileSize > 0) {
        coding.tile_size_on = OPJ_TRUE;
        coding.cp_tdx = coding.cp_tdy = tileSize;
        // Three resolutions are two decomposition levels, fewer than the default, which suits
        // small tiles.
        coding.numresolution = 3;
    }
    CodecPtr codec(opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    installCallbacks(codec.get());
    // Declared before the stream that writes into it, so it is destroyed after the stream.
    J2kMemoryBuffer buffer;
    StreamPtr stream(createMemoryStream(&buffer, false, true));
    // OpenJPEG requires this order, and the || chain stops at the first step that fails.
    if (!opj_setup_encoder(codec.get(), &coding, image.get()) ||
        !opj_start_compress(codec.get(), image.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
        return {};
    return Bytes(buffer.data, buffer.data + buffer.size);
}

void quietLogs()
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
}

namespace {

Uint16 be16(const Bytes& data, size_t at)
{
    return static_cast<Uint16>((data[at] << 8) | data[at + 1]);
}

Uint32 be32(const Bytes& data, size_t at)
{
    return (Uint32(be16(data, at)) << 16) | be16(data, at + 2);
}

} // namespace

// Accepts raw codestreams only; a JP2 file starts with boxes and is refused. When it returns false
// after the first check, the size and precision fields are already filled in, so callers must go
// by the return value.
bool readCodestreamHeader(const Bytes& codestream, CodestreamHeader& header)
{
    if (codestream.size() < 50 || be16(codestream, 0) != 0xFF4F || be16(codestream, 2) != 0xFF51)
        return false;
    header.width = be32(codestream, 8);
    header.height = be32(codestream, 12);
    header.components = be16(codestream, 40);
    // The low seven bits hold the precision minus one and the top bit the sign: 0x8F means 16 bits
    // signed, 0x0B means 12 bits unsigned.
    header.precision = static_cast<Uint8>((codestream[42] & 0x7F) + 1);
    header.isSigned = (codestream[42] & 0x80) != 0;
    // Main header markers follow the image and tile size marker until the coding style marker.
    size_t position = 4 + be16(codestream, 4);
    while (position + 4 <= codestream.size()) {
        const Uint16 marker = be16(codestream, position);
        const Uint16 length = be16(codestream, position + 2);
        // Reading up to offset 13 covers the component transform, the level count and the wavelet
        // type, where 0 is the irreversible 9-7 filter and 1 the reversible 5-3.
        if (marker == 0xFF52 && position + 13 < codestream.size()) {
            header.multipleComponentTransform = codestream[position + 8] != 0;
            header.decompositionLevels = codestream[position + 9];
            header.irreversible = codestream[position + 13] == 0;
            return true;
        }
        // The first tile part ends the main header, so a coding style marker can no longer follow
        // there.
        if (marker == 0xFF90)
            return false;
        // Moves on by at least two bytes even for a length of 0, so damaged data cannot make the
        // loop run forever.
        position += 2 + length;
    }
    return false;
}

} // namespace J2kTest
