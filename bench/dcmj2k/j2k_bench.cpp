// Speed of the JPEG 2000 codec through DCMTK against OpenJPEG called directly with the same parameters (the
// reference), single-threaded and with every hardware thread, on the same frames in one run.
//
//   j2k_bench [file.dcm]
//
// For each image: MB/s of uncompressed pixel data for encoding and decoding, the codec's speed as a share
// of direct OpenJPEG's, the multi-threaded speed-up, and whether codestreams and pixels are identical. Each
// way runs once to warm up, then three times, the ways taking turns; the medians are compared. The reference
// must have made codestreams and pixels, identical to the codec's and the original's, for a figure to count.
#include "dcmj2k/djdecode.h"
#include "dcmj2k/djencode.h"

#include "BenchGoals.h"

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcuid.h"

#include <openjpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<Uint8>;
using Clock = std::chrono::steady_clock;

// ---- Test images -----------------------------------------------------------------------------------

struct Image
{
    std::string name;
    // Never null: a file that could not be read gets an empty data set here, which benchmark
    // reports as not measured.
    std::unique_ptr<DcmDataset> dataset;
};

// Makes an uncompressed test image from a fixed noise seed and plain formulas, so that each call
// with the same arguments gives the same pixels and only the UID differs.
std::unique_ptr<DcmDataset> makeImage(Uint16 columns, Uint16 rows, Uint16 samples, Uint16 bitsStored,
                                      int frames)
{
    // More than 8 stored bits need a 16-bit cell: 12 stored gives 16 allocated, 8 stored gives 8.
    const Uint16 bitsAllocated = bitsStored > 8 ? 16 : 8;
    auto dataset = std::make_unique<DcmDataset>();
    char uid[100];
    dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    dataset->putAndInsertUint16(DCM_Rows, rows);
    dataset->putAndInsertUint16(DCM_Columns, columns);
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, samples);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2");
    dataset->putAndInsertUint16(DCM_BitsAllocated, bitsAllocated);
    dataset->putAndInsertUint16(DCM_BitsStored, bitsStored);
    dataset->putAndInsertUint16(DCM_HighBit, bitsStored - 1);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // Planar configuration 0 means RGBRGB..., which is the order the loops below fill, with the
    // sample index innermost.
    if (samples == 3)
        dataset->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    if (frames > 1)
        dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());

    // A body-like disc with smooth structure and noise, as CT and photographs have.
    const size_t count = size_t(columns) * rows * samples * size_t(frames);
    std::vector<Uint16> values(count);
    // The seed is fixed so that the noise, and with it the work of the coder, is the same from one
    // start of the program to the next.
    Uint32 state = 12345;
    size_t i = 0;
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < columns; ++x) {
                // Offsets from the centre as fractions of the width and height, from -0.5 to just
                // under 0.5. The limit of 0.2 on the sum of squares is a radius of about 0.447, so
                // the disc stays just clear of the image's edges.
                const double dx = (x - columns / 2.0) / columns, dy = (y - rows / 2.0) / rows;
                const bool inside = dx * dx + dy * dy < 0.2;
                for (int s = 0; s < samples; ++s, ++i) {
                    // A linear congruential generator that relies on unsigned wrap-around at 32
                    // bits. The noise takes bits 16 to 23, because the lowest bits of such a
                    // generator repeat after few steps.
                    state = state * 1664525U + 1013904223U;
                    const double level =
                        inside ? 0.5 + 0.2 * std::sin(x * 0.05 + s + f * 0.3) * std::cos(y * 0.04) : 0.02;
                    const double noise = ((state >> 16) & 0xFF) / 255.0 * 0.04;
                    // Scales 0..1 to the stored range. With 12 bits the factor is 4095: background
                    // without noise is 0.02 * 4095, cut to 81, and the brightest disc pixel stays
                    // near 0.74 * 4095, about 3030. The bound of 1.0 keeps a changed formula from
                    // overflowing the stored bits.
                    values[i] = Uint16(std::min(1.0, level + noise) * ((1 << bitsStored) - 1));
                }
            }
        }
    }
    // With 8 bits allocated the values are at most 255, so narrowing them to bytes loses nothing.
    if (bitsAllocated == 8) {
        Bytes bytes(values.begin(), values.end());
        dataset->putAndInsertUint8Array(DCM_PixelData, bytes.data(),
                                        static_cast<unsigned long>(bytes.size()));
    } else {
        dataset->putAndInsertUint16Array(DCM_PixelData, values.data(),
                                         static_cast<unsigned long>(values.size()));
    }
    return dataset;
}

