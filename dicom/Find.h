#pragma once

#include "dicom/RemoteNode.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

class DcmDataset;

namespace Quillon {

class Reporter;

namespace Dicom {

// The SOP class of a query level: Modality Worklist (0), Patient Root (1) or Study Root (2 to 4, and any
// other value) Query/Retrieve Information Model - FIND.
std::string findSopClassUid(int queryLevel);

// What a C-FIND brought back.
struct FindOutcome
{
    // How many pending responses brought an identifier.
    std::size_t responses = 0;
    // The status of the final response. With stopped set, that of the answer to our C-CANCEL-RQ if it came in
    // time, else none: the peer sent no final status.
    std::optional<unsigned short> finalStatus;
    // The caller asked to stop while responses were awaited: a C-CANCEL-RQ was sent and the association
    // aborted.
    bool stopped = false;
};

// Whether a final C-FIND-RSP status is a success (0x0000), a cancel (0xFE00) or anything else.
bool isFindSuccess(unsigned short status);
bool isFindCancel(unsigned short status);

// The standard's name of a C-FIND-RSP status ("Success", "Pending", "Cancel", "Refused: Out of resources",
// ...).
std::string findStatusMeaning(unsigned short status);

// Sends one C-FIND-RQ with the query as its identifier and collects the responses until the final one,
// whatever its status. Every wait, also the one for the association, looks at stopRequested every
// stopPollInterval. A stop while the association is requested throws Dicom::Stopped; a stop while responses
// are awaited sends a C-CANCEL-RQ for the request, takes the final response if it comes within two seconds,
// aborts the association and returns. Every wait is bounded by the network limit; otherwise the association
// is released on the way out. The exchange is logged at Debug. Throws Dicom::Exception on every failure of
// the association or the exchange. Each identifier goes to onIdentifier as soon as it has arrived and is
// dropped after it: a query may bring a hundred thousand, which kept to the end would cost memory, and
// their release all at once would hold up every thread that frees memory meanwhile.
FindOutcome find(const std::string& ownAet, const RemoteNode& remote, const std::string& sopClassUid,
                 DcmDataset* query, Reporter* reporter, const std::function<bool()>& stopRequested,
                 const std::function<void(DcmDataset&)>& onIdentifier);

} // namespace Dicom
} // namespace Quillon
