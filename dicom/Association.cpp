#include "dicom/Association.h"

#include "dicom/AssociationKey.h"
#include "dicom/DataSetScan.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Quillon::Dicom {

namespace {

// What the toolkit release 3.6.6 built with the organisation root 1.2.826.0.1.5550199.7.128 announces; the
// toolkit we link may be another release, so the association parameters are given these values directly.
const char* const implementationClassUid = "1.2.826.0.1.5550199.7.128.0.3.6.6";
const char* const implementationVersionName = "OFFIS_DCMTK_366";

// What is left until deadline for a read that has begun, in whole seconds and at least one, so that a message
// on its way is not cut off at once.
int secondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    return std::max(1, static_cast<int>(left.count()));
}

// How long an abort waits for a peer that is still sending to close the connection.
const int abortCloseWaitSeconds = 1;

// How an association ends.
enum class Ending
{
    Release,
    Abort,
    Close, // released or given up already: only the connection is closed
};

// Ends what an association request left behind and sets each pointer to null: the association (a release or
// abort that fails because the peer has gone is of no interest), its parameters and the network.
void endRequest(T_ASC_Network*& network, T_ASC_Parameters*& parameters, T_ASC_Association*& association,
                Ending ending) noexcept
{
    if (network) {
        ASC_dropNetwork(&network);
        network = nullptr;
    }
    if (parameters) {
        ASC_destroyAssociationParameters(&parameters);
        parameters = nullptr;
        if (association) {
            // The association points at the same parameters; they must be destroyed once only.
            association->params = nullptr;
        }
    }
    if (association) {
        if (ending == Ending::Abort) {
            // After the A-ABORT the toolkit reads on until the peer closes the connection, as long as the
            // association's time limit allows. What the peer is still sending gets a second to arrive; a peer
            // that has gone quiet is not waited for.
            const bool peerSending = ASC_dataWaiting(association, 0);
            limitReadTimeout(association, peerSending ? abortCloseWaitSeconds : 0);
            ASC_abortAssociation(association);
        } else if (ending == Ending::Release) {
            ASC_releaseAssociation(association);
        }
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
        association = nullptr;
    }
}

// An association request on a thread of its own, so that the job that made it can stop waiting for it. The
// job takes the toolkit objects back when the answer comes while it still waits; once it has left, the
// request's thread frees them itself.
struct RequestInFlight
{
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool abandoned = false;
    OFCondition result;
    T_ASC_Network* network = nullptr;
    T_ASC_Parameters* parameters = nullptr;
    T_ASC_Association* association = nullptr;
};

void runRequest(const std::shared_ptr<RequestInFlight>& request)
{
    T_ASC_Association* association = nullptr;
    const OFCondition result = ASC_requestAssociation(request->network, request->parameters, &association,
                                                      nullptr, nullptr, DUL_BLOCK, 0);
    std::lock_guard<std::mutex> lock(request->mutex);
    request->association = association;
    request->result = result;
    request->done = true;
    if (request->abandoned) {
        // Nobody uses an association that came about after the job had stopped: it is aborted at once.
        endRequest(request->network, request->parameters, request->association, Ending::Abort);
    }
    request->answered.notify_all();
}

// Waits until the association has data to read, a stop is requested or the deadline passes.
WaitEnd waitForData(T_ASC_Association* association, const std::function<bool()>& stopRequested,
                    std::chrono::steady_clock::time_point deadline)
{
    TlsConnection* tls = tlsConnectionOf(association);
    if (tls) {
        // A command held back for its data set is sent before waiting for the answer to it.
        tls->flush();
    }
    const int socket = socketOf(association);
    if (socket < 0 || dataReadAhead(association)) {
        return WaitEnd::Readable;
    }
    const WaitEnd end = waitReadable(socket, deadline, stopRequested);
    if (end == WaitEnd::Readable && tls) {
        tls->readableSeen();
    }
    return end;
}

} // namespace

const std::vector<std::string>& standardTransferSyntaxes()
{
    static const std::vector<std::string> syntaxes{UID_LittleEndianExplicitTransferSyntax,
                                                   UID_LittleEndianImplicitTransferSyntax};
    return syntaxes;
}

std::string localPresentationAddress(const std::string& hostName)
{
    if (hostName.size() > maxPresentationAddressLength) {
        throw Exception(
            fmt::format("Local hostname '{}' exceeds the maximum length of a presentation address of {}",
                        hostName, maxPresentationAddressLength));
    }
    return hostName;
}