// What both ways need to know of an image's layout. An attribute missing from the data set keeps
// its zero, which makes totalBytes() zero and lets benchmark turn the image away.
struct Attributes
{
    Uint16 columns = 0, rows = 0, samples = 0, bitsAllocated = 0, bitsStored = 0, planar = 0, signedness = 0;
    int frames = 1;
    // The size without padding: 256 x 256 pixels of one 16-bit sample are 131,072 bytes. Widening
    // to size_t first keeps the product from overflowing an int.
    size_t frameBytes() const { return size_t(columns) * rows * samples * (bitsAllocated / 8); }
    size_t totalBytes() const { return frameBytes() * size_t(frames); }
};

Attributes attributesOf(DcmDataset& dataset)
{
    Attributes a;
    dataset.findAndGetUint16(DCM_Columns, a.columns);
    dataset.findAndGetUint16(DCM_Rows, a.rows);
    dataset.findAndGetUint16(DCM_SamplesPerPixel, a.samples);
    dataset.findAndGetUint16(DCM_BitsAllocated, a.bitsAllocated);
    dataset.findAndGetUint16(DCM_BitsStored, a.bitsStored);
    dataset.findAndGetUint16(DCM_PlanarConfiguration, a.planar);
    dataset.findAndGetUint16(DCM_PixelRepresentation, a.signedness);
    // Read into a local first, so that a missing, unreadable or non-positive number of frames
    // leaves a.frames at 1.
    Sint32 frames = 1;
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1)
        a.frames = frames;
    return a;
}

// Copies the pixel data out, so the result outlives the data set, which the measuring loops
// replace on each run. Empty when there is none to read; it may be longer than the frames need,
// because DICOM pads values to an even length.
Bytes pixelBytes(DcmDataset& dataset)
{
    DcmElement* element = nullptr;
    Uint8* data = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(data).bad() ||
        !data)
        return {};
    return Bytes(data, data + element->getLength());
}

// The codestreams of the current (encapsulated) representation, one per frame, without padding.
std::vector<Bytes> codestreams(DcmDataset& dataset)
{
    DcmElement* element = nullptr;
    dataset.findAndGetElement(DCM_PixelData, element);
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData->getCurrentRepresentationKey(xfer, parameter);
    DcmPixelSequence* sequence = nullptr;
    std::vector<Bytes> result;
    if (pixelData->getEncapsulatedRepresentation(xfer, parameter, sequence).bad())
        return result;
    // Starts at 1 because item 0 of an encapsulated pixel sequence is the offset table, not image
    // data. Each further item is taken as one whole frame.
    for (unsigned long i = 1; i < sequence->card(); ++i) {
        DcmPixelItem* item = nullptr;
        Uint8* data = nullptr;
        sequence->getItem(item, i);
        item->getUint8Array(data);
        Bytes bytes(data, data + item->getLength());
        // DICOM items have an even length, so an odd codestream is followed by a zero byte. A tail
        // of FF D9 00 is the end-of-codestream marker plus that padding and loses its last byte; a
        // tail of FF D9 stays. Without this the comparison with OpenJPEG's unpadded output would
        // fail for odd lengths.
        if (bytes.size() >= 3 && bytes[bytes.size() - 3] == 0xFF && bytes[bytes.size() - 2] == 0xD9 &&
            bytes.back() == 0)
            bytes.pop_back();
        result.push_back(std::move(bytes));
    }
    return result;
}

// ---- OpenJPEG called directly ---------------------------------------------------------------------

