#pragma once

#include <string>
#include <vector>

namespace Quillon::Dicom {

// A caller that may open associations: its AE title, and the host it must come from when host is not empty
// (a name or an IPv4 address).
struct AllowedCaller
{
    std::string aet;
    std::string host;
};

// "AET" or "AET@HOST"; throws Exception for an empty AE title or one over 16 characters.
AllowedCaller parseAllowedCaller(const std::string& text);

// Whether the caller with this AE title at this IPv4 address is on the list: its AE title is there, without a
// host or with a host that is the address or resolves to it. An empty list allows nobody; the listener does
// not ask it then.
bool isAllowedCaller(const std::vector<AllowedCaller>& allowed, const std::string& callingAet,
                     const std::string& peerAddress);

// The text without the spaces before and after it, as AE titles are compared.
std::string withoutOuterSpaces(const std::string& text);

} // namespace Quillon::Dicom
