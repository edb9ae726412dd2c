#pragma once

#include "dicom/ReceivedFile.h"
#include "dicom/RemoteNode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;

namespace Quillon {

class Reporter;

namespace Dicom {

// What a retrieve asks for: the patient (Patient Root), or a study, series or image (Study Root).
enum class RetrieveLevel
{
    Patient,
    Study,
    Series,
    Image
};

// How the instances come: C-MOVE sends them to a destination AE title on associations of the peer's own,
// C-GET sends them back on the association of the request.
enum class RetrieveMethod
{
    Move,
    Get
};

// The QueryRetrieveLevel value of a level: "PATIENT", "STUDY", "SERIES" or "IMAGE".
const char* retrieveLevelName(RetrieveLevel level);

// The SOP class of the request: Patient Root for the patient level, Study Root for the others.
std::string retrieveSopClassUid(RetrieveMethod method, RetrieveLevel level);

// The sub-operation counts of a C-MOVE or C-GET response; -1 where the response did not give one.
struct RetrieveCounts
{
    int remaining = -1;
    int completed = -1;
    int failed = -1;
    int warning = -1;
};

// What became of one request.
struct RetrieveResult
{
    // The status of the final response; none when it did not come (the association failed or was stopped).
    std::optional<unsigned short> finalStatus;
    // The counts of the final response, else of the last pending one.
    RetrieveCounts counts;
    // The Failed SOP Instance UID List of the final response.
    std::vector<std::string> failedInstances;
    // The Error Comment of the final response, if any.
    std::string errorComment;
};

struct RetrieveOutcome
{
    // One per request sent, in order; requests after a failure or a stop are not sent.
    std::vector<RetrieveResult> results;
    // The caller asked to stop: a C-CANCEL-RQ was sent for the request under way and the association aborted.
    bool stopped = false;
};

// What a retrieve tells while it runs, on the caller's thread.
class RetrieveObserver
{
public:
    virtual ~RetrieveObserver() = default;
    // A pending (or the final) response of request number index has given counts.
    virtual void progress(std::size_t /*index*/, const RetrieveCounts& /*counts*/) {}
    // An instance that a C-GET brought has been kept.
    virtual void instanceKept(const KeptFile& /*file*/) {}
};

struct RetrieveRequest
{
    std::string ownAet;
    RemoteNode remote;
    RetrieveLevel level = RetrieveLevel::Study;
    RetrieveMethod method = RetrieveMethod::Move;
    // C-MOVE: the AE title the peer sends the instances to.
    std::string moveDestination;
    // One request each, in order; QueryRetrieveLevel is set from level.
    std::vector<DcmDataset*> identifiers;
    // C-GET: the storage SOP classes to offer to take; empty offers the common image and document classes.
    std::vector<std::string> storageClasses;
    // C-GET: where the instances are kept.
    ReceivedFileWriter* writer = nullptr;
    // C-MOVE to our own receiver: a count of what has arrived there for the move so far (associations opened,
    // instances kept), read from the retrieve's thread. Pending responses are optional, so while this count
    // grows the wait for the next C-MOVE response goes on; the network limit counts from the last arrival.
    std::function<std::uint64_t()> moveArrivals;
};

// Whether a final C-MOVE or C-GET status is a success (0x0000), a warning (0xB000: some sub-operations
// failed) or a cancel (0xFE00).
bool isRetrieveSuccess(unsigned short status);
bool isRetrieveWarning(unsigned short status);
bool isRetrieveCancel(unsigned short status);
// The status that a C-MOVE to a destination the peer does not know ends with.
constexpr unsigned short moveDestinationUnknown = 0xA801;

// The standard's name of a C-MOVE or C-GET response status.
std::string retrieveStatusMeaning(unsigned short status);

// The storage SOP classes a C-GET offers to take when it does not know what comes: the common image classes
// and document classes.
const std::vector<std::string>& commonImageStorageClasses();
const std::vector<std::string>& commonDocumentStorageClasses();

// The presentation contexts a C-GET proposes for the storage classes, with the SCP role: for each class the
// uncompressed syntaxes and, for an image class, a second context with the compressed syntaxes the receiver
// takes; together with the retrieve context itself at most 128. Classes that do not fit are listed in
// leftOut.
struct GetContexts
{
    std::vector<std::string> storageContextClasses; // one entry per storage context, in order
    std::vector<std::vector<std::string>> storageContextSyntaxes;
    std::vector<std::string> leftOut;
};
GetContexts getStorageContexts(const std::vector<std::string>& storageClasses);

// Opens one association and sends one C-MOVE-RQ or C-GET-RQ per identifier, one after the other, each to its
// final response; the instances of a C-GET are received on the same association and kept through the writer.
// The progress of each request and each kept instance go to the observer. Every wait looks at stopRequested:
// a stop while a request runs sends a C-CANCEL-RQ for it, takes its final response if it comes within
// cancelAnswerWait (still answering the C-STORE requests of a C-GET that cross it), aborts the association
// and returns. The stop bounds a peer that ignores the cancel: no C-STORE sub-operation is served once that
// wait has passed, and a data set still arriving then is cut short (its file is not kept). A stop while the
// association is requested throws Dicom::Stopped. A final status that is neither success nor warning ends the
// requests there. Throws Dicom::Exception when the association or an exchange fails.
RetrieveOutcome retrieve(const RetrieveRequest& request, Reporter* reporter, RetrieveObserver* observer,
                         const std::function<bool()>& stopRequested = {});

} // namespace Dicom
} // namespace Quillon