struct Memory
{
    Bytes data;
    // The one cursor that reading, writing, skipping and seeking share, in bytes from the start of
    // data.
    size_t position = 0;
};

// Wraps a Memory as an OpenJPEG stream, for reading when input is true and for writing otherwise.
// The stream keeps only a pointer, and no function to free it is given, so the caller's Memory
// must outlive the stream and stays the caller's.
opj_stream_t* memoryStream(Memory& memory, bool input)
{
    opj_stream_t* stream = opj_stream_default_create(input ? OPJ_TRUE : OPJ_FALSE);
    opj_stream_set_user_data(stream, &memory, nullptr);
    opj_stream_set_user_data_length(stream, memory.data.size());
    opj_stream_set_read_function(stream, [](void* buffer, OPJ_SIZE_T count, void* user) -> OPJ_SIZE_T {
        auto* m = static_cast<Memory*>(user);
        // OpenJPEG takes (OPJ_SIZE_T)-1, not 0, as the end of the stream.
        if (m->position >= m->data.size())
            return OPJ_SIZE_T(-1);
        // The last read may be short: with 10 bytes left and 64 asked for, 10 are copied and 10
        // returned.
        const size_t n = std::min<size_t>(count, m->data.size() - m->position);
        std::memcpy(buffer, m->data.data() + m->position, n);
        m->position += n;
        return n;
    });
    opj_stream_set_write_function(stream, [](void* buffer, OPJ_SIZE_T count, void* user) -> OPJ_SIZE_T {
        auto* m = static_cast<Memory*>(user);
        // Grows only when the write passes the end, so that a write after a seek back overwrites
        // earlier bytes in place and keeps what follows them.
        if (m->position + count > m->data.size())
            m->data.resize(m->position + count);
        std::memcpy(m->data.data() + m->position, buffer, count);
        m->position += count;
        return count;
    });
    opj_stream_set_skip_function(stream, [](OPJ_OFF_T count, void* user) -> OPJ_OFF_T {
        auto* m = static_cast<Memory*>(user);
        // A negative count moves the cursor back, as the conversion to size_t wraps and the
        // addition wraps back again. The cursor may pass the end: a read there reports the end of
        // the stream, and a write fills the gap with zeros.
        m->position += size_t(count);
        return count;
    });
    opj_stream_set_seek_function(stream, [](OPJ_OFF_T offset, void* user) -> OPJ_BOOL {
        static_cast<Memory*>(user)->position = size_t(offset);
        return OPJ_TRUE;
    });
    return stream;
}

int threadsFor(bool multi)
{
    // For OpenJPEG, 0 means no worker threads: the calling thread does all the work.
    // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of 1.
    return multi ? int(std::max(1U, std::thread::hardware_concurrency())) : 0;
}

