/*
 * Decodes one frame of JPEG 2000 data into a caller's pixel buffer, with structural checks of its
 * own before OpenJPEG works on the data. decodeCodestream() drives the rest: it repairs the end of
 * the data, computes the output size, compares the codestream's header with the dataset's
 * attributes, decodes, checks the resulting components and copies them out. The order matters,
 * since the header check stops a mismatched image size before OpenJPEG and the component check
 * keeps the copy within both buffers. The big-endian readers do no bounds checks, so their callers
 * test the length first.
 */
#include "dcmj2k/j2kcodestream.h"

#include "dcmj2k/dj2kutil.h"
#include "dcmj2k/j2kinternals.h"
#include "dcmtk/dcmdata/dcerror.h"

#include <algorithm>
#include <cstring>

namespace J2kCodestream {

namespace {

const Uint8 MarkerPrefix = 0xFF;
const Uint8 EndOfCodestream = 0xD9;
const Uint8 StartOfTilePart = 0x90;
const Uint16 StartOfTilePartLength = 10;
const Uint16 StartOfTilePartMarker = 0xFF90;
const Uint16 EndOfCodestreamMarker = 0xFFD9;
// Tile indices are 16 bits.
const Uint64 MaxTiles = 65535;
// The marker, its length, the tile index, Psot, and the tile-part index and count.
const size_t StartOfTilePartSegmentSize = 12;
const size_t MinimumTailAfterStartOfTilePart = 16;

Uint16 bigEndian16(const Uint8* p)
{
    return static_cast<Uint16>((p[0] << 8) | p[1]);
}

Uint32 bigEndian32(const Uint8* p)
{
    return (static_cast<Uint32>(p[0]) << 24) | (static_cast<Uint32>(p[1]) << 16) |
           (static_cast<Uint32>(p[2]) << 8) | p[3];
}

Uint64 bigEndian64(const Uint8* p)
{
    return (static_cast<Uint64>(bigEndian32(p)) << 32) | bigEndian32(p + 4);
}

// Offset of the codestream inside a JP2 file: the contents of the first contiguous codestream box.
bool findCodestreamBox(const std::vector<Uint8>& data, size_t& offset)
{
    const Uint32 codestreamBox = 0x6A703263; // "jp2c"
    size_t position = 0;
    // position never exceeds data.size(), so the subtraction cannot wrap; 8 bytes are the length
    // and type of a box.
    while (data.size() - position >= 8) {
        const Uint32 length = bigEndian32(&data[position]);
        const Uint32 type = bigEndian32(&data[position + 4]);
        size_t header = 8;
        Uint64 boxLength = length;
        // A length of 1 means that the real length follows as 64 bits, which makes the box header
        // 16 bytes long; a length of 0 means that the box runs to the end of the data.
        if (length == 1) {
            if (data.size() - position < 16)
                return false;
            boxLength = bigEndian64(&data[position + 8]);
            header = 16;
        } else if (length == 0) {
            boxLength = data.size() - position;
        }
        if (type == codestreamBox) {
            offset = position + header;
            return true;
        }
        // A box shorter than its own header would stall or misalign the walk, and one longer than
        // the remaining data would push position past the end.
        if (boxLength < header || boxLength > data.size() - position)
            return false;
        position += static_cast<size_t>(boxLength);
    }
    return false;
}

// True when the tile-parts of the codestream at `start` can be followed from the first to the end and
// some tile has none: OpenJPEG would leave that tile empty without a word, as it does for a codestream cut
// after a tile-part and given an end of codestream marker. Whatever cannot be followed is left to OpenJPEG.
bool tileMissing(const std::vector<Uint8>& data, size_t start)
{
    // Offsets count from the SOC marker and rely on the 42 bytes that checkCodestreamHeader() has
    // already tested.
    const Uint8* siz = &data[start];
    const Uint32 tileWidth = bigEndian32(siz + 24), tileHeight = bigEndian32(siz + 28);
    const Uint32 tileOffsetX = bigEndian32(siz + 32), tileOffsetY = bigEndian32(siz + 36);
    const Uint32 width = bigEndian32(siz + 8), height = bigEndian32(siz + 12);
    if (tileWidth == 0 || tileHeight == 0 || tileOffsetX >= width || tileOffsetY >= height)
        return false;
    // Both divisions round up: a 512 x 300 image in 200 x 200 tiles without offset has (512 + 199)
    // / 200 = 3 columns and (300 + 199) / 200 = 2 rows, thus 6 tiles.
    const Uint64 tiles = Uint64((width - tileOffsetX + tileWidth - 1) / tileWidth) *
                         ((height - tileOffsetY + tileHeight - 1) / tileHeight);
    if (tiles > MaxTiles)
        return false;

    // Past the main header's marker segments to the first tile-part.
    size_t position = start + 2;
    while (data.size() - position >= 4 && bigEndian16(&data[position]) != StartOfTilePartMarker) {
        if (data[position] != MarkerPrefix)
            return false;
        // A segment's length counts its own two bytes but not the marker, hence the extra 2: with
        // a length of 41 the next marker is 43 bytes on.
        position += 2 + bigEndian16(&data[position + 2]);
        if (position > data.size())
            return false;
    }
    std::vector<bool> seen(static_cast<size_t>(tiles), false);
    while (position < data.size()) {
        const size_t remaining = data.size() - position;
        if (remaining >= 2 && bigEndian16(&data[position]) == EndOfCodestreamMarker)
            break;
        if (remaining < StartOfTilePartSegmentSize || bigEndian16(&data[position]) != StartOfTilePartMarker ||
            bigEndian16(&data[position + 2]) != StartOfTilePartLength)
            return false;
        const Uint16 tile = bigEndian16(&data[position + 4]);
        const Uint32 length = bigEndian32(&data[position + 6]);
        // An index beyond the tile count is ignored; a tile with several tile-parts just sets its
        // flag again.
        if (tile < seen.size())
            seen[tile] = true;
        if (length == 0) // the last tile-part, up to the end of codestream
            break;
        // The minimum of 12 bytes guarantees progress, and the upper bound keeps position within
        // the data.
        if (length < StartOfTilePartSegmentSize || length > remaining)
            return false;
        position += length;
    }
    return std::find(seen.begin(), seen.end(), false) != seen.end();
}

// Every component must cover the frame exactly and fit the sample size of the output.
bool componentsFit(const opj_image_t& image, const J2kImageInfo& info, Uint16 bytes)
{
    if (image.numcomps != info.samplesPerPixel || image.comps == nullptr)
        return false;
    for (OPJ_UINT32 c = 0; c < image.numcomps; ++c) {
        const opj_image_comp_t& comp = image.comps[c];
        // The copy reads columns x rows samples per component and writes a buffer sized from
        // `info`, so a component of another size could overrun one of them.
        if (comp.data == nullptr || comp.w != info.columns || comp.h != info.rows || comp.dx != 1 ||
            comp.dy != 1 || comp.prec == 0 || comp.prec > 8U * bytes)
            return false;
    }
    return true;
}

// Writes the low bits of each sample as one `Sample` in the host's byte order, `stride` samples apart.
template <typename Sample>
void copyComponent(const OPJ_INT32* source, Uint8* target, size_t count, size_t stride)
{
    for (size_t i = 0; i < count; ++i) {
        // Narrowing keeps the two's complement pattern, so a signed -2 becomes 0xFFFE in 16 bits
        // and 0xFE in 8.
        const Sample value = static_cast<Sample>(source[i]);
        std::memcpy(target + i * stride * sizeof(Sample), &value, sizeof(Sample));
    }
}

template <typename Sample> void copyOut(const opj_image_t& image, Uint8* output, const J2kImageInfo& info)
{
    const size_t pixels = static_cast<size_t>(info.columns) * info.rows;
    const OPJ_UINT32 components = image.numcomps;
    // Interleaved output starts component c at sample c and steps by the component count: with
    // three 16-bit components, component 1 of pixel 2 lands at byte 2 + 2 * 3 * 2 = 14. Planar
    // output starts it after c whole planes instead. A single component ignores the planar
    // configuration.
    for (OPJ_UINT32 c = 0; c < components; ++c) {
        const OPJ_INT32* source = image.comps[c].data;
        if (components == 1)
            copyComponent<Sample>(source, output, pixels, 1);
        else if (info.planarConfiguration == 0)
            copyComponent<Sample>(source, output + c * sizeof(Sample), pixels, components);
        else
            copyComponent<Sample>(source, output + c * pixels * sizeof(Sample), pixels, 1);
    }
}

} // namespace

Uint16 bytesPerSample(const J2kImageInfo& info)
{
    return (info.bitsAllocated > 8 || info.bitsStored > 8) ? 2 : 1;
}

OFCondition frameSize(const J2kImageInfo& info, size_t& bytes)
{
    // Widened to 64 bits before multiplying, so three 16-bit factors cannot overflow. A 16384 x
    // 16384 image with one sample per pixel has exactly 2^28 samples and passes; with three it is
    // refused.
    const Uint64 samples = Uint64(info.columns) * info.rows * info.samplesPerPixel;
    if (samples == 0 || samples > MaxFrameSamples)
        return EC_J2KCodecUnsupportedImageType;
    bytes = static_cast<size_t>(samples * bytesPerSample(info));
    return EC_Normal;
}

OFCondition appendJpeg2000EndOfCodeStream(std::vector<Uint8>& data)
{
    if (data.empty())
        return EC_InvalidStream;
    data.push_back(MarkerPrefix);
    data.push_back(EndOfCodestream);
    DCMJ2K_INFO("Appended EOC marker to data stream.");
    return EC_Normal;
}

OFCondition checkEncodedData(std::vector<Uint8>& data)
{
    const size_t length = data.size();
    if (length >= 2 && data[length - 2] == MarkerPrefix && data[length - 1] == EndOfCodestream)
        return EC_Normal;
    if (length >= 3 && data[length - 3] == MarkerPrefix && data[length - 2] == EndOfCodestream) {
        data.pop_back();
        return EC_Normal;
    }

    DCMJ2K_WARN("Data stream is missing mandatory EOC marker. Try to append marker to satisfy decoder.");
    // Only a trailing zero is ambiguous; after any other last byte the marker is appended without
    // consulting the tile-parts.
    if (length > 0 && data[length - 1] == 0) {
        // Find the last tile-part, whose length tells whether the trailing zero belongs to it.
        size_t marker = 0;
        bool found = false;
        // Searches backwards for the last match. The test of length comes first and stops the loop
        // for a single byte, where length - 2 has wrapped.
        for (size_t i = length - 2; length >= 4 && i >= 2; --i) {
            if (data[i] == MarkerPrefix && data[i + 1] == StartOfTilePart) {
                marker = i;
                found = true;
                break;
            }
        }
        if (!found || length < MinimumTailAfterStartOfTilePart ||
            length - marker <= MinimumTailAfterStartOfTilePart ||
            bigEndian16(&data[marker + 2]) != StartOfTilePartLength) {
            DCMJ2K_ERROR("EOC missing and SOT not found.");
            return EC_InvalidStream;
        }
        static_assert(StartOfTilePartSegmentSize <= MinimumTailAfterStartOfTilePart,
                      "Psot lies inside the data");
        // With the marker at 100 and Psot 900 the tile-part ends at 1000: in 1000 bytes of data
        // the zero is part of it and stays, in 1001 bytes it is padding and goes, and any other
        // length is an error.
        const Uint64 tilePartEnd = static_cast<Uint64>(marker) + bigEndian32(&data[marker + 6]);
        if (tilePartEnd == length) {
            DCMJ2K_INFO("Detected codec padding - ignore.");
        } else if (tilePartEnd == length - 1) {
            DCMJ2K_INFO("Detected DICOM value padding - remove.");
            data.pop_back();
        } else {
            DCMJ2K_ERROR("Failed to correct missing EOC marker.");
            return EC_InvalidStream;
        }
    }
    return appendJpeg2000EndOfCodeStream(data);
}

OFCondition checkCodestreamHeader(const std::vector<Uint8>& data, const J2kImageInfo& info)
{
    J2kMemoryBuffer view;
    view.data = const_cast<Uint8*>(data.data());
    view.size = data.size();
    size_t start = 0;
    switch (J2kInternals::detectFormat(view)) {
    case J2kInternals::J2kFormat::codestream:
        break;
    case J2kInternals::J2kFormat::jp2:
        if (!findCodestreamBox(data, start))
            return EC_CorruptedData;
        break;
    case J2kInternals::J2kFormat::unknown:
        return EC_J2KInvalidCompressedData;
    }
    // SOC, SIZ, Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz, Csiz
    const size_t sizSize = 42;
    // The size is tested first so that the subtraction cannot wrap when the data are shorter than
    // 42 bytes.
    if (data.size() < sizSize || start > data.size() - sizSize)
        return EC_CorruptedData;
    const Uint8* siz = &data[start];
    if (bigEndian16(siz) != 0xFF4F || bigEndian16(siz + 2) != 0xFF51)
        return EC_CorruptedData;
    // The image offsets must be 0, because only then are Xsiz and Ysiz the width and height
    // themselves.
    if (bigEndian32(siz + 8) != info.columns || bigEndian32(siz + 12) != info.rows ||
        bigEndian32(siz + 16) != 0 || bigEndian32(siz + 20) != 0 ||
        bigEndian16(siz + 40) != info.samplesPerPixel)
        return EC_J2KImageDataMismatch;
    if (tileMissing(data, start))
        return EC_CorruptedData;
    return EC_Normal;
}

OFCondition decodeCodestream(std::vector<Uint8> data, Uint8* output, size_t outputSize,
                             const J2kImageInfo& info, unsigned codecThreads)
{
    using namespace J2kInternals;

    // Must precede the setup of `buffer` below: appending the marker may reallocate the vector and
    // leave an earlier pointer dangling.
    OFCondition result = checkEncodedData(data);
    if (result.bad())
        return result;

    const Uint16 bytes = bytesPerSample(info);
    size_t needed = 0;
    result = frameSize(info, needed);
    if (result.bad())
        return result;
    if (output == nullptr || outputSize < needed)
        return EC_J2KUncompressedBufferTooSmall;

    J2kMemoryBuffer buffer;
    buffer.data = data.data();
    buffer.size = data.size();
    const J2kFormat format = detectFormat(buffer);
    if (format == J2kFormat::unknown)
        return EC_J2KInvalidCompressedData;
    result = checkCodestreamHeader(data, info);
    if (result.bad())
        return result;

    // `buffer` is declared before the stream that is given its address, so it outlives the stream
    // on every return.
    StreamPtr stream(createMemoryStream(&buffer, true, false));
    CodecPtr codec(opj_create_decompress(format == J2kFormat::jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!stream || !codec)
        return EC_MemoryExhausted;
    installCallbacks(codec.get());

    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        return EC_CorruptedData;
#if OPJ_VERSION_MAJOR > 2 || (OPJ_VERSION_MAJOR == 2 && OPJ_VERSION_MINOR >= 5)
    // A truncated codestream is an error, not an image with missing detail.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
#endif
    applyThreadCount(codec.get(), codecThreads);

    opj_image_t* rawImage = nullptr;
    const bool headerRead = opj_read_header(stream.get(), codec.get(), &rawImage);
    // Owned at once, so the image is released even when reading the header failed.
    ImagePtr image(rawImage);
    if (!headerRead || !image)
        return EC_CorruptedData;
    // Repeats the size check on what OpenJPEG itself read, before opj_decode() runs.
    if (image->x0 != 0 || image->y0 != 0 || image->x1 != info.columns || image->y1 != info.rows ||
        image->numcomps != info.samplesPerPixel)
        return EC_J2KImageDataMismatch;

    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
        return EC_CorruptedData;
    // A JP2 file may change the components while decoding (palette, channel definitions).
    if (!componentsFit(*image, info, bytes))
        return EC_J2KImageDataMismatch;

    if (bytes == 2)
        copyOut<Uint16>(*image, output, info);
    else
        copyOut<Uint8>(*image, output, info);
    return EC_Normal;
}

} // namespace J2kCodestream
