/*
 * Lets OpenJPEG read and write compressed images in memory through callbacks that share a
 * J2kMemoryBuffer as user data. createMemoryStream chooses the set: the reader stays within the
 * existing bytes, while writes and forward skips of the writer grow the block with realloc. The
 * buffer must therefore outlive its stream, and its data pointer can change during writing. The
 * remaining functions recognise a format by its first bytes, pass codec messages to the log and
 * set the codec's threads.
 */
#include "dcmj2k/j2kinternals.h"

#include "dcmj2k/dj2kutil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace J2kInternals {

namespace {

OPJ_SIZE_T readFromBuffer(void* target, OPJ_SIZE_T count, void* userData)
{
    auto* buffer = static_cast<J2kMemoryBuffer*>(userData);
    // OpenJPEG takes this value as the end of the stream; a 0 would not tell it that the data have
    // run out.
    if (buffer->position >= buffer->size)
        return static_cast<OPJ_SIZE_T>(-1);
    const size_t n = std::min<size_t>(count, buffer->size - buffer->position);
    std::memcpy(target, buffer->data + buffer->position, n);
    buffer->position += n;
    return n;
}

// Writes at the position, which after a seek can lie inside the data: with position 8, size 10 and
// count 4 the block grows to 12, bytes 8 and 9 are overwritten, and 10 and 11 are new.
OPJ_SIZE_T writeToBuffer(void* source, OPJ_SIZE_T count, void* userData)
{
    auto* buffer = static_cast<J2kMemoryBuffer*>(userData);
    // Tested by subtraction, because position + count could wrap round and yield too small a
    // block.
    if (count > SIZE_MAX - buffer->position)
        return static_cast<OPJ_SIZE_T>(-1);
    const size_t end = buffer->position + count;
    if (end > buffer->size) {
        // A failed realloc leaves the old block valid, so data and size change only after success
        // and the buffer can still be freed.
        void* grown = std::realloc(buffer->data, end);
        if (grown == nullptr)
            return static_cast<OPJ_SIZE_T>(-1);
        buffer->data = static_cast<Uint8*>(grown);
        buffer->size = end;
    }
    std::memcpy(buffer->data + buffer->position, source, count);
    buffer->position = end;
    return count;
}

OPJ_OFF_T skipInBuffer(OPJ_OFF_T count, void* userData)
{
    auto* buffer = static_cast<J2kMemoryBuffer*>(userData);
    if (count < 0) {
        // OpenJPEG never skips backwards today; stay inside the buffer should it ever do so.
        const size_t back = std::min<size_t>(static_cast<size_t>(-count), buffer->position);
        buffer->position -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    if (buffer->position >= buffer->size)
        return -1;
    // Cut to what is left, so the result can be less than count: at position 7 of 10, a skip of 5
    // moves and returns 3.
    const size_t n = std::min<size_t>(static_cast<size_t>(count), buffer->size - buffer->position);
    buffer->position += n;
    return static_cast<OPJ_OFF_T>(n);
}

// Skipping forward while writing leaves a gap of zeros to be filled later (a JP2 box length, for example).
OPJ_OFF_T skipInOutputBuffer(OPJ_OFF_T count, void* userData)
{
    auto* buffer = static_cast<J2kMemoryBuffer*>(userData);
    if (count <= 0)
        return skipInBuffer(count, userData);
    if (static_cast<Uint64>(count) > SIZE_MAX - buffer->position)
        return -1;
    const size_t end = buffer->position + static_cast<size_t>(count);
    if (end > buffer->size) {
        void* grown = std::realloc(buffer->data, end);
        if (grown == nullptr)
            return -1;
        buffer->data = static_cast<Uint8*>(grown);
        // Only bytes past the old size are cleared: with position 8, size 10 and count 4, bytes 8
        // and 9 keep their contents.
        std::memset(buffer->data + buffer->size, 0, end - buffer->size);
        buffer->size = end;
    }
    buffer->position = end;
    return count;
}

// Clamps offsets to the data: with 10 bytes, offset 25 gives position 10 and a negative one gives
// 0.
OPJ_BOOL seekInBuffer(OPJ_OFF_T offset, void* userData)
{
    auto* buffer = static_cast<J2kMemoryBuffer*>(userData);
    buffer->position = offset < 0 ? 0 : std::min<size_t>(static_cast<size_t>(offset), buffer->size);
    return OPJ_TRUE;
}

void freeBuffer(void* userData)
{
    auto* buffer = static_cast<J2kMemoryBuffer*>(userData);
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->position = 0;
    buffer->size = 0;
}

bool startsWith(const J2kMemoryBuffer& buffer, const Uint8* bytes, size_t count)
{
    return buffer.size >= count && std::memcmp(buffer.data, bytes, count) == 0;
}

} // namespace

// `text` must not be null; the message handlers test for that before calling.
OFString stripNewlines(const char* text)
{
    OFString result;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '\n')
            result += *c;
    }
    return result;
}

