#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// How the test peer behaves, as chosen on its command line.
struct PeerOptions
{
    // What happens to an incoming association.
    enum class AssociationMode
    {
        Accept,      // accept every proposed context that is not refused
        Reject,      // A-ASSOCIATE-RJ, permanent, by the service user, no reason given
        NoContext,   // accept the association but refuse every context
        Silent,      // take the TCP connection and never send or read anything
        Unreachable, // listen, but never take a connection: the backlog is full, connects hang
    };

    // What happens to requests on an accepted association.
    enum class RequestMode
    {
        Answer,     // answer as configured
        Silent,     // read nothing, answer nothing
        HangUp,     // close the connection when the first request arrives
        Unanswered, // read every request, answer none, and say how the association ends
    };

    // What the peer does with a storage commitment request.
    enum class ActionResponse
    {
        Answer,   // answer it, then go on as the event options say
        Never,    // read it, say so and never answer; releases and aborts are still seen
        ThenDeaf, // answer it, then read nothing more: a release is never answered
    };

    enum class EventChannel
    {
        None,
        Same, // the commitment result follows the N-ACTION-RSP on the same association
        New,  // the commitment result goes over a new association that the peer opens
        Open, // on the same association while the caller keeps it open, else on a new one
    };

    int port = 0;
    std::string aet = "TESTPEER";
    int lifetimeSeconds = 30;
    int associations = 0; // 0: no limit
    AssociationMode associationMode = AssociationMode::Accept;
    // How long the peer waits before it answers an association request.
    int associationDelayMs = 0;
    std::set<std::string> refusedSopClasses;
    // Transfer syntaxes a context may be accepted in; empty: the first proposed one.
    std::set<std::string> acceptedSyntaxes;
    RequestMode requestMode = RequestMode::Answer;
    // Answer this many requests of an association, then read nothing more and stay silent.
    std::optional<int> answerThenSilent;
    Uint16 status = 0x0000;
    std::optional<Uint16> replyCommand;
    int findPending = 0;
    bool findPendingWithoutDataset = false;
    Uint16 findPendingStatus = 0xFF00;
    // After the pending responses, no final response: the peer waits for a C-CANCEL-RQ and answers it.
    bool findStall = false;
    std::vector<std::pair<DcmTagKey, std::string>> findValues;
    // Every pending identifier holds sequences nested this deep (0: none).
    int findNesting = 0;
    ActionResponse actionResponse = ActionResponse::Answer;
    // A release request is read and never answered.
    bool releaseUnanswered = false;
    EventChannel eventChannel = EventChannel::None;
    std::string eventHost;
    int eventPort = 0;
    std::string eventAet = "ORVANE";
    std::string eventSopClass;
    int eventCount = 1;
    Uint16 eventType = 1;
    int eventDelayMs = 0;
    // Reports for another transaction sent before the right ones.
    int eventForeign = 0;
    bool eventWithoutDataset = false;
    // The first event report sends its command and the first part of its data set, never the rest.
    bool eventDatasetStalls = false;
    // The association that would carry the first report is aborted instead.
    bool eventAbort = false;
    // Failure Reasons of the first requested instances; the others are committed.
    std::vector<Uint16> eventFailures;
    // The last requested instances that the result leaves out.
    int eventOmit = 0;
    // Before the event association, a connection to the event address that says nothing.
    bool eventSilentCaller = false;
    // Before the event association, a connection to the event address that sends the start of an
    // association request and then nothing.
    bool eventStalledCaller = false;
    // The event association proposes the SCP role and sends nothing unless it is accepted.
    bool eventScpRole = false;
    // No event report goes out before this many commitment requests have arrived, on any association.
    int eventAfterRequests = 0;
    // A C-GET-RQ is answered with this many small secondary capture instances, sent by C-STORE on the same
    // association; the storage contexts are accepted with the role proposed.
    int getCount = 0;
    // A C-CANCEL-RQ during a C-GET is said and passed over: the sub-operations go on to --get-count, each
    // sent before the response to the one before is read.
    bool getIgnoreCancel = false;
    // A pause before each C-STORE sub-operation of a C-GET or a C-MOVE.
    int subOperationDelayMs = 0;
    // The sub-operation of this number (from 1) sends its command and the first part of its data set, never
    // the rest; 0: none.
    int subOperationStalls = 0;
    // A C-MOVE-RQ to this destination AE title is answered with moveCount such instances, sent by C-STORE
    // over a new association to moveHost:movePort; any other destination is unknown.
    std::string moveAet;
    std::string moveHost;
    int movePort = 0;
    int moveCount = 1;
    // A C-MOVE sends no pending responses, only the final one.
    bool moveNoPending = false;
    // TLS: with a certificate, the peer listens in TLS and opens its event associations in TLS.
    std::string tlsCertificate;
    std::string tlsKey;
    std::vector<std::string> tlsTrusted;
    // A caller must present a certificate that a trusted CA has signed.
    bool tlsRequireClientCertificate = false;
};

// The command fields that --reply-command can send.
bool isSupportedReplyCommand(Uint16 commandField);

// Parses the command line. On --help prints the usage and returns nothing with exitCode 0; on an error prints
// the reason and the usage and returns nothing with exitCode 2.
std::optional<PeerOptions> parsePeerOptions(int argc, char** argv, int& exitCode);
