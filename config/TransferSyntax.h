#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Quillon {

// The transfer syntaxes that the Store tool can convert to, in the order it offers them.
enum class TransferSyntax
{
    ImplicitVrLittleEndian = 0,
    ExplicitVrLittleEndian = 1,
    ExplicitVrBigEndian = 2,
    JpegLossless = 3,
    JpegLossy8Bit = 4,
    JpegLossy12Bit = 5,
    JpegLsLossless = 6,
    JpegLsLossy = 7,
    Jpeg2000Lossless = 8,
    Jpeg2000Lossy = 9,
    RleLossless = 10
};

// Conversions of the catalogue; each throws std::logic_error for anything outside it.
std::string transferSyntaxName(TransferSyntax syntax);
std::string transferSyntaxUid(TransferSyntax syntax);
TransferSyntax transferSyntaxFromUid(const std::string& uid);
// The command line's name of a syntax: "jpeg2000-lossless", "jpeg-ls-lossless", "rle", "explicit-little", ...
std::string transferSyntaxKeyword(TransferSyntax syntax);
// The syntax of a command-line name; nothing for any other text.
std::optional<TransferSyntax> transferSyntaxFromKeyword(const std::string& keyword);
// Every syntax of the catalogue, in the order the Store tool offers them.
std::vector<TransferSyntax> transferSyntaxes();

} // namespace Quillon
