#include "dicom/DataSetScan.h"

#include "dicom/Exception.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quillon::Dicom {

namespace {

constexpr std::uint32_t undefinedLength = 0xFFFFFFFF;
constexpr std::size_t blockSize = 64 * 1024;

std::string tagText(std::uint16_t group, std::uint16_t element)
{
    return fmt::format("({:04X},{:04X})", group, element);
}

std::string tagText(const DcmTagKey& tag)
{
    return tagText(tag.getGroup(), tag.getElement());
}

} // namespace

MemoryInput::MemoryInput(const void* bytes, std::size_t size)
    : m_bytes(static_cast<const unsigned char*>(bytes)), m_size(size)
{
}

std::size_t MemoryInput::read(unsigned char* into, std::size_t size)
{
    const std::size_t count = std::min(size, m_size - m_at);
    if (count > 0) {
        std::memcpy(into, m_bytes + m_at, count);
    }
    m_at += count;
    return count;
}

std::uint64_t MemoryInput::skip(std::uint64_t size)
{
    const std::uint64_t count = std::min<std::uint64_t>(size, m_size - m_at);
    m_at += static_cast<std::size_t>(count);
    return count;
}

FileInput::FileInput(const std::filesystem::path& path)
    : m_descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), m_owned(true)
{
    if (m_descriptor < 0) {
        throw Exception(fmt::format("'{}' cannot be read: {}", path.u8string(), std::strerror(errno)));
    }
    struct stat status
    {
    };
    if (::fstat(m_descriptor, &status) == 0) {
        m_size = static_cast<std::uint64_t>(status.st_size);
    }
}

FileInput::FileInput(int descriptor) : m_descriptor(descriptor)
{
    struct stat status
    {
    };
    if (::fstat(m_descriptor, &status) == 0) {
        m_size = static_cast<std::uint64_t>(status.st_size);
    }
}

FileInput::~FileInput()
{
    if (m_owned && m_descriptor >= 0) {
        ::close(m_descriptor);
    }
}

