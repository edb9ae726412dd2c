#pragma once

#include "dicom/Connection.h"
#include "dicom/Exception.h"
#include "dicom/RemoteNode.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace Quillon {

class Reporter;

namespace Dicom {

class TlsLayer;

// One proposed presentation context: a SOP class and its transfer syntaxes in order of preference.
struct PresentationContext
{
    std::string abstractSyntax;
    std::vector<std::string> transferSyntaxes;
    // The role proposed for us; the SCP role lets the peer send us C-STORE requests of the class (C-GET).
    T_ASC_SC_ROLE role = ASC_SC_ROLE_DEFAULT;
};

// Explicit VR Little Endian, then Implicit VR Little Endian.
const std::vector<std::string>& standardTransferSyntaxes();

// The longest calling or called presentation address that an association request may carry.
constexpr std::size_t maxPresentationAddressLength = 63;

// The calling presentation address for a local host name; throws if it is too long.
std::string localPresentationAddress(const std::string& hostName);

// The called presentation address "host:port"; throws if it is too long.
std::string peerPresentationAddress(const std::string& host, int port);

// Thrown when a wait of the DICOM layer ended because the user asked the job to stop.
class Stopped : public Exception
{
public:
    Stopped() : Exception("Stopped by the user") {}
};

// An association requested from a remote node. The constructor opens it (or throws Dicom::Exception, leaving
// nothing behind); the destructor releases it. The negotiation is logged at Debug through the reporter.
//
// With stopRequested, the wait for the connection and for the peer's answer looks at it every
// stopPollInterval and throws Stopped once it is true. The toolkit's request cannot be interrupted, so it
// then runs on by itself until the peer answers or the network limit ends it, and frees what it holds
// (aborting an association that came about after all); the caller holds nothing of it any more. The release
// in the destructor is given up for an abort as soon as stopRequested is true.
class Association
{
public:
    Association(const std::string& ownAet, const RemoteNode& remote,
                const std::vector<PresentationContext>& contexts, Reporter* reporter,
                const std::function<bool()>& stopRequested = {});
    ~Association();

    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;

    // The open toolkit association, for the caller's DIMSE calls.
    T_ASC_Association* get() const { return association; }

    // The message ID for the next request on this association: 1, 2, ...
    unsigned short nextMessageId();

    // Ends the association at once with an A-ABORT, for a caller that must not wait for the peer's answer to
    // a release. Nothing is left open afterwards; the destructor then has nothing to do.
    void abort() noexcept;

private:
    void open(const std::string& ownAet, const RemoteNode& remote,
              const std::vector<PresentationContext>& contexts, Reporter* reporter,
              const std::function<bool()>& stopRequested);
    OFCondition request(const std::function<bool()>& stopRequested);
    void tearDown() noexcept;
    // Releases the association, giving the release up for an abort when a stop comes first.
    void releaseUnlessStopped() noexcept;

    std::function<bool()> stop;
    T_ASC_Network* network = nullptr;
    // The TLS layer that the network owns, when the association uses TLS.
    TlsLayer* tls = nullptr;
    T_ASC_Parameters* parameters = nullptr;
    T_ASC_Association* association = nullptr;
    bool abortOnTearDown = false;
};

// Drops an acceptor network that the caller has initialised itself, when the scope ends.
class NetworkGuard
{
public:
    NetworkGuard(T_ASC_Network** network, Reporter* reporter) : network(network), reporter(reporter) {}
    ~NetworkGuard();

    NetworkGuard(const NetworkGuard&) = delete;
    NetworkGuard& operator=(const NetworkGuard&) = delete;

    // Hands the network back to the caller, who then drops it.
    void dismiss() { active = false; }

private:
    T_ASC_Network** network;
    Reporter* reporter;
    bool active = true;
};

// Whether a C-ECHO, C-STORE or N-ACTION response status counts as done: success, any 0xBxxx warning, and the
// warnings 0x0001, 0x0107 and 0x0116.
bool isAcceptedStatus(unsigned short status);

// Receives one command on an association, waiting at most networkTimeout().
OFCondition receiveCommand(T_ASC_Association* association, T_ASC_PresentationContextID* presentationContextId,
                           T_DIMSE_Message* message);

// Receives one command as receiveCommand does, but looks at stopRequested every stopPollInterval while it
// waits. When a stop is requested before a command has arrived, returns with stopped set and nothing
// received.
OFCondition receiveCommandUnlessStopped(T_ASC_Association* association,
                                        T_ASC_PresentationContextID* presentationContextId,
                                        T_DIMSE_Message* message, const std::function<bool()>& stopRequested,
                                        bool& stopped);

// As above, but waits at most until deadline instead of networkTimeout(); a wait that reaches the deadline
// returns DIMSE_NODATAAVAILABLE.
OFCondition receiveCommandUnlessStopped(T_ASC_Association* association,
                                        T_ASC_PresentationContextID* presentationContextId,
                                        T_DIMSE_Message* message, const std::function<bool()>& stopRequested,
                                        bool& stopped, std::chrono::steady_clock::time_point deadline);

// "Unknown Status: {0:#x}", as the toolkit words a status it has no name for. Its own text for such a code is
// written into one static buffer that concurrent jobs would share, so callers word unknown codes here and ask
// the toolkit only for the codes it names.
std::string unknownStatusText(unsigned short status);

// Throws the layer's words when receiving a response failed ("Receiving {name} failed: {}") or brought a
// message of another kind ("Expected to receive {name} but received {0:#x}").
void checkResponse(const OFCondition& received, const T_DIMSE_Message& message, T_DIMSE_Command expected,
                   const char* name);

// Receives the data set that follows a command, waiting at most networkTimeout() for each part.
OFCondition receiveDataSet(T_ASC_Association* association, T_ASC_PresentationContextID* presentationContextId,
                           DcmDataset** dataset);

// Receives the data set that follows a command as receiveDataSet does, but within what is left until deadline
// (at least a second), and looking at stopRequested every stopPollInterval: a stop ends the connection (see
// AbortOnStop) and returns with stopped set. A read that reaches the deadline returns DIMSE_NODATAAVAILABLE.
OFCondition receiveDataSetUnlessStopped(T_ASC_Association* association,
                                        T_ASC_PresentationContextID* presentationContextId,
                                        DcmDataset** dataset, const std::function<bool()>& stopRequested,
                                        bool& stopped, std::chrono::steady_clock::time_point deadline);

// The toolkit's text of association parameters in the request, acceptance or rejection view.
std::string dumpParameters(T_ASC_Parameters* parameters, ASC_associateType type);

// The toolkit's text of a DIMSE message that we send (DIMSE_OUTGOING) or receive (DIMSE_INCOMING).
std::string dumpMessage(T_DIMSE_Message& message, DIMSE_direction direction,
                        T_ASC_PresentationContextID presentationContextId, DcmItem* dataset);

// The toolkit's print of a data set.
std::string printDataset(DcmDataset& dataset);

} // namespace Dicom
} // namespace Quillon