std::string peerPresentationAddress(const std::string& host, int port)
{
    std::string address = fmt::format("{}:{}", host, port);
    if (address.size() > maxPresentationAddressLength) {
        throw Exception(fmt::format(
            "Peer hostname '{}' and port '{}' exceed the maximum length of a presentation address of {}",
            host, port, maxPresentationAddressLength));
    }
    return address;
}

Association::Association(const std::string& ownAet, const RemoteNode& remote,
                         const std::vector<PresentationContext>& contexts, Reporter* reporter,
                         const std::function<bool()>& stopRequested)
    : stop(stopRequested)
{
    try {
        open(ownAet, remote, contexts, reporter, stopRequested);
    } catch (...) {
        tearDown();
        throw;
    }
}

Association::~Association()
{
    tearDown();
}

void Association::open(const std::string& ownAet, const RemoteNode& remote,
                       const std::vector<PresentationContext>& contexts, Reporter* reporter,
                       const std::function<bool()>& stopRequested)
{
    prepareNetwork();

    // The network time-out bounds the wait for the peer's answer to the association request and to the
    // release request.
    OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, networkTimeoutSeconds(), &network, 0);
    if (cond.bad()) {
        throw Exception(fmt::format("Failed to initialize network: {}", cond.text()));
    }

    cond = ASC_createAssociationParameters(&parameters, maxReceivePduLength);
    if (cond.bad()) {
        throw Exception(fmt::format("Failed to create association parameters: {}", cond.text()));
    }
    OFStandard::strlcpy(parameters->ourImplementationClassUID, implementationClassUid,
                        sizeof(parameters->ourImplementationClassUID));
    OFStandard::strlcpy(parameters->ourImplementationVersionName, implementationVersionName,
                        sizeof(parameters->ourImplementationVersionName));

    ASC_setAPTitles(parameters, ownAet.c_str(), remote.aet.c_str(), ownAet.c_str());

    if (remote.useTls) {
        const TlsSettings settings = tlsSettings();
        std::unique_ptr<TlsLayer> layer = TlsLayer::forClient(settings, remote.host);
        // The network owns the layer from here on and drops it with itself.
        tls = layer.get();
        ASC_setTransportLayer(network, layer.release(), 1);
        ASC_setTransportLayerType(parameters, OFTrue);
        if (settings.verification == TlsVerification::None) {
            reporter->warningOnce(unverifiedPeerWarning);
        }
    }

    const std::string localAddress = localPresentationAddress(OFStandard::getHostName().c_str());
    const std::string peerAddress = peerPresentationAddress(remote.host, remote.port);
    ASC_setPresentationAddresses(parameters, localAddress.c_str(), peerAddress.c_str());

    // Odd IDs 1, 3, ..., 255; the 8-bit counter wraps to 1 after 255, which the toolkit refuses as taken.
    T_ASC_PresentationContextID id = 1;
    for (const PresentationContext& context : contexts) {
        std::vector<const char*> syntaxes;
        for (const std::string& syntax : context.transferSyntaxes) {
            syntaxes.push_back(syntax.c_str());
        }
        cond = ASC_addPresentationContext(parameters, id, context.abstractSyntax.c_str(), syntaxes.data(),
                                          static_cast<int>(syntaxes.size()), context.role);
        if (cond.bad()) {
            throw Exception(fmt::format("Failed to add presentation context: {}", cond.text()));
        }
        id = static_cast<T_ASC_PresentationContextID>(id + 2);
    }

    reporter->debug(dumpParameters(parameters, ASC_ASSOC_RQ));

    cond = request(stopRequested);
    if (tls) {
        const TlsHandshake& handshake = tls->handshake();
        if (handshake.attempted && !handshake.succeeded) {
            throw Exception(fmt::format("TLS connection to {} failed: {}", peerAddress, handshake.failure));
        }
        if (handshake.succeeded) {
            reportHandshake(handshake, reporter);
            const std::string hint = tlsAfterHandshakeHint(handshake);
            if (cond.bad() && cond != DUL_ASSOCIATIONREJECTED && !hint.empty()) {
                throw Exception(fmt::format("Association request failed: {}: {}", cond.text(), hint));
            }
        }
    }
    if (cond == DUL_ASSOCIATIONREJECTED) {
        reporter->debug(dumpParameters(parameters, ASC_ASSOC_RJ));
        throw Exception(fmt::format("Association request rejected: {}", cond.text()));
    }
    if (cond.bad()) {
        throw Exception(fmt::format("Association request failed: {}", cond.text()));
    }

    reporter->debug(dumpParameters(parameters, ASC_ASSOC_AC));

    if (ASC_countAcceptedPresentationContexts(parameters) == 0) {
        throw Exception("No acceptable presentation contexts");
    }
}