// Reads the next block at the offset past the current one; false at the file's end or on a read error.
bool FileInput::fill()
{
    m_offset += m_blockEnd;
    m_blockAt = 0;
    m_blockEnd = 0;
    if (m_offset >= m_size || !m_failure.empty()) {
        return false;
    }
    m_block.resize(blockSize);
    ssize_t got = 0;
    do {
        got = ::pread(m_descriptor, m_block.data(), m_block.size(), static_cast<off_t>(m_offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        m_failure = fmt::format("the file cannot be read: {}", std::strerror(errno));
        return false;
    }
    m_blockEnd = static_cast<std::size_t>(got);
    return got > 0;
}

std::size_t FileInput::read(unsigned char* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        if (m_blockAt == m_blockEnd && !fill()) {
            break;
        }
        const std::size_t count = std::min(size - done, m_blockEnd - m_blockAt);
        std::memcpy(into + done, m_block.data() + m_blockAt, count);
        m_blockAt += count;
        done += count;
    }
    return done;
}

std::uint64_t FileInput::skip(std::uint64_t size)
{
    const std::uint64_t inBlock = std::min<std::uint64_t>(size, m_blockEnd - m_blockAt);
    m_blockAt += static_cast<std::size_t>(inBlock);
    if (inBlock == size) {
        return size;
    }
    // Past the block: the bytes skipped are never read.
    const std::uint64_t at = m_offset + m_blockEnd;
    const std::uint64_t count = at >= m_size ? 0 : std::min(size - inBlock, m_size - at);
    m_offset = at + count;
    m_blockAt = 0;
    m_blockEnd = 0;
    return inBlock + count;
}

const std::string* DataSetScan::value(const DcmTagKey& tag) const
{
    for (const ScannedElement& element : elements) {
        if (element.tag == tag) {
            return &element.value;
        }
    }
    return nullptr;
}

namespace {

// An input that counts the bytes taken and can take back a few, so that a tag can be looked at before it is
// known whose it is.
class CountingInput : public ScanInput
{
public:
    explicit CountingInput(ScanInput& input) : m_input(input) {}

    std::size_t read(unsigned char* into, std::size_t size) override
    {
        std::size_t done = 0;
        while (done < size && !m_back.empty()) {
            into[done++] = m_back.back();
            m_back.pop_back();
        }
        if (done < size) {
            done += m_input.read(into + done, size - done);
        }
        m_position += done;
        return done;
    }

    std::uint64_t skip(std::uint64_t size) override
    {
        std::uint64_t done = 0;
        while (done < size && !m_back.empty()) {
            m_back.pop_back();
            ++done;
        }
        if (done < size) {
            done += m_input.skip(size - done);
        }
        m_position += done;
        return done;
    }

    std::string failure() const override { return m_input.failure(); }

    // Gives back bytes just read, to be read again.
    void unread(const unsigned char* bytes, std::size_t size)
    {
        for (std::size_t i = size; i > 0; --i) {
            m_back.push_back(bytes[i - 1]);
        }
        m_position -= size;
    }

    std::uint64_t position() const { return m_position; }

private:
    ScanInput& m_input;
    std::vector<unsigned char> m_back; // taken back, last first
    std::uint64_t m_position = 0;
};

// A raw deflate stream inflated as it is read, never past a limit.
class InflatingInput : public ScanInput
{
public:
    InflatingInput(ScanInput& input, std::uint64_t limit) : m_input(input), m_limit(limit), m_in(blockSize)
    {
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) {
            m_failure = "the deflated data set cannot be inflated: out of memory";
        }
    }
    ~InflatingInput() override { inflateEnd(&m_stream); }
    InflatingInput(const InflatingInput&) = delete;
    InflatingInput& operator=(const InflatingInput&) = delete;

    std::size_t read(unsigned char* into, std::size_t size) override
    {
        if (m_ended || !m_failure.empty()) {
            return 0;
        }
        // One byte past the limit tells a stream that passes it from one that ends there.
        const std::uint64_t allowed = m_limit + 1 - m_total;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, allowed));
        m_stream.next_out = into;
        m_stream.avail_out = static_cast<uInt>(want);
        while (m_stream.avail_out > 0) {
            if (m_stream.avail_in == 0 && !m_inputDone) {
                const std::size_t got = m_input.read(m_in.data(), m_in.size());
                m_inputDone = got == 0;
                m_stream.next_in = m_in.data();
                m_stream.avail_in = static_cast<uInt>(got);
            }
            // Called even without new input: zlib may hold output that did not fit before.
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                m_ended = true;
                break;
            }
            if (result == Z_BUF_ERROR && m_inputDone) {
                // The stream stops short of its end: the data set ends where its bytes do.
                m_failure = m_input.failure();
                m_ended = true;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                m_failure = fmt::format("the deflated data set is damaged ({})",
                                        m_stream.msg ? m_stream.msg : zError(result));
                break;
            }
        }
        const std::size_t produced = want - m_stream.avail_out;
        m_total += produced;
        if (m_total > m_limit) {
            m_pastLimit = true;
            m_failure = fmt::format("the deflated data set inflates past {} bytes", m_limit);
        }
        return produced;
    }

    std::uint64_t skip(std::uint64_t size) override
    {
        std::vector<unsigned char>& scratch = m_scratch;
        scratch.resize(blockSize);
        std::uint64_t done = 0;
        while (done < size) {
            const std::size_t got = read(
                scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size - done, blockSize)));
            if (got == 0) {
                break;
            }
            done += got;
        }
        return done;
    }

    std::string failure() const override { return m_failure; }
    std::uint64_t total() const { return m_total; }
    bool pastLimit() const { return m_pastLimit; }

private:
    ScanInput& m_input;
    const std::uint64_t m_limit;
    z_stream m_stream{};
    std::vector<unsigned char> m_in;
    std::vector<unsigned char> m_scratch;
    std::uint64_t m_total = 0;
    bool m_inputDone = false;
    bool m_ended = false;
    bool m_pastLimit = false;
    std::string m_failure;
};

// How the elements are written.
struct Encoding
{
    bool explicitVr = true;
    bool bigEndian = false;
};

