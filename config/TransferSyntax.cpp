/*
 * Converts transfer syntaxes to and from display names, DICOM UIDs and command-line keywords, all
 * out of one table. Lookups that start from a syntax go through find and throw when it returns
 * null, while those that start from text scan the table themselves. An unlisted UID throws, but an
 * unlisted keyword gives an empty optional, so the caller can treat it as ordinary input.
 */
#include "config/TransferSyntax.h"

#include <array>
#include <stdexcept>

namespace Quillon {

namespace {

struct Entry
{
    TransferSyntax syntax;
    const char* name;
    const char* uid;
    // The name on the command line: lower case with hyphens.
    const char* keyword;
};

// Row order matters, since transferSyntaxes returns the rows as they stand. The array size is set
// by hand: a new row needs a larger number, and a number larger than the rows leaves zeroed
// entries whose null strings break the text comparisons.
const std::array<Entry, 11> catalogue{{
    {TransferSyntax::ImplicitVrLittleEndian, "Implicit VR - Little Endian", "1.2.840.10008.1.2",
     "implicit-little"},
    {TransferSyntax::ExplicitVrLittleEndian, "Explicit VR - Little Endian", "1.2.840.10008.1.2.1",
     "explicit-little"},
    {TransferSyntax::ExplicitVrBigEndian, "Explicit VR - Big Endian", "1.2.840.10008.1.2.2", "explicit-big"},
    {TransferSyntax::JpegLossless, "JPEG Lossless", "1.2.840.10008.1.2.4.70", "jpeg-lossless"},
    {TransferSyntax::JpegLossy8Bit, "JPEG Lossy (8-bit)", "1.2.840.10008.1.2.4.50", "jpeg-lossy-8bit"},
    {TransferSyntax::JpegLossy12Bit, "JPEG Lossy (12-bit)", "1.2.840.10008.1.2.4.51", "jpeg-lossy-12bit"},
    {TransferSyntax::JpegLsLossless, "JPEG-LS Lossless", "1.2.840.10008.1.2.4.80", "jpeg-ls-lossless"},
    {TransferSyntax::JpegLsLossy, "JPEG-LS Lossy", "1.2.840.10008.1.2.4.81", "jpeg-ls-lossy"},
    {TransferSyntax::Jpeg2000Lossless, "JPEG 2000 Lossless", "1.2.840.10008.1.2.4.90", "jpeg2000-lossless"},
    {TransferSyntax::Jpeg2000Lossy, "JPEG 2000 Lossy", "1.2.840.10008.1.2.4.91", "jpeg2000-lossy"},
    {TransferSyntax::RleLossless, "RLE Lossless", "1.2.840.10008.1.2.5", "rle"},
}};

// The returned pointer refers to the static table, so it stays valid after the call and must not
// be freed.
const Entry* find(TransferSyntax syntax)
{
    for (const auto& entry : catalogue) {
        if (entry.syntax == syntax) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

std::string transferSyntaxName(TransferSyntax syntax)
{
    if (const auto* entry = find(syntax)) {
        return entry->name;
    }
    throw std::logic_error("No name for TransferSyntax " + std::to_string(static_cast<int>(syntax)));
}

std::string transferSyntaxUid(TransferSyntax syntax)
{
    if (const auto* entry = find(syntax)) {
        return entry->uid;
    }
    throw std::logic_error("Unable to convert TransferSyntax " + std::to_string(static_cast<int>(syntax)) +
                           " to UID");
}

TransferSyntax transferSyntaxFromUid(const std::string& uid)
{
    for (const auto& entry : catalogue) {
        // The whole string must match, so "1.2.840.10008.1.2" does not pick up the longer UIDs
        // that begin with it, and a UID with padding is not found.
        if (uid == entry.uid) {
            return entry.syntax;
        }
    }
    throw std::logic_error("Unable to convert UID '" + uid + "' to TransferSyntax");
}

std::string transferSyntaxKeyword(TransferSyntax syntax)
{
    if (const auto* entry = find(syntax)) {
        return entry->keyword;
    }
    throw std::logic_error("No keyword for TransferSyntax " + std::to_string(static_cast<int>(syntax)));
}

std::optional<TransferSyntax> transferSyntaxFromKeyword(const std::string& keyword)
{
    for (const auto& entry : catalogue) {
        if (keyword == entry.keyword) {
            return entry.syntax;
        }
    }
    return std::nullopt;
}

std::vector<TransferSyntax> transferSyntaxes()
{
    std::vector<TransferSyntax> all;
    for (const auto& entry : catalogue) {
        all.push_back(entry.syntax);
    }
    return all;
}

} // namespace Quillon
