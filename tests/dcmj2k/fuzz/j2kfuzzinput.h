// One fuzz input run through the JPEG 2000 decoder: a small header that describes the dataset, followed by
// the data of the pixel items.
//
// Layout of an input:
//   byte 0     flags: bit 0 three samples per pixel, bit 1 16 bits allocated (else 8), bit 2 signed,
//              bit 3 planar configuration 1, bit 4 columns and rows from the first item's image and tile size
//              marker, bit 5 an offset table made from the item sizes, bits 6-7 photometric interpretation
//   byte 1     bits 0-2 Number of Frames (0: attribute absent), bits 3-7 number of items - 1
//   bytes 2-5  columns and rows, big endian, each taken modulo 1024 plus 1 (unless bit 4)
//   then       for every item but the last, its length (16 bits, big endian); the last takes the rest
//   then       the items' data, one after the other
#ifndef ORVANE_TESTS_J2KFUZZINPUT_H
#define ORVANE_TESTS_J2KFUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace J2kFuzz {

/// Registers the codecs once for all inputs of the process.
void registerCodecsOnce();

/// What the decoder made of one input.
struct Outcome
{
    /// false when the input is too short to describe a dataset; nothing was decoded then
    bool described = false;
    /// frames that decoded one by one, as DicomImage reads them
    int framesDecoded = 0;
    /// the text of the condition of decoding all frames at once; empty when that succeeded
    std::string error;
    /// the length of the uncompressed pixel data after decoding all frames at once
    size_t decodedBytes = 0;
};

/// Decodes the dataset that `data` describes, frame by frame and as a whole. Whatever the data, the decoder
/// must return a condition, never crash.
Outcome decodeInput(const uint8_t* data, size_t size);

/// An input of `columns` x `rows` holding `items` (the first is the offset table) with the given flags and
/// Number of Frames.
std::vector<uint8_t> makeInput(uint8_t flags, uint8_t frames, uint16_t columns, uint16_t rows,
                               const std::vector<std::vector<uint8_t>>& items);

} // namespace J2kFuzz

#endif
