/*
 * Turns raw fuzz bytes into a compressed DICOM dataset and runs the JPEG 2000 decoder over it in
 * two ways. The bytes are first parsed into flags, dimensions and pixel items, and those become a
 * dataset with an encapsulated pixel sequence. Decoding happens once frame by frame into a
 * caller-owned buffer and once for the whole image, each time from a newly built dataset, so the
 * first pass cannot influence the second. The codecs must be registered before either pass, which
 * the decoding entry point does itself. A packing function produces the same byte layout from
 * ready-made items, so seeds and parser have to change together.
 */
#include "j2kfuzzinput.h"

#include "dcmj2k/djdecode.h"

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/oflog/oflog.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace J2kFuzz {

namespace {

// The item count field has five bits, so 31 + 1 = 32 is the largest count an input can ask for.
const size_t MaxItems = 32;
const uint16_t MaxSide = 1024;

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(be16(p)) << 16) | be16(p + 2);
}

struct Input
{
    uint8_t flags = 0;
    int frames = 0;
    uint16_t columns = 1;
    uint16_t rows = 1;
    // Item 0 is the offset table; fragments of compressed data start at item 1.
    std::vector<std::vector<uint8_t>> items;
};

// Fails only when the six header bytes or the table of lengths are cut short. Item lengths that
// run past the end are shortened instead, so most mutated inputs still reach the decoder.
bool parse(const uint8_t* data, size_t size, Input& input)
{
    if (size < 6)
        return false;
    input.flags = data[0];
    input.frames = data[1] & 0x07;
    const size_t itemCount = std::min(MaxItems, size_t(data[1] >> 3) + 1);
    // The modulo keeps the value within 1 to 1024: stored 31 gives 32, stored 1024 gives 1.
    input.columns = uint16_t(be16(data + 2) % MaxSide + 1);
    input.rows = uint16_t(be16(data + 4) % MaxSide + 1);
    size_t position = 6;
    std::vector<size_t> lengths;
    for (size_t i = 0; i + 1 < itemCount; ++i) {
        // position never exceeds size, so this subtraction cannot wrap around; the clipping of
        // lengths below keeps that true.
        if (size - position < 2)
            return false;
        lengths.push_back(be16(data + position));
        position += 2;
    }
    for (size_t i = 0; i < itemCount; ++i) {
        const size_t remaining = size - position;
        // The last item has no stored length and takes what is left, possibly nothing. With 10
        // bytes remaining and a stored length of 300, an earlier item gets 10 and those after it
        // are empty.
        const size_t length = i + 1 < itemCount ? std::min(lengths[i], remaining) : remaining;
        input.items.emplace_back(data + position, data + position + length);
        position += length;
    }
    // Columns and rows from the first codestream's image and tile size marker, clamped like the others.
    if ((input.flags & 0x10) != 0 && input.items.size() > 1 && input.items[1].size() >= 16 &&
        be16(input.items[1].data()) == 0xFF4F && be16(input.items[1].data() + 2) == 0xFF51) {
        // In a codestream the width sits at byte 8 and the height at byte 12, after two markers,
        // the segment length and the capabilities field; hence the 16 bytes required above. Only
        // the upper end is limited: 5000 becomes 1024, while 0 stays 0.
        input.columns = uint16_t(std::min<uint32_t>(be32(input.items[1].data() + 8), MaxSide));
        input.rows = uint16_t(std::min<uint32_t>(be32(input.items[1].data() + 12), MaxSide));
    }
    return true;
}

// The top two flag bits choose the name and bit 0 the colour or grey variant: 0x41 gives 1 with
// colour, so YBR_RCT. The name is independent of what the codestream really holds, so the two may
// contradict each other.
const char* photometricInterpretation(uint8_t flags)
{
    const bool colour = (flags & 0x01) != 0;
    switch (flags >> 6) {
    case 0:
        return colour ? "RGB" : "MONOCHROME2";
    case 1:
        return colour ? "YBR_RCT" : "MONOCHROME1";
    case 2:
        return colour ? "YBR_FULL" : "PALETTE COLOR";
    default:
        return colour ? "YBR_ICT" : "MONOCHROME2";
    }
}

