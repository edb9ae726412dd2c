#pragma once

// DICOM bytes written directly, for tests and fuzz seeds that need what the toolkit cannot write or read:
// data sets nested thousands of levels deep, damaged ones, deflate bombs. Header only; needs zlib.

#include <zlib.h>

#include <cstdint>
#include <string>

namespace DataSetBytes {

struct Encoding
{
    bool explicitVr = true;
    bool bigEndian = false;
};

constexpr Encoding explicitLittle{true, false};
constexpr Encoding implicitLittle{false, false};
constexpr Encoding explicitBig{true, true};

inline constexpr std::uint32_t undefinedLength = 0xFFFFFFFF;

inline std::string u16(std::uint16_t value, bool bigEndian)
{
    const char low = static_cast<char>(value & 0xFF);
    const char high = static_cast<char>(value >> 8);
    return bigEndian ? std::string{high, low} : std::string{low, high};
}

inline std::string u32(std::uint32_t value, bool bigEndian)
{
    return bigEndian ? u16(static_cast<std::uint16_t>(value >> 16), true) + u16(value & 0xFFFF, true)
                     : u16(value & 0xFFFF, false) + u16(static_cast<std::uint16_t>(value >> 16), false);
}

inline bool longVr(const std::string& vr)
{
    return vr == "OB" || vr == "OD" || vr == "OF" || vr == "OL" || vr == "OV" || vr == "OW" || vr == "SQ" ||
           vr == "SV" || vr == "UC" || vr == "UN" || vr == "UR" || vr == "UT" || vr == "UV";
}

// An element's header with the given length (undefinedLength for an open sequence or pixel data).
inline std::string header(std::uint16_t group, std::uint16_t element, const std::string& vr,
                          std::uint32_t length, Encoding encoding = explicitLittle)
{
    std::string bytes = u16(group, encoding.bigEndian) + u16(element, encoding.bigEndian);
    if (!encoding.explicitVr) {
        return bytes + u32(length, encoding.bigEndian);
    }
    if (longVr(vr)) {
        return bytes + vr + std::string(2, '\0') + u32(length, encoding.bigEndian);
    }
    return bytes + vr + u16(static_cast<std::uint16_t>(length), encoding.bigEndian);
}

// A whole element; a text value of odd length is padded as its VR wants.
inline std::string element(std::uint16_t group, std::uint16_t element, const std::string& vr,
                           std::string value, Encoding encoding = explicitLittle)
{
    if (value.size() % 2 != 0) {
        value += vr == "UI" || vr == "OB" ? '\0' : ' ';
    }
    return header(group, element, vr, static_cast<std::uint32_t>(value.size()), encoding) + value;
}

// Item tags are written the same way in every encoding: a tag and a four-byte length.
inline std::string item(std::uint32_t length = undefinedLength, Encoding encoding = explicitLittle)
{
    return u16(0xFFFE, encoding.bigEndian) + u16(0xE000, encoding.bigEndian) +
           u32(length, encoding.bigEndian);
}

inline std::string itemEnd(Encoding encoding = explicitLittle)
{
    return u16(0xFFFE, encoding.bigEndian) + u16(0xE00D, encoding.bigEndian) + u32(0, encoding.bigEndian);
}

inline std::string sequenceEnd(Encoding encoding = explicitLittle)
{
    return u16(0xFFFE, encoding.bigEndian) + u16(0xE0DD, encoding.bigEndian) + u32(0, encoding.bigEndian);
}

// A sequence of defined length holding one item of defined length that holds `content`.
inline std::string definedSequence(std::uint16_t group, std::uint16_t element, const std::string& content,
                                   Encoding encoding = explicitLittle)
{
    const std::string itemBytes = item(static_cast<std::uint32_t>(content.size()), encoding) + content;
    return header(group, element, "SQ", static_cast<std::uint32_t>(itemBytes.size()), encoding) + itemBytes;
}

// `depth` sequences of undefined length (Content Sequence), each in an item of the one above,
// the innermost holding `inner`.
inline std::string nested(std::size_t depth, const std::string& inner = {},
                          Encoding encoding = explicitLittle)
{
    std::string bytes;
    bytes.reserve(depth * 36 + inner.size());
    for (std::size_t level = 0; level < depth; ++level) {
        bytes += header(0x0040, 0xA730, "SQ", undefinedLength, encoding) + item(undefinedLength, encoding);
    }
    bytes += inner;
    for (std::size_t level = 0; level < depth; ++level) {
        bytes += itemEnd(encoding) + sequenceEnd(encoding);
    }
    return bytes;
}

// Encapsulated pixel data: an empty offset table and the fragments.
inline std::string encapsulatedPixels(const std::string& fragment, int fragments = 2)
{
    std::string bytes = header(0x7FE0, 0x0010, "OB", undefinedLength) + item(0);
    for (int i = 0; i < fragments; ++i) {
        bytes += item(static_cast<std::uint32_t>(fragment.size())) + fragment;
    }
    return bytes + sequenceEnd();
}

// The attributes that name an instance, in explicit VR little endian unless told otherwise.
inline std::string namedInstance(const std::string& sopClass, const std::string& sopInstance,
                                 Encoding encoding = explicitLittle)
{
    return element(0x0008, 0x0005, "CS", "ISO_IR 100", encoding) +
           element(0x0008, 0x0016, "UI", sopClass, encoding) +
           element(0x0008, 0x0018, "UI", sopInstance, encoding) +
           element(0x0008, 0x0020, "DA", "20240102", encoding) +
           element(0x0008, 0x0060, "CS", "OT", encoding) +
           element(0x0010, 0x0010, "PN", "M\xfcller^Hans", encoding) +
           element(0x0020, 0x000D, "UI", "1.2.826.0.1.5550199.1", encoding) +
           element(0x0020, 0x000E, "UI", "1.2.826.0.1.5550199.1.1", encoding);
}

// A preamble, "DICM" and a meta header of explicit VR little endian with its group length.
inline std::string metaHeader(const std::string& sopClass, const std::string& sopInstance,
                              const std::string& transferSyntax)
{
    const std::string rest =
        element(0x0002, 0x0001, "OB", std::string("\0\1", 2)) + element(0x0002, 0x0002, "UI", sopClass) +
        element(0x0002, 0x0003, "UI", sopInstance) + element(0x0002, 0x0010, "UI", transferSyntax) +
        element(0x0002, 0x0012, "UI", "1.2.826.0.1.5550199");
    return std::string(128, '\0') + "DICM" + header(0x0002, 0x0000, "UL", 4) +
           u32(static_cast<std::uint32_t>(rest.size()), false) + rest;
}

// Raw deflate (no zlib header), as a deflated data set is written.
inline std::string deflated(const std::string& bytes)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A raw deflate stream of `prefix` followed by the header of an OB element of `zeros` bytes and the zeros: a
// small stream that inflates to `zeros` bytes and more. Made in pieces, so that the zeros are never held.
inline std::string deflateBomb(const std::string& prefix, std::uint32_t zeros)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    std::string buffer(1 << 16, '\0');
    auto feed = [&](const char* data, std::size_t size, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    const std::string start = prefix + header(0x0042, 0x0011, "OB", zeros);
    feed(start.data(), start.size(), Z_NO_FLUSH);
    const std::string block(1 << 20, '\0');
    for (std::uint32_t left = zeros; left > 0;) {
        const std::uint32_t now = left < block.size() ? left : static_cast<std::uint32_t>(block.size());
        feed(block.data(), now, Z_NO_FLUSH);
        left -= now;
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

} // namespace DataSetBytes