void J2kErrorCallback(const char* msg, void* /*clientData*/)
{
    if (msg != nullptr && *msg != '\0')
        DCMJ2K_ERROR("JPEG2000: " << stripNewlines(msg));
}

void J2kWarningCallback(const char* msg, void* /*clientData*/)
{
    if (msg != nullptr && *msg != '\0')
        DCMJ2K_WARN("JPEG2000: " << stripNewlines(msg));
}

void J2kInfoCallback(const char* msg, void* /*clientData*/)
{
    if (msg != nullptr && *msg != '\0')
        DCMJ2K_DEBUG("JPEG2000: " << stripNewlines(msg));
}

void installCallbacks(opj_codec_t* codec)
{
    opj_set_info_handler(codec, J2kInfoCallback, nullptr);
    opj_set_warning_handler(codec, J2kWarningCallback, nullptr);
    opj_set_error_handler(codec, J2kErrorCallback, nullptr);
}

opj_stream_t* createMemoryStream(J2kMemoryBuffer* buffer, bool isInput, bool freeBufferWithStream)
{
    // The default stream reads and writes through a chunk of 1 MiB.
    opj_stream_t* stream = opj_stream_default_create(isInput ? OPJ_TRUE : OPJ_FALSE);
    if (stream == nullptr)
        return nullptr;
    // Without a free function the data stay with the caller, as they also do when the stream could
    // not be created.
    opj_stream_set_user_data(stream, buffer, freeBufferWithStream ? freeBuffer : nullptr);
    opj_stream_set_user_data_length(stream, buffer->size);
    if (isInput) {
        opj_stream_set_read_function(stream, readFromBuffer);
        opj_stream_set_skip_function(stream, skipInBuffer);
    } else {
        opj_stream_set_write_function(stream, writeToBuffer);
        opj_stream_set_skip_function(stream, skipInOutputBuffer);
    }
    opj_stream_set_seek_function(stream, seekInBuffer);
    return stream;
}

J2kFormat detectFormat(const J2kMemoryBuffer& buffer)
{
    static const Uint8 jp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                         0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    static const Uint8 jp2Magic[] = {0x0D, 0x0A, 0x87, 0x0A};
    static const Uint8 codestreamStart[] = {0xFF, 0x4F, 0xFF, 0x51};
    // The full signature counts only when more bytes follow it, so a buffer of exactly those 12
    // bytes ends up as unknown.
    if (buffer.size > sizeof(jp2Signature) && startsWith(buffer, jp2Signature, sizeof(jp2Signature)))
        return J2kFormat::jp2;
    if (buffer.size < 5)
        return J2kFormat::unknown;
    if (startsWith(buffer, jp2Magic, sizeof(jp2Magic)))
        return J2kFormat::jp2;
    if (startsWith(buffer, codestreamStart, sizeof(codestreamStart)))
        return J2kFormat::codestream;
    return J2kFormat::unknown;
}

// Counts of 0 and 1 are both passed as 0, which gives the codec no worker threads; 4 is passed as
// 4.
void applyThreadCount(opj_codec_t* codec, unsigned threads)
{
    // Always set, so that OPJ_NUM_THREADS in the environment does not change what the codec does.
    if (opj_has_thread_support())
        opj_codec_set_threads(codec, threads > 1 ? static_cast<int>(threads) : 0);
}

} // namespace J2kInternals