OFCondition Association::request(const std::function<bool()>& stopRequested)
{
    if (!stopRequested) {
        return ASC_requestAssociation(network, parameters, &association, nullptr, nullptr, DUL_BLOCK, 0);
    }
    if (stopRequested()) {
        throw Stopped();
    }
    auto inFlight = std::make_shared<RequestInFlight>();
    inFlight->network = network;
    inFlight->parameters = parameters;
    try {
        std::thread(runRequest, inFlight).detach();
    } catch (const std::system_error& e) {
        throw Exception(fmt::format("Association request failed: {}", e.what()));
    }
    // From here on the request's thread owns the toolkit objects until the job takes them back.
    network = nullptr;
    parameters = nullptr;
    std::unique_lock<std::mutex> lock(inFlight->mutex);
    while (!inFlight->answered.wait_for(lock, stopPollInterval, [&] { return inFlight->done; })) {
        if (stopRequested()) {
            inFlight->abandoned = true;
            throw Stopped();
        }
    }
    network = std::exchange(inFlight->network, nullptr);
    parameters = std::exchange(inFlight->parameters, nullptr);
    association = std::exchange(inFlight->association, nullptr);
    return inFlight->result;
}

void Association::tearDown() noexcept
{
    // Unless the caller asked for an abort, even a failed exchange ends with an ordinary release; after a
    // stop it ends with an abort.
    Ending ending = abortOnTearDown ? Ending::Abort : Ending::Release;
    if (association && ending == Ending::Release && stop) {
        if (stop()) {
            ending = Ending::Abort;
        } else {
            releaseUnlessStopped();
            ending = Ending::Close;
        }
    }
    endRequest(network, parameters, association, ending);
}

void Association::releaseUnlessStopped() noexcept
{
    // The toolkit's release waits for the peer's answer and cannot be interrupted; a stop ends the connection
    // under it, which wakes it with an error.
    const AbortOnStop watch(association, stop);
    ASC_releaseAssociation(association);
}

unsigned short Association::nextMessageId()
{
    return association->nextMsgID++;
}

void Association::abort() noexcept
{
    abortOnTearDown = true;
    tearDown();
}

NetworkGuard::~NetworkGuard()
{
    if (!active || !*network) {
        return;
    }
    OFCondition cond = ASC_dropNetwork(network);
    if (cond.bad()) {
        reporter->error(fmt::format("Failed to drop network: {}", cond.text()));
    }
}

bool isAcceptedStatus(unsigned short status)
{
    return status == STATUS_Success || (status & 0xf000) == 0xb000 || status == 0x0001 || status == 0x0107 ||
           status == 0x0116;
}

OFCondition receiveCommand(T_ASC_Association* association, T_ASC_PresentationContextID* presentationContextId,
                           T_DIMSE_Message* message)
{
    DcmDataset* statusDetail = nullptr;
    OFCondition cond = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, networkTimeoutSeconds(),
                                            presentationContextId, message, &statusDetail);
    delete statusDetail;
    return cond;
}

OFCondition receiveCommandUnlessStopped(T_ASC_Association* association,
                                        T_ASC_PresentationContextID* presentationContextId,
                                        T_DIMSE_Message* message, const std::function<bool()>& stopRequested,
                                        bool& stopped)
{
    return receiveCommandUnlessStopped(association, presentationContextId, message, stopRequested, stopped,
                                       std::chrono::steady_clock::now() + networkTimeout());
}

OFCondition receiveCommandUnlessStopped(T_ASC_Association* association,
                                        T_ASC_PresentationContextID* presentationContextId,
                                        T_DIMSE_Message* message, const std::function<bool()>& stopRequested,
                                        bool& stopped, std::chrono::steady_clock::time_point deadline)
{
    stopped = false;
    for (;;) {
        switch (waitForData(association, stopRequested, deadline)) {
        case WaitEnd::Stopped:
            stopped = true;
            return EC_Normal;
        case WaitEnd::Deadline:
            return DIMSE_NODATAAVAILABLE;
        case WaitEnd::Readable:
            break;
        }
        // The command is on its way; the toolkit reads it within what is left of the limit.
        const int wait = secondsUntil(deadline);
        DcmDataset* statusDetail = nullptr;
        const OFCondition cond = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, wait,
                                                      presentationContextId, message, &statusDetail);
        delete statusDetail;
        if (cond != DIMSE_NODATAAVAILABLE || std::chrono::steady_clock::now() >= deadline) {
            return cond;
        }
    }
}

std::string unknownStatusText(unsigned short status)
{
    return fmt::format("Unknown Status: {:#x}", status);
}