std::uint16_t read16(const unsigned char* bytes, bool bigEndian)
{
    return bigEndian ? static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1])
                     : static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t read32(const unsigned char* bytes, bool bigEndian)
{
    const std::uint32_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
    return bigEndian ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3 : b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

// What an explicit VR says of the element's header.
enum class VrKind
{
    Short,   // a two-byte length
    Long,    // two reserved bytes and a four-byte length
    Unknown, // not a VR; read as the toolkit does, with a four-byte length
};

VrKind vrKind(const unsigned char* vr)
{
    switch ((vr[0] << 8) | vr[1]) {
    case ('A' << 8) | 'E':
    case ('A' << 8) | 'S':
    case ('A' << 8) | 'T':
    case ('C' << 8) | 'S':
    case ('D' << 8) | 'A':
    case ('D' << 8) | 'S':
    case ('D' << 8) | 'T':
    case ('F' << 8) | 'L':
    case ('F' << 8) | 'D':
    case ('I' << 8) | 'S':
    case ('L' << 8) | 'O':
    case ('L' << 8) | 'T':
    case ('P' << 8) | 'N':
    case ('S' << 8) | 'H':
    case ('S' << 8) | 'L':
    case ('S' << 8) | 'S':
    case ('S' << 8) | 'T':
    case ('T' << 8) | 'M':
    case ('U' << 8) | 'I':
    case ('U' << 8) | 'L':
    case ('U' << 8) | 'S':
        return VrKind::Short;
    case ('O' << 8) | 'B':
    case ('O' << 8) | 'D':
    case ('O' << 8) | 'F':
    case ('O' << 8) | 'L':
    case ('O' << 8) | 'V':
    case ('O' << 8) | 'W':
    case ('S' << 8) | 'Q':
    case ('S' << 8) | 'V':
    case ('U' << 8) | 'C':
    case ('U' << 8) | 'N':
    case ('U' << 8) | 'R':
    case ('U' << 8) | 'T':
    case ('U' << 8) | 'V':
        return VrKind::Long;
    default:
        return VrKind::Unknown;
    }
}

// What the dictionary says of a tag read in implicit VR: a sequence, or a tag it does not know (whose value
// the toolkit parses as a sequence where it starts with an item). Kept by each thread, so that the
// dictionary is asked once for each tag.
enum class DictionaryVr
{
    Sequence,
    Unknown,
    Other
};

DictionaryVr dictionaryVr(std::uint16_t group, std::uint16_t element)
{
    thread_local std::unordered_map<std::uint32_t, DictionaryVr> known;
    const std::uint32_t key = (static_cast<std::uint32_t>(group) << 16) | element;
    const auto found = known.find(key);
    if (found != known.end()) {
        return found->second;
    }
    const DcmEVR vr = DcmTag(group, element).getEVR();
    const DictionaryVr kind = vr == EVR_SQ ? DictionaryVr::Sequence
                              : vr == EVR_UNKNOWN || vr == EVR_UNKNOWN2B || vr == EVR_UN
                                  ? DictionaryVr::Unknown
                                  : DictionaryVr::Other;
    if (known.size() < 4096) {
        known.emplace(key, kind);
    }
    return kind;
}

// An open sequence, item or run of pixel data fragments, packed in eight bytes so that the list of open ones
// stays smaller than the bytes that opened them: the kind, whether its content is implicit VR little endian
// (an undefined-length UN), and where it ends.
class Frame
{
public:
    enum Kind : std::uint64_t
    {
        Sequence = 0,
        Item = 1,
        Fragments = 2
    };
    static constexpr std::uint64_t undefinedEnd = (std::uint64_t(1) << 61) - 1;

    Frame(Kind kind, bool implicitLittle, std::uint64_t end)
        : m_bits((std::uint64_t(kind) << 62) | (std::uint64_t(implicitLittle) << 61) |
                 std::min(end, undefinedEnd))
    {
    }
    Kind kind() const { return static_cast<Kind>(m_bits >> 62); }
    bool implicitLittle() const { return (m_bits >> 61) & 1; }
    std::uint64_t end() const { return m_bits & undefinedEnd; }
    bool undefined() const { return end() == undefinedEnd; }

private:
    std::uint64_t m_bits;
};

// Walks the elements of a meta header or a data set, keeping the open containers in a list.
class Walker
{
public:
    Walker(CountingInput& input, Encoding encoding, const ScanRequest& request, DataSetScan& scan, bool meta)
        : m_input(input), m_base(encoding), m_request(request), m_scan(scan), m_meta(meta)
    {
        for (const DcmTagKey& tag : request.wanted) {
            m_lastWanted = m_lastWanted < tag ? tag : m_lastWanted;
        }
    }

    // Walks until the data set ends, the scan's stop, or (for a meta header) the first element of another
    // group. False with the scan's error set when the bytes cannot be walked.
    bool run()
    {
        unsigned char bytes[12];
        for (;;) {
            while (!m_open.empty() && !m_open.back().undefined() && m_open.back().end() <= position()) {
                if (m_open.back().end() < position()) {
                    return fail(fmt::format("an element runs past the end of the {} that holds it",
                                            containerName(m_open.back())));
                }
                close();
            }
            const Encoding encoding = current();
            const std::size_t got = m_input.read(bytes, 4);
            if (got == 0 && m_open.empty() && m_input.failure().empty()) {
                return true;
            }
            if (got < 4) {
                return ended(
                    got > 0 || m_open.empty()
                        ? std::string("the data set ends inside the tag of an element")
                        : fmt::format("the data set ends inside an open {}", containerName(m_open.back())));
            }
            const std::uint16_t group = read16(bytes, encoding.bigEndian);
            const std::uint16_t element = read16(bytes + 2, encoding.bigEndian);
            if (m_open.empty() && stopsBefore(group, element)) {
                m_input.unread(bytes, 4);
                return true;
            }
            if (group == 0xFFFE) {
                if (!item(element, encoding)) {
                    return false;
                }
                continue;
            }
            if (!m_open.empty() && m_open.back().kind() != Frame::Item) {
                return fail(fmt::format("the element {} stands where an item of a {} belongs",
                                        tagText(group, element), containerName(m_open.back())));
            }
            if (!plainElement(group, element, encoding)) {
                return false;
            }
        }
    }

private:
    std::uint64_t position() const { return m_input.position(); }

    Encoding current() const
    {
        if (!m_open.empty() && m_open.back().implicitLittle()) {
            return Encoding{false, false};
        }
        return m_base;
    }

    bool stopsBefore(std::uint16_t group, std::uint16_t element) const
    {
        if (m_meta) {
            return group != 0x0002;
        }
        const DcmTagKey tag(group, element);
        if (m_request.stopTag != DCM_UndefinedTagKey && !(tag < m_request.stopTag)) {
            return true;
        }
        return m_request.stopAfterWanted && !m_request.wanted.empty() && m_lastWanted < tag;
    }

    static const char* containerName(const Frame& frame)
    {
        switch (frame.kind()) {
        case Frame::Sequence:
            return "sequence";
        case Frame::Item:
            return "item";
        default:
            return "pixel data";
        }
    }

    bool fail(std::string text)
    {
        m_scan.error = std::move(text);
        return false;
    }

    // The input ended (or failed) where the bytes go on.
    bool ended(std::string text)
    {
        const std::string failure = m_input.failure();
        if (!failure.empty()) {
            return fail(failure);
        }
        m_scan.inputEnded = true;
        return fail(std::move(text));
    }

    bool readLength(const Encoding& encoding, std::uint32_t& length, const char* what)
    {
        unsigned char bytes[4];
        if (m_input.read(bytes, 4) < 4) {
            return ended(fmt::format("the data set ends inside the header of {}", what));
        }
        length = read32(bytes, encoding.bigEndian);
        return true;
    }

    // Whether a value of `length` bytes from here fits in the innermost container of defined length.
    bool fits(std::uint64_t length) const
    {
        return m_open.empty() || m_open.back().undefined() || position() + length <= m_open.back().end();
    }

    void open(Frame::Kind kind, bool implicitLittle, std::uint32_t length)
    {
        const bool inherited = !m_open.empty() && m_open.back().implicitLittle();
        m_open.emplace_back(kind, implicitLittle || inherited,
                            length == undefinedLength ? Frame::undefinedEnd : position() + length);
        if (kind == Frame::Sequence) {
            ++m_sequences;
            m_scan.depth = std::max(m_scan.depth, m_sequences);
        }
    }

    void close()
    {
        if (m_open.back().kind() == Frame::Sequence) {
            --m_sequences;
        }
        m_open.pop_back();
    }

    // An item, an item delimiter or a sequence delimiter.
    bool item(std::uint16_t element, const Encoding& encoding)
    {
        std::uint32_t length = 0;
        if (!readLength(encoding, length, "an item")) {
            return false;
        }
        // The kind of the innermost open container; none at the top level.
        const int inside = m_open.empty() ? -1 : static_cast<int>(m_open.back().kind());
        if (element == 0xE000 && inside == int(Frame::Sequence)) {
            if (length != undefinedLength && !fits(length)) {
                return fail(fmt::format("an item of {} bytes runs past the end of its sequence", length));
            }
            open(Frame::Item, false, length);
            return true;
        }
        if (element == 0xE000 && inside == int(Frame::Fragments)) {
            if (length == undefinedLength) {
                return fail("a fragment of pixel data has no defined length");
            }
            if (m_input.skip(length) < length) {
                return ended("the data set ends inside a fragment of pixel data");
            }
            return true;
        }
        if (element == 0xE00D && inside == int(Frame::Item) && m_open.back().undefined()) {
            close();
            return true;
        }
        if (element == 0xE0DD && (inside == int(Frame::Sequence) || inside == int(Frame::Fragments)) &&
            m_open.back().undefined()) {
            close();
            return true;
        }
        return fail(fmt::format("the item tag {} stands where it does not belong", tagText(0xFFFE, element)));
    }

    bool plainElement(std::uint16_t group, std::uint16_t element, const Encoding& encoding)
    {
        unsigned char bytes[8];
        std::uint32_t length = 0;
        bool sequence = false;
        bool unknown = false;
        if (encoding.explicitVr) {
            if (m_input.read(bytes, 4) < 4) {
                return ended(fmt::format("the data set ends inside the header of the element {}",
                                         tagText(group, element)));
            }
            const VrKind kind = vrKind(bytes);
            sequence = bytes[0] == 'S' && bytes[1] == 'Q';
            unknown = bytes[0] == 'U' && bytes[1] == 'N';
            if (kind == VrKind::Short) {
                length = read16(bytes + 2, encoding.bigEndian);
            } else if (!readLength(encoding, length, "an element")) {
                return false;
            }
        } else {
            if (!readLength(encoding, length, "an element")) {
                return false;
            }
            const DictionaryVr kind = dictionaryVr(group, element);
            sequence = kind == DictionaryVr::Sequence;
            unknown = kind == DictionaryVr::Unknown;
        }
        const DcmTagKey tag(group, element);
        if (length == undefinedLength) {
            if (tag == DCM_PixelData && !sequence) {
                open(Frame::Fragments, false, length);
            } else {
                // The toolkit reads every other value of undefined length as a sequence, the items of an
                // explicit UN in implicit VR little endian.
                open(Frame::Sequence, encoding.explicitVr && unknown, length);
            }
            return true;
        }
        if (!fits(length)) {
            return fail(fmt::format("the element {} of {} bytes runs past the end of the {} that holds it",
                                    tagText(tag), length, containerName(m_open.back())));
        }
        if (!sequence && unknown && !encoding.explicitVr && length >= 8) {
            // An unknown tag whose value starts with an item is read as a sequence by the toolkit.
            const std::size_t got = m_input.read(bytes, 4);
            m_input.unread(bytes, got);
            sequence = got == 4 && read16(bytes, encoding.bigEndian) == 0xFFFE &&
                       read16(bytes + 2, encoding.bigEndian) == 0xE000;
        }
        if (sequence) {
            open(Frame::Sequence, false, length);
            return true;
        }
        if (m_open.empty() && isWanted(tag)) {
            return keepValue(tag, length);
        }
        if (m_input.skip(length) < length) {
            return ended(fmt::format("the data set ends inside the element {}", tagText(tag)));
        }
        return true;
    }

    bool isWanted(const DcmTagKey& tag) const
    {
        if (m_meta) {
            return tag == DCM_TransferSyntaxUID || tag == DCM_FileMetaInformationGroupLength;
        }
        return std::find(m_request.wanted.begin(), m_request.wanted.end(), tag) != m_request.wanted.end();
    }

    bool keepValue(const DcmTagKey& tag, std::uint32_t length)
    {
        if (length > m_request.maxValueLength) {
            return fail(fmt::format("the value of {} is {} bytes long, more than the {} that are read",
                                    tagText(tag), length, m_request.maxValueLength));
        }
        std::string value(length, '\0');
        if (m_input.read(reinterpret_cast<unsigned char*>(value.data()), length) < length) {
            return ended(fmt::format("the data set ends inside the element {}", tagText(tag)));
        }
        m_scan.elements.push_back(ScannedElement{tag, std::move(value)});
        return true;
    }

    CountingInput& m_input;
    const Encoding m_base;
    const ScanRequest& m_request;
    DataSetScan& m_scan;
    const bool m_meta;
    DcmTagKey m_lastWanted{0x0000, 0x0000};
    std::vector<Frame> m_open;
    std::size_t m_sequences = 0;
};

// The encoding of a data set without a meta header, guessed from its first element as the toolkit does:
// big endian where the group's high byte comes first, explicit VR where a VR follows the tag.
E_TransferSyntax guessSyntax(CountingInput& input)
{
    unsigned char bytes[6];
    const std::size_t got = input.read(bytes, sizeof bytes);
    input.unread(bytes, got);
    if (got < sizeof bytes) {
        return EXS_LittleEndianImplicit;
    }
    const bool bigEndian = bytes[0] == 0 && bytes[1] != 0;
    const bool explicitVr = vrKind(bytes + 4) != VrKind::Unknown;
    if (bigEndian) {
        return explicitVr ? EXS_BigEndianExplicit : EXS_BigEndianImplicit;
    }
    return explicitVr ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
}

std::string trimmedUid(std::string value)
{
    while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) {
        value.pop_back();
    }
    return value;
}

