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
};

const std::array<Entry, 11> catalogue{{
    {TransferSyntax::ImplicitVrLittleEndian, "Implicit VR - Little Endian", "1.2.840.10008.1.2"},
    {TransferSyntax::ExplicitVrLittleEndian, "Explicit VR - Little Endian", "1.2.840.10008.1.2.1"},
    {TransferSyntax::ExplicitVrBigEndian, "Explicit VR - Big Endian", "1.2.840.10008.1.2.2"},
    {TransferSyntax::JpegLossless, "JPEG Lossless", "1.2.840.10008.1.2.4.70"},
    {TransferSyntax::JpegLossy8Bit, "JPEG Lossy (8-bit)", "1.2.840.10008.1.2.4.50"},
    {TransferSyntax::JpegLossy12Bit, "JPEG Lossy (12-bit)", "1.2.840.10008.1.2.4.51"},
    {TransferSyntax::JpegLsLossless, "JPEG-LS Lossless", "1.2.840.10008.1.2.4.80"},
    {TransferSyntax::JpegLsLossy, "JPEG-LS Lossy", "1.2.840.10008.1.2.4.81"},
    {TransferSyntax::Jpeg2000Lossless, "JPEG 2000 Lossless", "1.2.840.10008.1.2.4.90"},
    {TransferSyntax::Jpeg2000Lossy, "JPEG 2000 Lossy", "1.2.840.10008.1.2.4.91"},
    {TransferSyntax::RleLossless, "RLE Lossless", "1.2.840.10008.1.2.5"},
}};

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
        if (uid == entry.uid) {
            return entry.syntax;
        }
    }
    throw std::logic_error("Unable to convert UID '" + uid + "' to TransferSyntax");
}

} // namespace Quillon
