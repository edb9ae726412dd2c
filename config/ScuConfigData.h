#pragma once

#include "config/Tool.h"
#include "dicom/RemoteNode.h"

#include <string>

namespace Quillon {

// What a network tool needs to reach its peer: the own AE title and the remote node.
struct ScuConfigData
{
    std::string ownAet;
    Dicom::RemoteNode remote;

    bool operator==(const ScuConfigData& other) const
    {
        return ownAet == other.ownAet && remote == other.remote;
    }
    bool operator!=(const ScuConfigData& other) const { return !(*this == other); }
};

// A network tool's current configuration, as handed from one page to another.
struct ToolScuConfig
{
    Tool tool;
    ScuConfigData config;
};

} // namespace Quillon
