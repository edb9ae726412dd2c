#pragma once

#include <string>

namespace Quillon::Dicom {

// The peer of an association.
struct RemoteNode
{
    std::string aet;
    std::string host;
    int port = 0;
    // Whether the association is made in TLS, with the TLS settings in force (dicom/Tls.h).
    bool useTls = false;

    bool operator==(const RemoteNode& other) const
    {
        return aet == other.aet && host == other.host && port == other.port && useTls == other.useTls;
    }
    bool operator!=(const RemoteNode& other) const { return !(*this == other); }
};

// A TCP port a peer can be reached on or listened on: 1 to 65535.
constexpr bool isValidPort(long long port)
{
    return port >= 1 && port <= 65535;
}

} // namespace Quillon::Dicom
