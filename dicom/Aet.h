#pragma once

#include <string>
#include <vector>

namespace Quillon::Dicom {

enum class AetViolation
{
    Empty = 0,
    TooLong = 1,
    InvalidCharacter = 2,
    OnlySpaces = 3
};

// Checks an AE title (UTF-8 bytes) and returns every rule it breaks, in the order above.
std::vector<AetViolation> checkAet(const std::string& aet);

} // namespace Quillon::Dicom