// Lossless coding of every frame with the codec's parameters; precision = Bits Stored.
std::vector<Bytes> directEncode(const Attributes& a, const Bytes& pixels, bool multi)
{
    // One codestream per frame, in frame order. If any frame fails, the whole result is empty,
    // which can never equal the codec's output in benchmark, since that must not be empty.
    std::vector<Bytes> result;
    const size_t count = size_t(a.columns) * a.rows;
    for (int f = 0; f < a.frames; ++f) {
        // One component per sample, each at full resolution (dx = dy = 1).
        std::vector<opj_image_cmptparm_t> parameters(a.samples);
        for (auto& p : parameters) {
            p = opj_image_cmptparm_t();
            p.dx = p.dy = 1;
            p.w = a.columns;
            p.h = a.rows;
            p.prec = a.bitsStored;
            p.sgnd = a.signedness;
        }
        opj_image_t* image = opj_image_create(a.samples, parameters.data(),
                                              a.samples == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
        image->x1 = a.columns;
        image->y1 = a.rows;
        const Uint8* frame = pixels.data() + a.frameBytes() * size_t(f);
        for (Uint16 c = 0; c < a.samples; ++c) {
            OPJ_INT32* target = image->comps[c].data;
            // Where component c starts and how far apart its samples lie, counted in samples, not
            // bytes. For interleaved RGB, component 1 is at 1, 4, 7...; for a planar 512 x 512
            // image it is at 262144, 262145...
            const size_t start = a.planar == 1 ? c * count : c;
            const size_t stride = a.planar == 1 ? 1 : a.samples;
            if (a.bitsAllocated == 8) {
                for (size_t i = 0; i < count; ++i)
                    target[i] = frame[start + i * stride];
            } else {
                const auto* words = reinterpret_cast<const Uint16*>(frame);
                // Signed pixels go through Sint16 so that the sign is extended: the word 0xFFFF
                // becomes -1 for signed data and 65535 for unsigned.
                for (size_t i = 0; i < count; ++i)
                    target[i] = a.signedness ? OPJ_INT32(Sint16(words[start + i * stride]))
                                             : words[start + i * stride];
            }
        }
        opj_cparameters_t coding;
        opj_set_default_encoder_parameters(&coding);
        // One quality layer with rate 0 and the reversible wavelet makes the coding lossless;
        // tcp_mct = 0 codes RGB components without a colour transform. The codestreams are
        // compared byte for byte with the codec's, so a change on one side only makes them differ
        // and the figures no longer count.
        coding.tcp_numlayers = 1;
        coding.tcp_rates[0] = 0;
        coding.cp_disto_alloc = 1;
        coding.irreversible = 0;
        coding.tcp_mct = 0;
        // A bare codestream without the JP2 file wrapper, which is what DICOM encapsulates.
        opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
        opj_setup_encoder(codec, &coding, image);
        // OpenJPEG wants the thread count after the encoder's set-up and before compression
        // starts.
        opj_codec_set_threads(codec, threadsFor(multi));
        Memory memory;
        opj_stream_t* stream = memoryStream(memory, false);
        // The first step to fail skips the rest, but the stream, codec and image are released
        // below in either case, before the early return.
        const bool ok = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                        opj_end_compress(codec, stream);
        opj_stream_destroy(stream);
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        if (!ok)
            return {};
        // The codestream ends where the cursor stands after the last write.
        memory.data.resize(memory.position);
        result.push_back(std::move(memory.data));
    }
    return result;
}

// Decoding of every frame into DICOM's layout.
Bytes directDecode(const Attributes& a, const std::vector<Bytes>& frames, bool multi)
{
    Bytes output(a.totalBytes());
    const size_t count = size_t(a.columns) * a.rows;
    for (size_t f = 0; f < frames.size(); ++f) {
        Memory memory;
        // Each frame gets a Memory of its own, so that its cursor starts at 0.
        memory.data = frames[f];
        opj_stream_t* stream = memoryStream(memory, true);
        opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
        opj_dparameters_t parameters;
        opj_set_default_decoder_parameters(&parameters);
        opj_setup_decoder(codec, &parameters);
        opj_codec_set_threads(codec, threadsFor(multi));
        // opj_read_header creates the image. It may still be null when the header cannot be read,
        // which opj_image_destroy accepts.
        opj_image_t* image = nullptr;
        const bool ok = opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
                        opj_end_decompress(codec, stream);
        if (ok) {
            Uint8* frame = output.data() + a.frameBytes() * f;
            for (Uint16 c = 0; c < a.samples; ++c) {
                const OPJ_INT32* source = image->comps[c].data;
                // The same start and stride as in directEncode, used the other way round, so that
                // the output can be compared with the original byte for byte.
                const size_t start = a.planar == 1 ? c * count : c;
                const size_t stride = a.planar == 1 ? 1 : a.samples;
                if (a.bitsAllocated == 8) {
                    for (size_t i = 0; i < count; ++i)
                        frame[start + i * stride] = Uint8(source[i]);
                } else {
                    auto* words = reinterpret_cast<Uint16*>(frame);
                    // Keeps the low 16 bits, which undoes the sign extension of directEncode: -1
                    // becomes 0xFFFF again.
                    for (size_t i = 0; i < count; ++i)
                        words[start + i * stride] = Uint16(source[i]);
                }
            }
        }
        opj_image_destroy(image);
        opj_destroy_codec(codec);
        opj_stream_destroy(stream);
        if (!ok)
            return {};
    }
    return output;
}

// ---- The codec through DCMTK ------------------------------------------------------------------------

void registerCodec(bool multi)
{
    // DCMTK's list of codecs is global to the process, so the earlier registration is withdrawn
    // before one with another thread count takes its place. Must not run while a conversion is
    // under way.
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    // The opposite sense to threadsFor: here 0 selects the multi-threaded way and 1 the
    // single-threaded, whereas OpenJPEG itself is given 0 for single-threaded.
    const Uint32 threads = multi ? 0 : 1;
    DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_restore, OFFalse, threads);
    DJ2KEncoderRegistration::registerCodecs(OFTrue, 0, OFTrue, EJ2KUC_default, OFFalse, threads);
}

