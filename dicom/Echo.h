#pragma once

#include "dicom/RemoteNode.h"

#include <string>

namespace Quillon {

class Reporter;

namespace Dicom {

// Sends one C-ECHO-RQ to the remote node and checks the response. Returns normally on an accepted status and
// throws Dicom::Exception otherwise. The whole exchange is logged at Debug through the reporter.
void echo(const std::string& ownAet, const RemoteNode& remote, Reporter* reporter);

} // namespace Dicom
} // namespace Quillon
