/*
 * Tests an AE title against independent rules and collects the violations, so one title can yield
 * several. Lengths count bytes, not characters.
 */
#include "dicom/Aet.h"

#include <algorithm>

namespace Quillon::Dicom {

namespace {

constexpr std::size_t maxAetLength = 16;

// The default character repertoire without control characters and without the backslash.
bool isAllowed(unsigned char c)
{
    return c >= 0x20 && c <= 0x7E && c != '\\';
}

} // namespace

std::vector<AetViolation> checkAet(const std::string& aet)
{
    std::vector<AetViolation> violations;
    if (aet.empty()) {
        violations.push_back(AetViolation::Empty);
    }
    if (aet.size() > maxAetLength) {
        violations.push_back(AetViolation::TooLong);
    }
    // The conversion to unsigned char turns bytes of multi-byte UTF-8 characters into values above
    // 0x7E, which are refused.
    if (!aet.empty() && !std::all_of(aet.begin(), aet.end(), [](char c) { return isAllowed(c); })) {
        violations.push_back(AetViolation::InvalidCharacter);
    }
    // Twenty spaces are reported as TooLong alone.
    if (!aet.empty() && aet.size() <= maxAetLength &&
        std::all_of(aet.begin(), aet.end(), [](char c) { return c == ' '; })) {
        violations.push_back(AetViolation::OnlySpaces);
    }
    return violations;
}

} // namespace Quillon::Dicom
