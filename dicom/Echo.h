#pragma once

#include "dicom/RemoteNode.h"

#include <functional>
#include <string>

namespace Quillon {

class Reporter;

namespace Dicom {

// Sends one C-ECHO-RQ to the remote node and checks the response. Returns the response's status when it is
// accepted (success or a warning) and throws Dicom::Exception otherwise. The whole exchange is logged at
// Debug through the reporter; the association is released before the function returns. Every wait, also the
// one for the association, looks at stopRequested every stopPollInterval; a stop aborts the association, if
// there is one, and throws Dicom::Stopped.
unsigned short echo(const std::string& ownAet, const RemoteNode& remote, Reporter* reporter,
                    const std::function<bool()>& stopRequested = {});

} // namespace Dicom
} // namespace Quillon
