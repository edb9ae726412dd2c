/*
 * Parses the entries of a caller list and matches a calling AE title and IPv4 address against
 * them. Both halves of an entry are trimmed when parsed, while matching compares the title
 * exactly, so callingAet must arrive without outer spaces.
 */
#include "server/Callers.h"

#include "dicom/Exception.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

namespace Quillon::Dicom {

namespace {

// The IPv4 addresses of a host name or address text; empty when it cannot be resolved.
std::set<std::string> addressesOf(const std::string& host)
{
    std::set<std::string> addresses;
    // AF_INET makes the cast to sockaddr_in below valid; SOCK_STREAM avoids a repeated entry per
    // socket type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) {
            addresses.insert(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

} // namespace

std::string withoutOuterSpaces(const std::string& text)
{
    // " AE 1 " gives first 1 and last 4, so 4 characters remain: "AE 1". Text of spaces only
    // becomes empty.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

AllowedCaller parseAllowedCaller(const std::string& text)
{
    const std::string::size_type at = text.find('@');
    // Without '@' the first substr takes the whole text. The host needs the npos test, since npos
    // + 1 wraps to 0 and would copy the title into it.
    AllowedCaller caller{withoutOuterSpaces(text.substr(0, at)),
                         at == std::string::npos ? "" : withoutOuterSpaces(text.substr(at + 1))};
    if (caller.aet.empty() || caller.aet.size() > 16) {
        throw Exception(
            fmt::format("'{}' is no allowed caller: the AE title must have 1 to 16 characters", text));
    }
    // "AET@" is refused because an empty host would match a caller from anywhere.
    if (at != std::string::npos && caller.host.empty()) {
        throw Exception(fmt::format("'{}' is no allowed caller: the host after '@' is missing", text));
    }
    return caller;
}

bool isAllowedCaller(const std::vector<AllowedCaller>& allowed, const std::string& callingAet,
                     const std::string& peerAddress)
{
    return std::any_of(allowed.begin(), allowed.end(), [&](const AllowedCaller& caller) {
        if (caller.aet != callingAet) {
            return false;
        }
        // Names are resolved only after these cheap tests, afresh on each call, so a changed DNS
        // entry can take effect. A failed lookup matches nothing, and the search goes on to later
        // entries.
        if (caller.host.empty() || caller.host == peerAddress) {
            return true;
        }
        return addressesOf(caller.host).count(peerAddress) > 0;
    });
}

} // namespace Quillon::Dicom
