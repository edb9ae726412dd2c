/*
 * Turns the frames of an image into raw JPEG 2000 codestreams with OpenJPEG and puts them into a
 * pixel sequence. compressFrames() asks the caller's image maker for each frame and lets
 * compressImage() code it into a Codestream, on as many workers as the plan gives. Storing starts
 * only after the coding step has returned and goes through the frames in order on the calling
 * thread, so the workers never touch the sequence or the offset list.
 */
#include "dcmj2k/j2kframecoder.h"

#include "dcmj2k/dj2kutil.h"
#include "dcmj2k/j2kparallel.h"
#include "dcmtk/dcmdata/dcpixseq.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace J2kFrameCoder {

namespace {

OPJ_COLOR_SPACE colorSpaceOf(const OFString& photometricInterpretation)
{
    if (photometricInterpretation == "MONOCHROME1" || photometricInterpretation == "MONOCHROME2")
        return OPJ_CLRSPC_GRAY;
    if (photometricInterpretation == "RGB")
        return OPJ_CLRSPC_SRGB;
    if (photometricInterpretation == "YBR_FULL")
        return OPJ_CLRSPC_SYCC;
    return OPJ_CLRSPC_UNSPECIFIED;
}

// Resolution levels for an image of `columns` x `rows`: `defaultLevels`, lowered to what the smaller side
// holds. Each level below the full resolution halves the image, so n levels need 2^(n-1) pixels a side.
int resolutionLevels(Uint32 columns, Uint32 rows, int defaultLevels)
{
    // For 512 x 20 pixels and 6 default levels the side runs 20, 10, 5, 2, 1, which gives 5
    // levels; a side of 1 keeps the single full-resolution level.
    Uint32 side = std::min(columns, rows);
    int levels = 1;
    while (levels < defaultLevels && side >= 2) {
        side /= 2;
        ++levels;
    }
    return levels;
}

void setCodingParameters(opj_cparameters_t& parameters, const Settings& settings, const opj_image_t& image)
{
    // Comes first because it overwrites the whole structure, and its numresolution is the upper
    // limit passed to resolutionLevels().
    opj_set_default_encoder_parameters(&parameters);
    parameters.numresolution =
        resolutionLevels(image.x1 - image.x0, image.y1 - image.y0, parameters.numresolution);
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // A rate of 0 tells OpenJPEG not to truncate; a ratio of 10 asks for about a tenth of the
    // uncompressed size.
    parameters.tcp_rates[0] = settings.lossless ? 0.0F : static_cast<float>(settings.compressionRatio);
    parameters.irreversible = settings.lossless ? 0 : 1;
    // No colour transform is applied, so the components are coded in the colour space they arrive
    // in.
    parameters.tcp_mct = 0;
    parameters.tile_size_on = OPJ_FALSE;
    parameters.image_offset_x0 = 0;
    parameters.image_offset_y0 = 0;
    parameters.subsampling_dx = 1;
    parameters.subsampling_dy = 1;
}

} // namespace

J2kInternals::ImagePtr createImage(const FrameShape& shape)
{
    std::vector<opj_image_cmptparm_t> parameters(shape.components);
    for (opj_image_cmptparm_t& component : parameters) {
        component.dx = 1;
        component.dy = 1;
        component.w = shape.columns;
        component.h = shape.rows;
        component.x0 = 0;
        component.y0 = 0;
        component.prec = shape.precision;
        component.sgnd = shape.isSigned ? 1 : 0;
    }
    J2kInternals::ImagePtr image(
        opj_image_create(shape.components, parameters.data(), colorSpaceOf(shape.photometricInterpretation)));
    if (image) {
        // opj_image_create() does not derive the image area from the components, and
        // setCodingParameters() computes the resolution levels from it.
        image->x0 = 0;
        image->y0 = 0;
        image->x1 = shape.columns;
        image->y1 = shape.rows;
    }
    return image;
}

namespace {

// One frame's codestream, in memory that the output stream allocated.
class Codestream
{
public:
    Codestream() = default;
    // The destructor frees the buffer, so a copy would release the same memory twice.
    Codestream(const Codestream&) = delete;
    Codestream& operator=(const Codestream&) = delete;
    ~Codestream() { std::free(buffer_.data); }

    J2kMemoryBuffer* buffer() { return &buffer_; }
    Uint8* data() const { return buffer_.data; }
    // The length of the codestream is the stream's position, not the buffer's size field.
    size_t size() const { return buffer_.position; }

private:
    J2kMemoryBuffer buffer_;
};

OFCondition compressImage(opj_image_t* image, const Settings& settings, unsigned codecThreads,
                          Codestream& codestream)
{
    using namespace J2kInternals;

    opj_cparameters_t parameters;
    setCodingParameters(parameters, settings, *image);
    CodecPtr codec(opj_create_compress(OPJ_CODEC_J2K));
    if (!codec)
        return EC_J2KCodecInvalidParameters;
    installCallbacks(codec.get());
    if (!opj_setup_encoder(codec.get(), &parameters, image))
        return EC_J2KCodecInvalidParameters;
    applyThreadCount(codec.get(), codecThreads);

    StreamPtr stream(createMemoryStream(codestream.buffer(), false, false));
    if (!stream)
        return EC_J2KCodecInvalidParameters;
    // Short-circuit evaluation keeps the three steps in order and stops at the first failure; an
    // empty result also counts as a failure.
    if (!opj_start_compress(codec.get(), image, stream.get()) || !opj_encode(codec.get(), stream.get()) ||
        !opj_end_compress(codec.get(), stream.get()) || codestream.data() == nullptr ||
        codestream.size() == 0)
        return EC_J2KInvalidCompressedData;
    return EC_Normal;
}

} // namespace

OFCondition compressFrames(size_t frames, const ImageMaker& makeImage, const Settings& settings,
                           DcmPixelSequence* pixSeq, DcmOffsetList& offsetList, size_t& totalBytes)
{
    // The threads come from the process's budget, so that encoders on several threads at once share the
    // machine instead of each taking all of it.
    const J2kParallel::ThreadLease lease(settings.threadCount);
    const J2kParallel::Plan plan = J2kParallel::plan(frames, lease.threads());
    // One slot per frame, allocated up front, so each worker fills its own element and the vector
    // never moves under them.
    std::vector<std::unique_ptr<Codestream>> codestreams(frames);
    OFCondition result = J2kParallel::forEach(frames, plan.frameWorkers, [&](size_t frame) -> OFCondition {
        DCMJ2K_DEBUG("JPEG-2000 encoder processes frame " << (frame + 1) << " of " << frames);
        J2kInternals::ImagePtr image = makeImage(frame);
        if (!image)
            return EC_MemoryExhausted;
        codestreams[frame].reset(new Codestream());
        return compressImage(image.get(), settings, plan.codecThreads, *codestreams[frame]);
    });

    // Skipped entirely when coding a frame failed. A failure while storing leaves the earlier
    // frames counted in totalBytes.
    for (size_t frame = 0; frame < frames && result.good(); ++frame) {
        const Codestream& codestream = *codestreams[frame];
        result = pixSeq->storeCompressedFrame(offsetList, codestream.data(),
                                              static_cast<Uint32>(codestream.size()), settings.fragmentSize);
        if (result.good())
            totalBytes += codestream.size();
    }
    return result;
}

} // namespace J2kFrameCoder
