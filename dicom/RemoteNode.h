#pragma once

#include <string>

namespace Quillon::Dicom {

// The peer of an association.
struct RemoteNode
{
    std::string aet;
    std::string host;
    int port = 0;

    bool operator==(const RemoteNode& other) const
    {
        return aet == other.aet && host == other.host && port == other.port;
    }
    bool operator!=(const RemoteNode& other) const { return !(*this == other); }
};

} // namespace Quillon::Dicom