void walkDataSet(CountingInput& input, E_TransferSyntax syntax, const ScanRequest& request, DataSetScan& scan)
{
    const DcmXfer xfer(syntax);
    scan.syntax = syntax;
    Walker walker(input, Encoding{xfer.isExplicitVR(), xfer.isBigEndian()}, request, scan, false);
    walker.run();
}

} // namespace

DataSetScan scanFile(ScanInput& input, const ScanRequest& request)
{
    DataSetScan scan;
    CountingInput raw(input);
    unsigned char head[132];
    const std::size_t got = raw.read(head, sizeof head);
    const bool preamble = got == sizeof head && std::memcmp(head + 128, "DICM", 4) == 0;
    if (!preamble) {
        raw.unread(head, got);
    }
    // A meta header, after a preamble or without.
    unsigned char tag[2];
    const std::size_t tagGot = raw.read(tag, sizeof tag);
    raw.unread(tag, tagGot);
    E_TransferSyntax syntax = EXS_Unknown;
    std::string metaMismatch;
    if (tagGot == 2 && read16(tag, false) == 0x0002) {
        // The toolkit reads the meta header in the encoding its first element suggests (implicit VR where no
        // VR follows the tag), and so does the scan, or they would disagree on where its values end.
        DataSetScan meta;
        const DcmXfer metaSyntax(guessSyntax(raw));
        const std::uint64_t metaStart = raw.position();
        Walker walker(raw, Encoding{metaSyntax.isExplicitVR(), metaSyntax.isBigEndian()}, request, meta,
                      true);
        if (!walker.run()) {
            meta.error = "the meta header cannot be read: " + meta.error;
            meta.syntax = EXS_Unknown;
            return meta;
        }
        // The toolkit reads the meta header as far as its group length says, whatever the elements there:
        // where that is not where its elements of group 0002 end, the two would read different bytes.
        if (!meta.elements.empty() && meta.elements.front().tag == DCM_FileMetaInformationGroupLength &&
            meta.elements.front().value.size() == 4) {
            const std::uint32_t said =
                read32(reinterpret_cast<const unsigned char*>(meta.elements.front().value.data()),
                       metaSyntax.isBigEndian());
            const std::uint64_t walked = raw.position() - metaStart - 12;
            scan.plainFile = preamble && said == walked;
            if (said != walked) {
                metaMismatch = fmt::format(
                    "the meta header's group length says {} bytes, its elements take {}", said, walked);
            }
        }
        scan.depth = meta.depth;
        if (const std::string* uid = meta.value(DCM_TransferSyntaxUID)) {
            syntax = DcmXfer(trimmedUid(*uid).c_str()).getXfer();
        }
    }
    if (syntax == EXS_Unknown) {
        syntax = guessSyntax(raw);
    }
    if (DcmXfer(syntax).getStreamCompression() == ESC_none) {
        walkDataSet(raw, syntax, request, scan);
    } else {
        InflatingInput inflating(raw, request.inflatedLimit);
        CountingInput inflated(inflating);
        scan.deflated = true;
        walkDataSet(inflated, syntax, request, scan);
        scan.inflatedSize = inflating.total();
        scan.inflatedPastLimit = inflating.pastLimit();
    }
    // The data set is walked all the same, for its depth.
    if (scan.error.empty() && !metaMismatch.empty()) {
        scan.error = metaMismatch;
    }
    return scan;
}

DataSetScan scanDataSet(ScanInput& input, E_TransferSyntax syntax, const ScanRequest& request)
{
    DataSetScan scan;
    CountingInput counted(input);
    walkDataSet(counted, syntax, request, scan);
    return scan;
}

} // namespace Quillon::Dicom
