// Coding the frames of an image with OpenJPEG and storing their codestreams in a pixel sequence.
#ifndef DCMJ2K_J2KFRAMECODER_H
#define DCMJ2K_J2KFRAMECODER_H

#include "dcmj2k/j2kinternals.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcofsetl.h"
#include "dcmtk/ofstd/ofcond.h"
#include "dcmtk/ofstd/ofstring.h"

#include <cstddef>
#include <functional>

class DcmPixelSequence;

namespace J2kFrameCoder {

/// How the frames of one image are coded.
struct Settings
{
    /// reversible 5/3 wavelet and no truncation; else irreversible 9/7 at `compressionRatio`
    bool lossless = true;
    int compressionRatio = 1;
    /// threads for the whole image, 0 for one per hardware thread
    Uint32 threadCount = 0;
    /// maximum fragment size in kbytes, 0 for one fragment per frame
    Uint32 fragmentSize = 0;
};

/// The shape of one frame as OpenJPEG sees it.
struct FrameShape
{
    Uint16 columns = 0;
    Uint16 rows = 0;
    Uint16 components = 1;
    Uint32 precision = 8;
    bool isSigned = false;
    OFString photometricInterpretation;
};

/// An image of `shape` with allocated, unfilled components.
J2kInternals::ImagePtr createImage(const FrameShape& shape);

/// Copies `count` samples, `stride` samples apart, into `component`, widening them to 32 bits.
template <typename Sample>
void fillComponent(opj_image_comp_t& component, const Sample* source, size_t count, size_t stride)
{
    OPJ_INT32* target = component.data;
    for (size_t i = 0; i < count; ++i)
        target[i] = static_cast<OPJ_INT32>(source[i * stride]);
}

/// Makes the OpenJPEG image of one frame; may be called for several frames at once.
using ImageMaker = std::function<J2kInternals::ImagePtr(size_t frame)>;

/// Codes `frames` frames and appends their codestreams to `pixSeq` in order, one frame each; adds the
/// codestream lengths to `totalBytes`. Frames are coded on several threads when `settings` allow it,
/// with the same codestreams as on one.
OFCondition compressFrames(size_t frames, const ImageMaker& makeImage, const Settings& settings,
                           DcmPixelSequence* pixSeq, DcmOffsetList& offsetList, size_t& totalBytes);

} // namespace J2kFrameCoder

#endif