std::unique_ptr<DcmDataset> makeDataset(const Input& input)
{
    auto dataset = std::make_unique<DcmDataset>();
    const bool colour = (input.flags & 0x01) != 0;
    const uint16_t bits = (input.flags & 0x02) != 0 ? 16 : 8;
    dataset->putAndInsertUint16(DCM_Columns, input.columns);
    dataset->putAndInsertUint16(DCM_Rows, input.rows);
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, colour ? 3 : 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, photometricInterpretation(input.flags));
    dataset->putAndInsertUint16(DCM_BitsAllocated, bits);
    dataset->putAndInsertUint16(DCM_BitsStored, bits);
    dataset->putAndInsertUint16(DCM_HighBit, bits - 1);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, (input.flags & 0x04) != 0 ? 1 : 0);
    if (colour)
        dataset->putAndInsertUint16(DCM_PlanarConfiguration, (input.flags & 0x08) != 0 ? 1 : 0);
    if (input.frames > 0)
        dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(input.frames).c_str());

    // Ownership moves upwards: each item goes to the sequence, the sequence to the pixel data
    // element, and that element to the dataset, so nothing is deleted here.
    auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    for (size_t i = 0; i < input.items.size(); ++i) {
        auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        // With this flag the input's own item 0 is ignored and replaced by a computed table.
        if (i == 0 && (input.flags & 0x20) != 0) {
            // Offsets of every item after the table, as an encoder with one fragment per frame writes them.
            std::vector<uint8_t> table;
            uint32_t offset = 0;
            for (size_t j = 1; j < input.items.size(); ++j) {
                for (int b = 0; b < 4; ++b)
                    table.push_back(uint8_t(offset >> (8 * b)));
                // An offset counts from the start of the first fragment and includes each item's 8
                // bytes of tag and length plus padding to an even size. A first fragment of 5
                // bytes puts the second at 6 + 8 = 14. The bytes are stored low end first.
                offset += uint32_t((input.items[j].size() + 1) & ~size_t(1)) + 8;
            }
            item->putUint8Array(table.data(), uint32_t(table.size()));
        } else if (!input.items[i].empty()) {
            item->putUint8Array(input.items[i].data(), uint32_t(input.items[i].size()));
        }
        sequence->insert(item);
    }
    auto* pixelData = new DcmPixelData(DCM_PixelData);
    pixelData->putOriginalRepresentation(EXS_JPEG2000, nullptr, sequence);
    dataset->insert(pixelData, OFTrue);
    return dataset;
}

} // namespace

void registerCodecsOnce()
{
    // The initialiser of a static local runs once even if several threads arrive together, so
    // later calls cost nothing and the thread count is fixed by the first one.
    static const bool registered = [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        // One thread unless J2K_FUZZ_THREADS asks for more, to fuzz frames decoded side by side.
        const char* threads = std::getenv("J2K_FUZZ_THREADS");
        DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_restore, OFFalse,
                                                threads != nullptr ? Uint32(std::atoi(threads)) : 1);
        return true;
    }();
    (void)registered;
}

Outcome decodeInput(const uint8_t* data, size_t size)
{
    registerCodecsOnce();
    Outcome outcome;
    Input input;
    if (!parse(data, size, input))
        return outcome;
    outcome.described = true;

    // Frame by frame, as DicomImage reads them.
    auto frames = makeDataset(input);
    DcmElement* element = nullptr;
    if (frames->findAndGetElement(DCM_PixelData, element).good()) {
        const size_t frameBytes = size_t(input.columns) * input.rows * ((input.flags & 0x01) != 0 ? 3 : 1) *
                                  ((input.flags & 0x02) != 0 ? 2 : 1);
        // Rounded up to an even length, as DICOM values are: 3 x 3 pixels of 8 bits need 9 bytes
        // and get 10. At most 1024 x 1024 x 3 x 2 = 6291456 bytes are needed, which fits the
        // Uint32 passed below.
        std::vector<uint8_t> buffer((frameBytes + 1) & ~size_t(1));
        // Passed by reference and kept across the loop, so each call can continue at the fragment
        // where the previous frame ended.
        Uint32 startFragment = 0;
        // Without a Number of Frames the image still counts as one frame. A failing frame does not
        // end the loop, so later ones are tried from whatever state it left.
        for (Uint32 frame = 0; frame < Uint32(std::max(1, input.frames)); ++frame) {
            OFString colorModel;
            if (static_cast<DcmPixelData*>(element)
                    ->getUncompressedFrame(frames.get(), frame, startFragment, buffer.data(),
                                           Uint32(buffer.size()), colorModel)
                    .good())
                ++outcome.framesDecoded;
        }
    }

    // All frames at once.
    auto whole = makeDataset(input);
    const OFCondition result = whole->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (result.bad())
        outcome.error = result.text();
    else if (whole->findAndGetElement(DCM_PixelData, element).good())
        outcome.decodedBytes = element->getLength();
    return outcome;
}

// The inverse of parse. It needs 1 to 32 items, columns and rows from 1 to 1024, and less than
// 65536 bytes in every item but the last; only the low three bits of frames are kept. Three items
// and two frames give (2 << 3) | 2 = 0x12 as the second byte.
std::vector<uint8_t> makeInput(uint8_t flags, uint8_t frames, uint16_t columns, uint16_t rows,
                               const std::vector<std::vector<uint8_t>>& items)
{
    const uint16_t c = uint16_t(columns - 1), r = uint16_t(rows - 1);
    std::vector<uint8_t> input = {flags,           uint8_t(((items.size() - 1) << 3) | (frames & 0x07)),
                                  uint8_t(c >> 8), uint8_t(c),
                                  uint8_t(r >> 8), uint8_t(r)};
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        input.push_back(uint8_t(items[i].size() >> 8));
        input.push_back(uint8_t(items[i].size()));
    }
    for (const auto& item : items)
        input.insert(input.end(), item.begin(), item.end());
    return input;
}

} // namespace J2kFuzz
