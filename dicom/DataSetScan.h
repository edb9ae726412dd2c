#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Quillon::Dicom {

// The deepest nesting of sequences that Orvane hands to the toolkit's reader, which recurses for each level
// and overflows the stack some thousands of levels down. Real objects nest a handful of levels.
constexpr std::size_t maxSequenceDepth = 64;

// The most bytes that a deflated data set may inflate to before reading it is refused: the toolkit inflates a
// whole data set into memory.
constexpr std::uint64_t maxInflatedSize = std::uint64_t(256) << 20;

// Bytes read in order, from a file, a buffer or an inflation of either.
class ScanInput
{
public:
    virtual ~ScanInput() = default;
    // Copies up to `size` bytes into `into`; fewer only where the input ends or fails.
    virtual std::size_t read(unsigned char* into, std::size_t size) = 0;
    // Passes over up to `size` bytes; fewer only where the input ends or fails.
    virtual std::uint64_t skip(std::uint64_t size) = 0;
    // Why the input ended before its bytes did, in words (a read error, a damaged or oversized deflated
    // stream); empty when it ended where its bytes end.
    virtual std::string failure() const { return {}; }
};

// The bytes of a buffer that the caller keeps alive.
class MemoryInput : public ScanInput
{
public:
    MemoryInput(const void* bytes, std::size_t size);
    std::size_t read(unsigned char* into, std::size_t size) override;
    std::uint64_t skip(std::uint64_t size) override;

private:
    const unsigned char* m_bytes;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The bytes of a file, read in blocks through a descriptor from its start; values passed over are not read.
// The descriptor is read with pread, so its own offset stays where it was.
class FileInput : public ScanInput
{
public:
    // Opens the file; throws Exception naming it when it cannot be opened.
    explicit FileInput(const std::filesystem::path& path);
    // Reads an open descriptor that the caller keeps open.
    explicit FileInput(int descriptor);
    ~FileInput() override;
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    std::size_t read(unsigned char* into, std::size_t size) override;
    std::uint64_t skip(std::uint64_t size) override;
    std::string failure() const override { return m_failure; }

private:
    bool fill();

    int m_descriptor = -1;
    bool m_owned = false;
    std::uint64_t m_size = 0;   // the file's size when opened
    std::uint64_t m_offset = 0; // of the first byte in the block
    std::vector<unsigned char> m_block;
    std::size_t m_blockAt = 0;
    std::size_t m_blockEnd = 0;
    std::string m_failure;
};

// A top-level element of the data set whose value was asked for, its bytes as written (padding and all).
struct ScannedElement
{
    DcmTagKey tag;
    std::string value;
};

// What a scan looks for and where it ends.
struct ScanRequest
{
    // Top-level elements of the data set whose values are wanted (the meta header's are not looked at).
    std::vector<DcmTagKey> wanted;
    // The scan ends before the first top-level element past the last wanted one (so that a deflated data set
    // is inflated no further than needed); the depth then covers what was read.
    bool stopAfterWanted = false;
    // The scan ends before the first top-level element at or past this tag, where the toolkit's readUntilTag
    // stops.
    DcmTagKey stopTag = DCM_UndefinedTagKey;
    // A deflated data set that inflates past this many bytes ends the scan with an error.
    std::uint64_t inflatedLimit = maxInflatedSize;
    // A wanted value longer than this ends the scan with an error instead of being allocated.
    std::uint32_t maxValueLength = 64 * 1024;
};

// What a scan found.
struct DataSetScan
{
    // The data set's transfer syntax: the meta header's, or guessed from the data set's first bytes.
    E_TransferSyntax syntax = EXS_Unknown;
    bool deflated = false;
    // The file has a preamble, "DICM" and a meta header of group 0002 that ends where its group length says:
    // the toolkit reads such a file as the scan does, where it guesses for any other.
    bool plainFile = false;
    // The deepest nesting of sequences met: 1 for a sequence at the top level, 2 for one in its items.
    std::size_t depth = 0;
    // The bytes that a deflated data set inflated to before the scan ended.
    std::uint64_t inflatedSize = 0;
    bool inflatedPastLimit = false;
    // The wanted elements found, in the order of the data set.
    std::vector<ScannedElement> elements;
    // Why the scan ended before its end, in words; empty when it got there.
    std::string error;
    // The error is the end of the input inside the data set: a buffer that holds the start of a longer file
    // may hold the rest further on.
    bool inputEnded = false;

    // The value of a wanted element, nothing when the data set has none.
    const std::string* value(const DcmTagKey& tag) const;
};

// Scans a DICOM file: a preamble and meta header when there are, then the data set in the meta header's
// transfer syntax (guessed from its first bytes when there is none), inflated where it is deflated. Walks
// every element, item and delimiter without recursion: the nesting is held in a list whose size follows the
// bytes read. Never reads past the input and takes no length on trust. Errors are in the result, in words.
DataSetScan scanFile(ScanInput& input, const ScanRequest& request = {});

// Scans a data set without meta header in a known transfer syntax (not a deflated one).
DataSetScan scanDataSet(ScanInput& input, E_TransferSyntax syntax, const ScanRequest& request = {});

} // namespace Quillon::Dicom
