// Glue between DCMTK buffers and OpenJPEG: message handlers, memory streams, format detection and
// scope-bound owners of OpenJPEG handles.
#ifndef DCMJ2K_J2KINTERNALS_H
#define DCMJ2K_J2KINTERNALS_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofstring.h"
#include "dcmtk/ofstd/oftypes.h"

#include <openjpeg.h>

#include <cstddef>
#include <memory>

/// The user data behind an OpenJPEG memory stream.
struct J2kMemoryBuffer
{
    /// malloc'ed bytes; freed by the stream only when it was created to do so
    Uint8* data = nullptr;
    /// current byte
    size_t position = 0;
    /// number of valid bytes in data
    size_t size = 0;
};

namespace J2kInternals {

/// What a compressed buffer holds.
enum class J2kFormat
{
    unknown,
    jp2,
    codestream
};

void J2kErrorCallback(const char* msg, void* clientData);
void J2kWarningCallback(const char* msg, void* clientData);
void J2kInfoCallback(const char* msg, void* clientData);

/// Installs the three message handlers above on `codec`.
void installCallbacks(opj_codec_t* codec);

/// `text` without its line feeds.
OFString stripNewlines(const char* text);

/// A stream over `buffer`: a reader when `isInput`, else a writer that grows the buffer. With
/// `freeBufferWithStream` the buffer's data are freed (and zeroed) when the stream is destroyed.
opj_stream_t* createMemoryStream(J2kMemoryBuffer* buffer, bool isInput, bool freeBufferWithStream);

J2kFormat detectFormat(const J2kMemoryBuffer& buffer);

/// Lets OpenJPEG use `threads` threads for this codec (1: the calling thread alone).
void applyThreadCount(opj_codec_t* codec, unsigned threads);

struct CodecDeleter
{
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter
{
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter
{
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

} // namespace J2kInternals

#endif