// ---- Measuring ---------------------------------------------------------------------------------------

double seconds(const std::function<void()>& work)
{
    // Elapsed time on a steady clock, not processor time, which would add up the threads and hide
    // the gain from using several.
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The times of each of the four ways, the warm-up left out; the ways take turns so that drifts of the machine
// hit all alike.
struct Times
{
    // The suffix 1 stands for one thread, N for the threaded way.
    std::vector<double> codec1, direct1, codecN, directN;

    // Keeps the times of a run but the first.
    void add(int run, double c1, double d1, double cN, double dN)
    {
        if (run == 0)
            return;
        codec1.push_back(c1);
        direct1.push_back(d1);
        codecN.push_back(cN);
        directN.push_back(dN);
    }
};

// The median time of each way.
struct Timing
{
    double codec1 = 0, direct1 = 0, codecN = 0, directN = 0;

    explicit Timing(const Times& times)
        : codec1(Bench::median(times.codec1)), direct1(Bench::median(times.direct1)),
          codecN(Bench::median(times.codecN)), directN(Bench::median(times.directN))
    {
    }
};

// Runs: one to warm up, three measured.
constexpr int runs = 4;

void printRow(const char* what, const Timing& t, size_t bytes, bool identical)
{
    // Decimal megabytes of uncompressed pixels: 524,288 bytes in 0.01 s are 52.4 MB/s.
    const auto mbps = [bytes](double seconds) { return double(bytes) / seconds / 1e6; };
    // Shares of speed are inverse ratios of time: 9 ms direct against 10 ms for the codec gives
    // 90%. The speed-up is measured against direct OpenJPEG on one thread, not against the codec
    // on one thread.
    std::printf(
        "  %-6s codec %7.1f MB/s  direct %7.1f MB/s  codec/direct %5.1f%%  | threaded: codec %7.1f MB/s "
        "direct %7.1f MB/s  speed-up %.2fx  | identical: %s\n",
        what, mbps(t.codec1), mbps(t.direct1), 100.0 * t.direct1 / t.codec1, mbps(t.codecN), mbps(t.directN),
        t.direct1 / t.codecN, identical ? "yes" : "NO");
}

// The codec's speed as a share of direct OpenJPEG's, single-threaded, for encoding and decoding; nothing
// when the image could not be measured.
struct Shares
{
    std::optional<double> encode, decode;
    // The reason that holds for benchmark's early return; otherwise benchmark replaces it.
    std::string why = "the image has no uncompressed pixel data";
};

// Times encoding and then decoding in all four ways, prints a row for each, and hands back a share
// only where the results were identical. It leaves the codec registered for the threaded way.
Shares benchmark(Image& image)
{
    const Attributes a = attributesOf(*image.dataset);
    const Bytes pixels = pixelBytes(*image.dataset);
    // Too few bytes would make directEncode read past the end. A longer value is accepted, and
    // what exceeds the frames is cut off before the comparison.
    if (a.totalBytes() == 0 || pixels.size() < a.totalBytes()) {
        std::printf("%s: no uncompressed pixel data\n", image.name.c_str());
        return {};
    }
    std::printf("%s: %u x %u, %u sample(s), %u bits stored, %d frame(s), %.2f MB\n", image.name.c_str(),
                a.columns, a.rows, a.samples, a.bitsStored, a.frames, a.totalBytes() / 1e6);

    // Encoding.
    Times encTimes;
    std::unique_ptr<DcmDataset> work;
    std::vector<Bytes> codec1, codecN, direct1, directN;
    const auto encodeWithCodec = [&](bool multi, std::vector<Bytes>& result) {
        registerCodec(multi);
        // A new copy for each run: a data set that already holds the JPEG 2000 representation
        // would only switch to it, and the time would be that of no coding at all. Registering and
        // copying stay outside the timed call.
        work.reset(new DcmDataset(*image.dataset));
        const double time = seconds([&] { work->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr); });
        result = codestreams(*work);
        return time;
    };
    // All four ways run within each round, and Times drops round 0 as the warm-up.
    for (int r = 0; r < runs; ++r) {
        const double c1 = encodeWithCodec(false, codec1);
        const double d1 = seconds([&] { direct1 = directEncode(a, pixels, false); });
        const double cN = encodeWithCodec(true, codecN);
        const double dN = seconds([&] { directN = directEncode(a, pixels, true); });
        encTimes.add(r, c1, d1, cN, dN);
    }
    const Timing enc(encTimes);
    // The check for empty keeps ways that all failed, and so all returned nothing, from counting
    // as identical.
    const bool sameCodestreams =
        !codec1.empty() && codec1 == direct1 && codec1 == codecN && codec1 == directN;
    printRow("encode", enc, a.totalBytes(), sameCodestreams);

    // Decoding the codec's own output.
    registerCodec(false);
    DcmDataset compressed(*image.dataset);
    compressed.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
    // Drops the uncompressed original that the data set still holds. With it, choosing the
    // uncompressed syntax could return to those pixels without decoding anything.
    compressed.removeAllButCurrentRepresentations();
    Times decTimes;
    Bytes decoded1, decodedN, directPixels1, directPixelsN;
    const auto decodeWithCodec = [&](bool multi, Bytes& result) {
        registerCodec(multi);
        work.reset(new DcmDataset(compressed));
        const double time = seconds([&] { work->chooseRepresentation(EXS_LittleEndianExplicit, nullptr); });
        result = pixelBytes(*work);
        return time;
    };
    for (int r = 0; r < runs; ++r) {
        const double c1 = decodeWithCodec(false, decoded1);
        // Reads the codestreams of the codec's last single-threaded encoding run, so that both
        // decoders work on the codec's output.
        const double d1 = seconds([&] { directPixels1 = directDecode(a, codec1, false); });
        const double cN = decodeWithCodec(true, decodedN);
        const double dN = seconds([&] { directPixelsN = directDecode(a, codec1, true); });
        decTimes.add(r, c1, d1, cN, dN);
    }
    const Timing dec(decTimes);
    const Bytes original(pixels.begin(), pixels.begin() + std::ptrdiff_t(a.totalBytes()));
    // Only ever shortens. Nine pixels of 8 bits are stored as 10 bytes, and the padding byte must
    // go before comparing; a result that is too short stays short and so counts as different.
    decoded1.resize(std::min(decoded1.size(), a.totalBytes()));
    decodedN.resize(std::min(decodedN.size(), a.totalBytes()));
    const bool samePixels = decoded1 == original && decodedN == original && directPixels1 == original &&
                            directPixelsN == original;
    printRow("decode", dec, a.totalBytes(), samePixels);
    Shares shares;
    shares.why = sameCodestreams ? "the decoded pixels were not all the original's"
                                 : "the codestreams of the codec and of OpenJPEG were not all alike";
    // Encoding counts once the codestreams agree, even if the pixels do not; decoding needs both.
    // A share is direct time over codec time: 0.9 means the codec reaches 90% of direct speed, and
    // above 1 it is the faster.
    if (sameCodestreams) {
        shares.encode = enc.direct1 / enc.codec1;
    }
    if (sameCodestreams && samePixels) {
        shares.decode = dec.direct1 / dec.codec1;
    }
    return shares;
}

