// Writes a starting corpus for the decoder fuzzer: valid inputs of every kind the decoder takes.
//
//   j2k_fuzz_seeds <directory>
#include "j2kfuzzinput.h"
#include "j2ktestsupport.h"

#include <cstdio>
#include <string>

using namespace J2kTest;

namespace {

// Reports success only if every byte was accepted and closing worked too, since buffered data may
// reach the disk only then. fclose comes first in the condition so that the file is closed after a
// short write as well.
bool write(const std::string& directory, const std::string& name, const std::vector<uint8_t>& input)
{
    const std::string path = directory + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(input.data(), 1, input.size(), file) == input.size();
    return std::fclose(file) == 0 && written;
}

ImageLayout small(ImageLayout layout, Uint16 columns, Uint16 rows)
{
    layout.columns = columns;
    layout.rows = rows;
    return layout;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: j2k_fuzz_seeds <directory>\n");
        return 2;
    }
    const std::string directory = argv[1];
    quietLogs();
    bool ok = true;
    {
        // Registration lasts until the end of this block, so its cleanup runs before the next
        // block registers the codecs with other options.
        CodecRegistration registration;
        const struct
        {
            const char* name;
            ImageLayout layout;
            // Has to agree with the layout beside it, because the parser rebuilds the attributes
            // from these bits alone: 0x06 is 16 bits and signed, 0x09 is colour and planar, 0x22
            // is 16 bits with a computed offset table.
            uint8_t flags;
        } images[] = {
            {"mono8", small(mono8(), 32, 32), 0x00},           {"ct16", small(ct16(), 40, 36), 0x02},
            {"ct16-signed", small(ct16(true), 33, 32), 0x06},  {"rgb8", small(rgb8(0), 32, 32), 0x01},
            {"rgb8-planar", small(rgb8(1), 32, 34), 0x09},     {"rgb16", small(rgb16(), 32, 32), 0x03},
            {"multiframe", small(multiFrame(3), 32, 32), 0x22}};
        for (const auto& image : images) {
            const std::vector<Bytes> items = encodeItems(image.layout);
            // After the first failure ok stays false and the && skips all further writes, so the
            // exit code reflects any failed seed.
            ok = ok && !items.empty() &&
                 write(directory, image.name,
                       J2kFuzz::makeInput(image.flags, uint8_t(image.layout.frames), image.layout.columns,
                                          image.layout.rows, items));
        }
    }
    {
        CodecRegistration::Options options;
        // Small fragments and no offset table make the decoder find frame boundaries without a
        // table. Flags 0x02 leave bit 5 clear, so the parser keeps the encoder's item 0 instead of
        // computing offsets.
        options.fragmentSize = 1;
        options.createOffsetTable = false;
        CodecRegistration registration(options);
        const ImageLayout layout = multiFrame(2);
        const std::vector<Bytes> items = encodeItems(layout);
        ok = ok && !items.empty() &&
             write(directory, "fragmented", J2kFuzz::makeInput(0x02, 2, layout.columns, layout.rows, items));
    }
    // The last two seeds call OpenJPEG directly and need no registered codec. Their item 0 is an
    // empty offset table, and a frame count of 0 leaves Number of Frames out of the dataset.
    const ImageLayout mono = small(ct16(), 32, 32);
    ok = ok && write(directory, "jp2",
                     J2kFuzz::makeInput(0x02, 0, mono.columns, mono.rows,
                                        {{}, encodeWithOpenJpeg(mono, makePixels(mono), true, false)}));
    const ImageLayout colour = small(rgb8(), 32, 32);
    // 0x41 selects colour and YBR_RCT, which matches the reversible component transform switched
    // on in the encoder call.
    ok = ok && write(directory, "ybr-rct",
                     J2kFuzz::makeInput(0x41, 0, colour.columns, colour.rows,
                                        {{}, encodeWithOpenJpeg(colour, makePixels(colour), false, true)}));
    if (!ok)
        std::fprintf(stderr, "could not write every seed to %s\n", directory.c_str());
    return ok ? 0 : 1;
}
