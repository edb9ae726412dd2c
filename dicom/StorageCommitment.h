#pragma once

#include "config/Tool.h"
#include "dicom/RemoteNode.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;

namespace Quillon {

class Reporter;

// Where and how long the commitment result is awaited.
struct StorageCommitmentResultSettings
{
    ResultChannel resultChannel = ResultChannel::NewAssociation;
    std::chrono::seconds waitTimeout{600};
    // The port on which the new association is accepted; 0 lets the system pick one.
    int listenPort = 12345;
};

namespace Dicom {

// One instance as a commitment request or result names it.
struct SopReference
{
    std::string sopClassUid;
    std::string sopInstanceUid;
};

// An instance that the remote node could not commit, with the Failure Reason (0008,1197) if it gave one.
struct FailedSopReference
{
    SopReference reference;
    std::optional<unsigned short> failureReason;
};

// What one N-EVENT-REPORT-RQ says about the instances of a transaction.
struct CommitmentReport
{
    std::vector<SopReference> committed;
    std::vector<FailedSopReference> failed;
};

// The end of a storage commitment exchange.
struct StorageCommitmentOutcome
{
    // The Transaction UID of the request, new for every request.
    std::string transactionUid;
    // The reports for this transaction, in the order received; reports for other transactions are left out.
    std::vector<CommitmentReport> reports;
    // The caller asked to stop before a result for this transaction arrived; what was open is aborted.
    bool stopped = false;
};

// The reading of an event report's information: the Referenced SOP Sequence and the Failed SOP Sequence.
CommitmentReport readCommitmentReport(DcmDataset& eventInformation);

// The meaning of a Failure Reason as the standard names it, such as "Processing failure" for 0x0110; "Unknown
// failure reason" for values it does not name.
std::string failureReasonMeaning(unsigned short reason);

// What became of one requested instance.
struct InstanceCommitment
{
    enum class State
    {
        Committed,
        Failed,
        NotReported
    };

    SopReference reference;
    State state = State::NotReported;
    std::optional<unsigned short> failureReason;
};

// The state of every requested instance, in the order of the request. Instances are matched by SOP Instance
// UID; when several reports name one, the later report counts.
std::vector<InstanceCommitment> commitmentOfInstances(const std::vector<SopReference>& requested,
                                                      const std::vector<CommitmentReport>& reports);

// Asks the remote node with one N-ACTION-RQ to commit the instances and waits for the N-EVENT-REPORT-RQ
// that carries the result of this transaction, on the same association or on a new association that the
// remote node opens towards settings.listenPort. Every report is answered; reports for other transactions
// are logged as a Warning and the wait goes on. In the new-association mode the listening network is opened
// before the request is sent, and the first association is released right after the N-ACTION-RSP; callers
// on the listen port are served in the order in which they start to talk, so one that connects and stays
// silent keeps no other from being served. Every wait after the request looks at stopRequested every 0.2
// seconds and ends by settings.waitTimeout, counted from the request; a single receive also ends after the
// network limit. A stop or a wait that runs out aborts what is still open instead of releasing it, also a
// release that the remote node leaves unanswered after the result. The exchange is logged at Debug, the
// Transaction UID at Info. Throws Dicom::Exception on every failure.
StorageCommitmentOutcome storageCommitment(const std::string& ownAet, const RemoteNode& remote,
                                           const std::vector<SopReference>& instances,
                                           const StorageCommitmentResultSettings& settings,
                                           Reporter* reporter,
                                           const std::function<bool()>& stopRequested = {});

} // namespace Dicom
} // namespace Quillon