// How many cores the machine gives right now: the same arithmetic on one thread and on every thread.
double availableParallelism()
{
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    const auto spin = [] {
        // Storing the result in a volatile keeps the compiler from removing the loop as having no
        // effect.
        volatile double sink = 0;
        double x = 0;
        for (long i = 0; i < 50000000; ++i)
            x += double(i) * 0.5;
        sink = x;
        (void)sink;
    };
    const double one = seconds(spin);
    const double all = seconds([&] {
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back(spin);
        for (std::thread& worker : workers)
            worker.join();
    });
    // With every core free, all threads together take as long as one and the result is the number
    // of threads. With 8 threads that take twice as long as one, it is 8 * 1 / 2 = 4.
    return threads * one / all;
}

} // namespace

int main(int argc, char** argv)
{
    const char* file = argc > 1 ? argv[1] : nullptr;
    // Keeps DCMTK's messages below the error level out of the printed figures.
    OFLog::configure(OFLogger::ERROR_LOG_LEVEL);

    std::vector<Image> images;
    images.push_back({"CT 512x512 16-bit", makeImage(512, 512, 1, 12, 1)});
    images.push_back({"Multi-frame 8 x 256x256 16-bit", makeImage(256, 256, 1, 12, 8)});
    images.push_back({"RGB 512x512 8-bit", makeImage(512, 512, 3, 8, 1)});
    if (file != nullptr) {
        DcmFileFormat format;
        // Must come before the conversion below: a JPEG 2000 file can only be turned into
        // uncompressed pixels with the decoder registered.
        registerCodec(false);
        if (format.loadFile(file).bad() ||
            format.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) {
            std::fprintf(stderr, "Cannot read uncompressed or JPEG 2000 pixel data from %s\n", file);
            // The empty data set keeps the file in the list, so that its goals are still added and
            // then reported as not measured.
            images.push_back({file, std::make_unique<DcmDataset>()});
        } else {
            // A copy, because format and its data set end with this block.
            images.push_back({file, std::unique_ptr<DcmDataset>(new DcmDataset(*format.getDataset()))});
            // Leaves only the uncompressed pixels. If the file's own JPEG 2000 representation
            // stayed, encoding could reuse it instead of coding.
            images.back().dataset->removeAllButCurrentRepresentations();
        }
    }
    // The codec may cost at most a tenth over OpenJPEG called directly, on one thread.
    Bench::Goals goals;
    // Entry i belongs to images[i]. The pointers are used after more goals have been added, so
    // Goals must not move its goals as it grows.
    std::vector<std::pair<Bench::Goal*, Bench::Goal*>> imageGoals;
    for (const Image& image : images) {
        Bench::Goal& encode = goals.add("encoding speed against direct OpenJPEG, " + image.name,
                                        Bench::Goal::Kind::AtLeast, 0.9, "x");
        Bench::Goal& decode = goals.add("decoding speed against direct OpenJPEG, " + image.name,
                                        Bench::Goal::Kind::AtLeast, 0.9, "x");
        imageGoals.emplace_back(&encode, &decode);
    }

    // availableParallelism runs while the arguments are being made, so its threads have ended
    // before the first image is measured.
    std::printf("Lossless JPEG 2000, median of three runs after a warm-up; %u hardware threads, of which "
                "%.1f free now; "
                "OpenJPEG %s\n",
                std::max(1U, std::thread::hardware_concurrency()), availableParallelism(), opj_version());
    std::printf(
        "codec/direct: direct OpenJPEG time over codec time (100%% = no overhead); speed-up: single-threaded "
        "direct OpenJPEG time over threaded codec time\n");
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Shares shares = benchmark(images[i]);
        // Each goal gets either a figure or the reason there is none.
        if (shares.encode)
            imageGoals[i].first->measured(*shares.encode);
        else
            imageGoals[i].first->notMeasured(shares.why);
        if (shares.decode)
            imageGoals[i].second->measured(*shares.decode);
        else
            imageGoals[i].second->notMeasured(shares.why);
    }
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    return goals.finish();
}