void checkResponse(const OFCondition& received, const T_DIMSE_Message& message, T_DIMSE_Command expected,
                   const char* name)
{
    if (received.bad()) {
        throw Exception(fmt::format("Receiving {} failed: {}", name, received.text()));
    }
    if (message.CommandField != expected) {
        throw Exception(fmt::format("Expected to receive {} but received {:#x}", name,
                                    static_cast<unsigned>(message.CommandField)));
    }
}

namespace {

// Keeps what the toolkit writes in memory, as it comes.
class MemoryConsumer : public DcmConsumer
{
public:
    OFBool good() const override { return OFTrue; }
    OFCondition status() const override { return EC_Normal; }
    OFBool isFlushed() const override { return OFTrue; }
    offile_off_t avail() const override { return std::numeric_limits<offile_off_t>::max() / 2; }
    offile_off_t write(const void* buffer, offile_off_t length) override
    {
        const char* bytes = static_cast<const char*>(buffer);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return length;
    }
    void flush() override {}

    const std::vector<char>& bytes() const { return m_bytes; }

private:
    std::vector<char> m_bytes;
};

class MemoryStream : public DcmOutputStream
{
public:
    explicit MemoryStream(DcmConsumer* consumer) : DcmOutputStream(consumer) {}
};

// Receives a data set from the peer as its bytes, and hands them to the toolkit's reader (which recurses for
// every level of nesting) only once the scanner has found them nested no deeper than it reads.
OFCondition receiveCheckedDataSet(T_ASC_Association* association, int timeoutSeconds,
                                  T_ASC_PresentationContextID* presentationContextId, DcmDataset** dataset)
{
    *dataset = nullptr;
    MemoryConsumer consumer;
    MemoryStream stream(&consumer);
    OFCondition cond = DIMSE_receiveDataSetInFile(association, DIMSE_NONBLOCKING, timeoutSeconds,
                                                  presentationContextId, &stream, nullptr, nullptr);
    if (cond.bad()) {
        return cond;
    }
    stream.flush();
    T_ASC_PresentationContext context{};
    if (ASC_findAcceptedPresentationContext(association->params, *presentationContextId, &context).bad()) {
        return makeOFCondition(OFM_dcmnet, 990, OF_error,
                               "The data set came on a presentation context that was not accepted");
    }
    const DcmXfer syntax(context.acceptedTransferSyntax);
    const std::vector<char>& bytes = consumer.bytes();
    if (syntax.getStreamCompression() == ESC_none) {
        MemoryInput input(bytes.data(), bytes.size());
        const DataSetScan scan = scanDataSet(input, syntax.getXfer());
        if (scan.depth > maxSequenceDepth) {
            const std::string words =
                fmt::format("the data set nests sequences {} levels deep; Orvane reads at most {}",
                            scan.depth, maxSequenceDepth);
            return makeOFCondition(OFM_dcmnet, 991, OF_error, words.c_str());
        }
    }
    auto received = std::make_unique<DcmDataset>();
    DcmInputBufferStream input;
    input.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    input.setEos();
    received->transferInit();
    cond = received->read(input, syntax.getXfer(), EGL_noChange);
    received->transferEnd();
    if (cond.bad()) {
        return cond;
    }
    *dataset = received.release();
    return EC_Normal;
}

} // namespace

OFCondition receiveDataSet(T_ASC_Association* association, T_ASC_PresentationContextID* presentationContextId,
                           DcmDataset** dataset)
{
    return receiveCheckedDataSet(association, networkTimeoutSeconds(), presentationContextId, dataset);
}

OFCondition receiveDataSetUnlessStopped(T_ASC_Association* association,
                                        T_ASC_PresentationContextID* presentationContextId,
                                        DcmDataset** dataset, const std::function<bool()>& stopRequested,
                                        bool& stopped, std::chrono::steady_clock::time_point deadline)
{
    AbortOnStop watch(association, stopRequested);
    const OFCondition cond =
        receiveCheckedDataSet(association, secondsUntil(deadline), presentationContextId, dataset);
    stopped = watch.end();
    return cond;
}

std::string dumpParameters(T_ASC_Parameters* parameters, ASC_associateType type)
{
    OFString text;
    ASC_dumpParameters(text, parameters, type);
    return text.c_str();
}

std::string dumpMessage(T_DIMSE_Message& message, DIMSE_direction direction,
                        T_ASC_PresentationContextID presentationContextId, DcmItem* dataset)
{
    OFString text;
    DIMSE_dumpMessage(text, message, direction, dataset, presentationContextId);
    return text.c_str();
}

std::string printDataset(DcmDataset& dataset)
{
    std::ostringstream stream;
    dataset.print(stream);
    return stream.str();
}

} // namespace Quillon::Dicom
