#include "Peer.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/dcmtls/tlslayer.h>
#include <dcmtk/ofstd/ofstd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

const int maxPduLength = 16384;
const int dicomTimeoutSeconds = 10;
const char* const storageCommitmentInstance = "1.2.840.10008.1.20.1.1";

// The drain. A serve thread counts as busy except while it waits for the other side; once a drain is
// requested and for a while no thread has been busy and no connection has been waiting, the peer has said
// everything it will say about what the other side did.
std::atomic<bool> drainRequested{false};
std::atomic<int> busyThreads{0};
const auto drainQuiet = std::chrono::milliseconds(200);
const auto pollInterval = std::chrono::milliseconds(10);

// Marks the current serve thread as waiting for the other side while it lives.
class Idle
{
public:
    Idle() { --busyThreads; }
    ~Idle() { ++busyThreads; }
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;
};

// The associations whose serve threads wait in awaitInput. The drain looks at them itself, so that what has
// arrived on one counts even before its thread has woken up to it.
std::mutex idleMutex;
std::set<T_ASC_Association*> idleAssociations;

// Waits until the other side has sent something on the association or closed it; the thread is idle
// meanwhile.
void awaitInput(T_ASC_Association* association)
{
    {
        const std::lock_guard<std::mutex> lock(idleMutex);
        idleAssociations.insert(association);
        --busyThreads;
    }
    // A wait of a second at a time that ends as soon as something arrives: a sleep between looks would hold
    // every request that long.
    while (!ASC_dataWaiting(association, 1)) {
    }
    const std::lock_guard<std::mutex> lock(idleMutex);
    idleAssociations.erase(association);
    ++busyThreads;
}

// Whether a thread is busy or something has arrived on an association whose thread waits for it.
bool anythingToHandle()
{
    const std::lock_guard<std::mutex> lock(idleMutex);
    if (busyThreads > 0) {
        return true;
    }
    return std::any_of(idleAssociations.begin(), idleAssociations.end(),
                       [](T_ASC_Association* association) { return ASC_dataWaiting(association, 0); });
}

// Called at every poll by the one thread that takes connections; nothingWaiting: no connection waits to be
// taken. Says "drained" and ends the peer once a requested drain has been quiet for a while.
void drainIfSettled(bool nothingWaiting);

[[noreturn]] void sleepForever();

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x", value);
    return text;
}

std::string commandName(T_DIMSE_Command field)
{
    switch (field) {
    case DIMSE_C_STORE_RQ:
        return "C-STORE-RQ";
    case DIMSE_C_STORE_RSP:
        return "C-STORE-RSP";
    case DIMSE_C_ECHO_RQ:
        return "C-ECHO-RQ";
    case DIMSE_C_ECHO_RSP:
        return "C-ECHO-RSP";
    case DIMSE_C_FIND_RQ:
        return "C-FIND-RQ";
    case DIMSE_C_FIND_RSP:
        return "C-FIND-RSP";
    case DIMSE_N_ACTION_RQ:
        return "N-ACTION-RQ";
    case DIMSE_N_ACTION_RSP:
        return "N-ACTION-RSP";
    case DIMSE_N_EVENT_REPORT_RQ:
        return "N-EVENT-REPORT-RQ";
    case DIMSE_N_EVENT_REPORT_RSP:
        return "N-EVENT-REPORT-RSP";
    case DIMSE_C_CANCEL_RQ:
        return "C-CANCEL-RQ";
    case DIMSE_C_GET_RQ:
        return "C-GET-RQ";
    case DIMSE_C_GET_RSP:
        return "C-GET-RSP";
    case DIMSE_C_MOVE_RQ:
        return "C-MOVE-RQ";
    case DIMSE_C_MOVE_RSP:
        return "C-MOVE-RSP";
    default:
        return hex(field);
    }
}

// The message ID of a request and whether a data set follows it; zero and false for anything else.
struct RequestInfo
{
    Uint16 messageId = 0;
    bool hasDataSet = false;
};

RequestInfo requestInfo(const T_DIMSE_Message& message)
{
    switch (message.CommandField) {
    case DIMSE_C_STORE_RQ:
        return {message.msg.CStoreRQ.MessageID, message.msg.CStoreRQ.DataSetType != DIMSE_DATASET_NULL};
    case DIMSE_C_ECHO_RQ:
        return {message.msg.CEchoRQ.MessageID, message.msg.CEchoRQ.DataSetType != DIMSE_DATASET_NULL};
    case DIMSE_C_FIND_RQ:
        return {message.msg.CFindRQ.MessageID, message.msg.CFindRQ.DataSetType != DIMSE_DATASET_NULL};
    case DIMSE_N_ACTION_RQ:
        return {message.msg.NActionRQ.MessageID, message.msg.NActionRQ.DataSetType != DIMSE_DATASET_NULL};
    case DIMSE_N_EVENT_REPORT_RQ:
        return {message.msg.NEventReportRQ.MessageID,
                message.msg.NEventReportRQ.DataSetType != DIMSE_DATASET_NULL};
    case DIMSE_C_GET_RQ:
        return {message.msg.CGetRQ.MessageID, message.msg.CGetRQ.DataSetType != DIMSE_DATASET_NULL};
    case DIMSE_C_MOVE_RQ:
        return {message.msg.CMoveRQ.MessageID, message.msg.CMoveRQ.DataSetType != DIMSE_DATASET_NULL};
    default:
        return {};
    }
}

void copyUid(char* target, std::size_t size, const char* uid)
{
    OFStandard::strlcpy(target, uid, size);
}

bool send(T_ASC_Association* association, T_ASC_PresentationContextID contextId, T_DIMSE_Message& message,
          DcmDataset* dataset)
{
    const OFCondition cond = DIMSE_sendMessageUsingMemoryData(association, contextId, &message, nullptr,
                                                              dataset, nullptr, nullptr);
    if (cond.bad()) {
        say("sending " + commandName(message.CommandField) + " failed: " + cond.text());
        return false;
    }
    say("sent " + commandName(message.CommandField));
    return true;
}

std::unique_ptr<DcmDataset> receiveDataSet(T_ASC_Association* association,
                                           T_ASC_PresentationContextID contextId)
{
    DcmDataset* dataset = nullptr;
    const OFCondition cond =
        DIMSE_receiveDataSetInMemory(association, DIMSE_BLOCKING, 0, &contextId, &dataset, nullptr, nullptr);
    if (cond.bad()) {
        say("receiving data set failed: " + std::string(cond.text()));
        return nullptr;
    }
    return std::unique_ptr<DcmDataset>(dataset);
}

// Answers a request with a message of another kind, as a confused peer would.
void sendReplyCommand(T_ASC_Association* association, T_ASC_PresentationContextID contextId, Uint16 field,
                      Uint16 requestId, Uint16 status)
{
    T_DIMSE_Message message{};
    message.CommandField = static_cast<T_DIMSE_Command>(field);
    DcmDataset dataset;
    DcmDataset* payload = nullptr;
    switch (field) {
    case DIMSE_C_STORE_RQ: {
        T_DIMSE_C_StoreRQ& rq = message.msg.CStoreRQ;
        rq.MessageID = 1;
        copyUid(rq.AffectedSOPClassUID, sizeof(rq.AffectedSOPClassUID), UID_SecondaryCaptureImageStorage);
        copyUid(rq.AffectedSOPInstanceUID, sizeof(rq.AffectedSOPInstanceUID), "1.2.3.4.5");
        rq.Priority = DIMSE_PRIORITY_MEDIUM;
        rq.DataSetType = DIMSE_DATASET_PRESENT;
        dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
        dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
        payload = &dataset;
        break;
    }
    case DIMSE_C_ECHO_RQ:
        message.msg.CEchoRQ.MessageID = 1;
        copyUid(message.msg.CEchoRQ.AffectedSOPClassUID, sizeof(message.msg.CEchoRQ.AffectedSOPClassUID),
                UID_VerificationSOPClass);
        message.msg.CEchoRQ.DataSetType = DIMSE_DATASET_NULL;
        break;
    case DIMSE_N_EVENT_REPORT_RQ: {
        T_DIMSE_N_EventReportRQ& rq = message.msg.NEventReportRQ;
        rq.MessageID = 1;
        copyUid(rq.AffectedSOPClassUID, sizeof(rq.AffectedSOPClassUID),
                UID_StorageCommitmentPushModelSOPClass);
        copyUid(rq.AffectedSOPInstanceUID, sizeof(rq.AffectedSOPInstanceUID), storageCommitmentInstance);
        rq.EventTypeID = 1;
        rq.DataSetType = DIMSE_DATASET_NULL;
        break;
    }
    case DIMSE_C_STORE_RSP:
        message.msg.CStoreRSP.MessageIDBeingRespondedTo = requestId;
        message.msg.CStoreRSP.DimseStatus = status;
        message.msg.CStoreRSP.DataSetType = DIMSE_DATASET_NULL;
        break;
    case DIMSE_C_FIND_RSP:
        message.msg.CFindRSP.MessageIDBeingRespondedTo = requestId;
        message.msg.CFindRSP.DimseStatus = status;
        message.msg.CFindRSP.DataSetType = DIMSE_DATASET_NULL;
        break;
    case DIMSE_C_ECHO_RSP:
        message.msg.CEchoRSP.MessageIDBeingRespondedTo = requestId;
        message.msg.CEchoRSP.DimseStatus = status;
        message.msg.CEchoRSP.DataSetType = DIMSE_DATASET_NULL;
        break;
    case DIMSE_N_ACTION_RSP:
        message.msg.NActionRSP.MessageIDBeingRespondedTo = requestId;
        message.msg.NActionRSP.DimseStatus = status;
        message.msg.NActionRSP.DataSetType = DIMSE_DATASET_NULL;
        break;
    default:
        return;
    }
    send(association, contextId, message, payload);
}

// The commitment result for an N-ACTION's action information: every referenced instance committed (event
// type 1) or failed (event type 2), or the first ones failed with the chosen Failure Reasons; the last
// --event-omit instances are left out.
std::unique_ptr<DcmDataset> commitmentResult(DcmDataset& action, const PeerOptions& options)
{
    auto result = std::make_unique<DcmDataset>();
    OFString transactionUid;
    action.findAndGetOFString(DCM_TransactionUID, transactionUid);
    result->putAndInsertString(DCM_TransactionUID, transactionUid.c_str());
    const bool allFailed = options.eventType == 2;
    auto* committed = new DcmSequenceOfItems(DCM_ReferencedSOPSequence);
    auto* failed = new DcmSequenceOfItems(DCM_FailedSOPSequence);
    DcmSequenceOfItems* references = nullptr;
    if (action.findAndGetSequence(DCM_ReferencedSOPSequence, references).good() && references) {
        const unsigned long omitted = std::min<unsigned long>(references->card(), options.eventOmit);
        for (unsigned long i = 0; i + omitted < references->card(); ++i) {
            auto* item = new DcmItem(*references->getItem(i));
            if (allFailed || i < options.eventFailures.size()) {
                item->putAndInsertUint16(DCM_FailureReason, allFailed ? 0x0110 : options.eventFailures[i]);
                failed->insert(item);
            } else {
                committed->insert(item);
            }
        }
    }
    // Event type 1 carries the committed instances only, event type 2 the failed ones and any committed.
    if (allFailed) {
        delete committed;
    } else {
        result->insert(committed);
    }
    if (allFailed || failed->card() > 0) {
        result->insert(failed);
    } else {
        delete failed;
    }
    return result;
}

Uint16 eventTypeOf(const PeerOptions& options)
{
    return options.eventFailures.empty() ? options.eventType : Uint16(2);
}

// Sends event reports on an association and waits for each response: first those for another transaction,
// then the right ones. Returns false when the association was aborted instead.
bool sendEventReports(T_ASC_Association* association, T_ASC_PresentationContextID contextId,
                      const PeerOptions& options, DcmDataset& result)
{
    if (options.eventAbort) {
        ASC_abortAssociation(association);
        say("event association aborted");
        return false;
    }
    DcmDataset foreign(result);
    foreign.putAndInsertString(DCM_TransactionUID, "1.2.826.0.1.5550199.99.666");
    for (int i = 0; i < options.eventForeign + options.eventCount; ++i) {
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_N_EVENT_REPORT_RQ;
        T_DIMSE_N_EventReportRQ& rq = request.msg.NEventReportRQ;
        rq.MessageID = static_cast<Uint16>(i + 1);
        copyUid(rq.AffectedSOPClassUID, sizeof(rq.AffectedSOPClassUID),
                UID_StorageCommitmentPushModelSOPClass);
        copyUid(rq.AffectedSOPInstanceUID, sizeof(rq.AffectedSOPInstanceUID), storageCommitmentInstance);
        rq.EventTypeID = eventTypeOf(options);
        rq.DataSetType = options.eventWithoutDataset ? DIMSE_DATASET_NULL : DIMSE_DATASET_PRESENT;
        DcmDataset* payload = options.eventWithoutDataset ? nullptr
                              : i < options.eventForeign  ? &foreign
                                                          : &result;
        if (options.eventDatasetStalls && payload) {
            // A data set of several PDUs whatever the receiver's largest PDU: the toolkit reports progress
            // after the first part, and the rest never follows.
            DcmDataset large(*payload);
            large.putAndInsertOFStringArray(DCM_TextValue, OFString(4 * 65536, 'x'));
            const auto stall = [](void*, unsigned long sent) {
                say("sent " + std::to_string(sent) + " bytes of the N-EVENT-REPORT data set");
                say("stalling inside the N-EVENT-REPORT data set");
                const Idle idle;
                sleepForever();
            };
            DIMSE_sendMessageUsingMemoryData(association, contextId, &request, nullptr, &large, stall,
                                             nullptr);
        }
        if (!send(association, contextId, request, payload)) {
            return true;
        }
        T_DIMSE_Message response{};
        T_ASC_PresentationContextID responseContextId = 0;
        awaitInput(association);
        const OFCondition cond =
            DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &responseContextId, &response, nullptr);
        if (cond.bad()) {
            say("receiving N-EVENT-REPORT-RSP failed: " + std::string(cond.text()));
            return true;
        }
        if (response.CommandField != DIMSE_N_EVENT_REPORT_RSP) {
            say("received " + commandName(response.CommandField) + " instead of N-EVENT-REPORT-RSP");
            return true;
        }
        say("received N-EVENT-REPORT-RSP status=" + hex(response.msg.NEventReportRSP.DimseStatus));
    }
    return true;
}

// A plain TCP connection to host:port that stays open until the peer ends. With a prefix, it sends the first
// bytes of an association request, a PDU header that announces more, and then nothing; else nothing at all.
void connectSilently(const std::string& host, int port, bool prefix)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        say("silent caller cannot resolve " + host);
        return;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
        say("silent caller cannot connect");
        return;
    }
    if (prefix) {
        // A-ASSOCIATE-RQ, reserved, a length of 200 bytes of which none follows.
        const unsigned char header[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0xc8};
        say(::send(fd, header, sizeof(header), MSG_NOSIGNAL) == sizeof(header)
                ? "stalled caller sent the start of an association request"
                : "stalled caller cannot send");
        return;
    }
    say("silent caller connected");
}

// The toolkit's TLS layer with the peer's certificate, key and trusted certificates, or null when the peer
// speaks plain TCP (or the layer cannot be set up, which is said).
std::unique_ptr<DcmTLSTransportLayer> tlsLayer(const PeerOptions& options, T_ASC_NetworkRole role)
{
    if (options.tlsCertificate.empty()) {
        return nullptr;
    }
    auto layer = std::make_unique<DcmTLSTransportLayer>(role, nullptr, OFTrue);
    bool good = layer->setTLSProfile(TSP_Profile_BCP195_ND).good() && layer->activateCipherSuites().good() &&
                layer->setPrivateKeyFile(options.tlsKey.c_str(), DCF_Filetype_PEM).good() &&
                layer->setCertificateFile(options.tlsCertificate.c_str(), DCF_Filetype_PEM).good() &&
                layer->checkPrivateKeyMatchesCertificate();
    for (const std::string& trusted : options.tlsTrusted) {
        good = good && layer->addTrustedCertificateFile(trusted.c_str(), DCF_Filetype_PEM).good();
    }
    if (!good) {
        say("cannot set up TLS with " + options.tlsCertificate + " and " + options.tlsKey);
        return nullptr;
    }
    if (role == NET_ACCEPTOR) {
        layer->setCertificateVerification(options.tlsRequireClientCertificate ? DCV_requireCertificate
                                                                              : DCV_ignoreCertificate);
    } else {
        layer->setCertificateVerification(options.tlsTrusted.empty() ? DCV_ignoreCertificate
                                                                     : DCV_requireCertificate);
    }
    return layer;
}

// An association that the peer opens itself, to the system's listen port or a move destination: in TLS when
// the peer speaks TLS, the other side's certificate checked against --tls-ca. Says why when it cannot be
// opened ("<what> rejected", "<what> failed: ..."); dropped with the object.
class OutgoingAssociation
{
public:
    OutgoingAssociation(const PeerOptions& options, const std::string& host, int port,
                        const std::string& calledAet, const char* abstractSyntax, T_ASC_SC_ROLE role,
                        const std::string& what)
        : m_tls(tlsLayer(options, NET_REQUESTOR)), m_what(what)
    {
        OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, dicomTimeoutSeconds, &m_network);
        if (cond.good()) {
            cond = ASC_createAssociationParameters(&m_parameters, maxPduLength);
        }
        if (cond.good() && m_tls) {
            ASC_setTransportLayer(m_network, m_tls.get(), 0);
            ASC_setTransportLayerType(m_parameters, OFTrue);
        }
        if (cond.good()) {
            ASC_setAPTitles(m_parameters, options.aet.c_str(), calledAet.c_str(), nullptr);
            const std::string address = host + ":" + std::to_string(port);
            ASC_setPresentationAddresses(m_parameters, "localhost", address.c_str());
            const char* transferSyntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                              UID_LittleEndianImplicitTransferSyntax};
            cond = ASC_addPresentationContext(m_parameters, 1, abstractSyntax, transferSyntaxes, 2, role);
        }
        if (cond.good()) {
            cond = ASC_requestAssociation(m_network, m_parameters, &m_association);
        }
        if (cond == DUL_ASSOCIATIONREJECTED) {
            say(what + " rejected");
        } else if (cond.bad()) {
            say(what + " failed: " + cond.text());
        } else {
            m_open = true;
        }
    }

    ~OutgoingAssociation()
    {
        if (m_association) {
            ASC_dropAssociation(m_association);
            ASC_destroyAssociation(&m_association);
        } else if (m_parameters) {
            ASC_destroyAssociationParameters(&m_parameters);
        }
        if (m_network) {
            ASC_dropNetwork(&m_network);
        }
    }

    OutgoingAssociation(const OutgoingAssociation&) = delete;
    OutgoingAssociation& operator=(const OutgoingAssociation&) = delete;

    // Null unless the association was accepted.
    T_ASC_Association* get() const { return m_open ? m_association : nullptr; }

    void release()
    {
        const OFCondition cond = ASC_releaseAssociation(m_association);
        say(m_what + (cond.good() ? " released" : " release failed"));
    }

private:
    std::unique_ptr<DcmTLSTransportLayer> m_tls;
    std::string m_what;
    T_ASC_Network* m_network = nullptr;
    T_ASC_Parameters* m_parameters = nullptr;
    T_ASC_Association* m_association = nullptr;
    bool m_open = false;
};

// Opens an association towards the system's listen port and sends the commitment result there.
void sendEventReportsOnNewAssociation(const PeerOptions& options, DcmDataset& result)
{
    if (options.eventSilentCaller) {
        connectSilently(options.eventHost, options.eventPort, false);
    }
    if (options.eventStalledCaller) {
        connectSilently(options.eventHost, options.eventPort, true);
    }
    OutgoingAssociation event(
        options, options.eventHost, options.eventPort, options.eventAet, options.eventSopClass.c_str(),
        options.eventScpRole ? ASC_SC_ROLE_SCP : ASC_SC_ROLE_DEFAULT, "event association");
    T_ASC_Association* association = event.get();
    if (!association) {
        return;
    }
    const T_ASC_PresentationContextID contextId =
        ASC_findAcceptedPresentationContextID(association, UID_StorageCommitmentPushModelSOPClass);
    T_ASC_PresentationContext context{};
    ASC_findAcceptedPresentationContext(association->params, contextId, &context);
    bool open = true;
    if (contextId == 0) {
        say("event association has no accepted context");
    } else if (options.eventScpRole && context.acceptedRole != ASC_SC_ROLE_SCP) {
        // A strict node does not send an event report as the association's SCU.
        say("event association accepted, SCP role not accepted: " +
            std::string(ASC_role2String(context.acceptedRole)));
    } else {
        say("event association accepted");
        open = sendEventReports(association, contextId, options, result);
    }
    if (open) {
        event.release();
    }
}

// A request as the peer has received it, with everything its handler needs to answer.
struct Request
{
    T_ASC_Association* association;
    T_ASC_PresentationContextID contextId;
    const T_DIMSE_Message& message;
    Uint16 messageId;
    DcmDataset* dataset; // null when none came with the request
    const PeerOptions& options;
};

// Answers one kind of request; returns false when the association has ended on the way.
using Handler = bool (*)(const Request& request);

bool answerEcho(const Request& request)
{
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_C_ECHO_RSP;
    T_DIMSE_C_EchoRSP& rsp = response.msg.CEchoRSP;
    rsp.MessageIDBeingRespondedTo = request.messageId;
    copyUid(rsp.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID),
            request.message.msg.CEchoRQ.AffectedSOPClassUID);
    rsp.DimseStatus = request.options.status;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    rsp.opts = O_ECHO_AFFECTEDSOPCLASSUID;
    send(request.association, request.contextId, response, nullptr);
    return true;
}

bool answerStore(const Request& request)
{
    const T_DIMSE_C_StoreRQ& rq = request.message.msg.CStoreRQ;
    T_ASC_PresentationContext context;
    ASC_findAcceptedPresentationContext(request.association->params, request.contextId, &context);
    say("stored " + std::string(rq.AffectedSOPInstanceUID) + " of " + rq.AffectedSOPClassUID + " in " +
        context.acceptedTransferSyntax);
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_C_STORE_RSP;
    T_DIMSE_C_StoreRSP& rsp = response.msg.CStoreRSP;
    rsp.MessageIDBeingRespondedTo = request.messageId;
    copyUid(rsp.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID), rq.AffectedSOPClassUID);
    copyUid(rsp.AffectedSOPInstanceUID, sizeof(rsp.AffectedSOPInstanceUID), rq.AffectedSOPInstanceUID);
    rsp.DimseStatus = request.options.status;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    rsp.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    send(request.association, request.contextId, response, nullptr);
    return true;
}

// The configured number of pending responses, each with the query identifier and the configured values
// (or without a data set), then the final response.
// The bytes of a value as they came, with every byte outside printable ASCII as \xHH.
std::string escapedBytes(const OFString& value)
{
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += value[i];
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

bool answerFind(const Request& request)
{
    const PeerOptions& options = request.options;
    OFString patientName;
    if (request.dataset && request.dataset->findAndGetOFStringArray(DCM_PatientName, patientName).good() &&
        !patientName.empty()) {
        say("query PatientName " + escapedBytes(patientName));
    }
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_C_FIND_RSP;
    T_DIMSE_C_FindRSP& rsp = response.msg.CFindRSP;
    rsp.MessageIDBeingRespondedTo = request.messageId;
    copyUid(rsp.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID),
            request.message.msg.CFindRQ.AffectedSOPClassUID);
    rsp.opts = O_FIND_AFFECTEDSOPCLASSUID;
    for (int i = 0; i < options.findPending; ++i) {
        DcmDataset identifier(request.dataset ? *request.dataset : DcmDataset());
        for (const auto& [tag, value] : options.findValues) {
            std::string numbered = value;
            for (std::size_t at = numbered.find("{n}"); at != std::string::npos;
                 at = numbered.find("{n}", at)) {
                numbered.replace(at, 3, std::to_string(i + 1));
            }
            identifier.putAndInsertString(tag, numbered.c_str());
        }
        DcmItem* level = &identifier;
        for (int depth = 0; depth < options.findNesting; ++depth) {
            auto* sequence = new DcmSequenceOfItems(DCM_ContentSequence);
            auto* item = new DcmItem();
            sequence->append(item);
            level->insert(sequence);
            level = item;
        }
        rsp.DimseStatus = options.findPendingStatus;
        rsp.DataSetType = options.findPendingWithoutDataset ? DIMSE_DATASET_NULL : DIMSE_DATASET_PRESENT;
        if (!send(request.association, request.contextId, response,
                  options.findPendingWithoutDataset ? nullptr : &identifier)) {
            return true;
        }
    }
    if (options.findStall) {
        say("stalling after " + std::to_string(options.findPending) + " pending responses");
        T_DIMSE_Message next{};
        T_ASC_PresentationContextID contextId = 0;
        awaitInput(request.association);
        if (DIMSE_receiveCommand(request.association, DIMSE_BLOCKING, 0, &contextId, &next, nullptr).bad()) {
            say("no C-CANCEL-RQ came");
            return true;
        }
        if (next.CommandField != DIMSE_C_CANCEL_RQ) {
            say("received " + commandName(next.CommandField) + " instead of C-CANCEL-RQ");
            return true;
        }
        say("received C-CANCEL-RQ for id=" + std::to_string(next.msg.CCancelRQ.MessageIDBeingRespondedTo));
        rsp.DimseStatus = 0xFE00;
        rsp.DataSetType = DIMSE_DATASET_NULL;
        send(request.association, request.contextId, response, nullptr);
        return true;
    }
    rsp.DimseStatus = options.status;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    send(request.association, request.contextId, response, nullptr);
    return true;
}

// The counts of the C-STORE sub-operations of a C-GET or a C-MOVE so far.
struct SubOperations
{
    int total = 0;
    int completed = 0;
    int failed = 0;
    int warning = 0;
    std::vector<std::string> failedInstances;
    // A C-CANCEL-RQ has been ignored: from then on each C-STORE-RQ goes out before the response to the one
    // before it is read, so that the next sub-operation is always on its way.
    bool sendingAhead = false;
    // The number of the sub-operation whose response is still to be read; 0: none.
    int owed = 0;

    int remaining() const { return total - completed - failed - warning; }
    void fail(const std::string& uid)
    {
        ++failed;
        failedInstances.push_back(uid);
    }
};

// The SOP Instance UID of the n-th generated instance, counted from 1.
std::string generatedUid(int n)
{
    return "1.2.826.0.1.3680043.2.1125.77." + std::to_string(n);
}

bool readStoreResponse(T_ASC_Association* association, int n, SubOperations& counts,
                       const PeerOptions& options);

// Sends the n-th of the small secondary capture instances that a retrieve gets, all of one study and series,
// by C-STORE on the context and counts its response. False when the association has ended. Before it the
// peer pauses for --sub-operation-delay; the --sub-operation-stalls one sends its command and the first part
// of its data set, never the rest. Once a cancel has been ignored (readStoreResponse), the response read is
// the one to the sub-operation before.
bool storeGenerated(T_ASC_Association* association, T_ASC_PresentationContextID contextId, int n,
                    SubOperations& counts, const PeerOptions& options)
{
    if (options.subOperationDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.subOperationDelayMs));
    }
    const std::string uid = generatedUid(n);
    DcmDataset instance;
    instance.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    instance.putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
    instance.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.77");
    instance.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.77.0");
    instance.putAndInsertString(DCM_PatientID, "GET");
    instance.putAndInsertString(DCM_PatientName, "Get^Test");
    instance.putAndInsertString(DCM_Modality, "OT");
    T_DIMSE_Message store{};
    store.CommandField = DIMSE_C_STORE_RQ;
    T_DIMSE_C_StoreRQ& rq = store.msg.CStoreRQ;
    rq.MessageID = static_cast<Uint16>(1000 + n);
    copyUid(rq.AffectedSOPClassUID, sizeof(rq.AffectedSOPClassUID), UID_SecondaryCaptureImageStorage);
    copyUid(rq.AffectedSOPInstanceUID, sizeof(rq.AffectedSOPInstanceUID), uid.c_str());
    rq.Priority = DIMSE_PRIORITY_MEDIUM;
    rq.DataSetType = DIMSE_DATASET_PRESENT;
    if (n == options.subOperationStalls) {
        // A data set of several parts: the toolkit reports progress after the first part, and the rest
        // never follows.
        instance.putAndInsertOFStringArray(DCM_TextValue, OFString(40000, 'x'));
        const auto stall = [](void*, unsigned long sent) {
            say("sent " + std::to_string(sent) + " bytes of the C-STORE data set");
            say("stalling inside the C-STORE data set");
            const Idle idle;
            sleepForever();
        };
        DIMSE_sendMessageUsingMemoryData(association, contextId, &store, nullptr, &instance, stall, nullptr);
    }
    if (!send(association, contextId, store, &instance)) {
        counts.fail(uid);
        return false;
    }
    if (counts.sendingAhead && counts.owed == 0) {
        counts.owed = n;
        return true;
    }
    const int answered = counts.sendingAhead ? counts.owed : n;
    counts.owed = counts.sendingAhead ? n : 0;
    return readStoreResponse(association, answered, counts, options);
}

// Reads the response to sub-operation n and counts it; with --get-ignore-cancel, a C-CANCEL-RQ that comes
// first is said and passed over, and the sub-operations from then on are sent ahead. False when the
// association has ended.
bool readStoreResponse(T_ASC_Association* association, int n, SubOperations& counts,
                       const PeerOptions& options)
{
    T_DIMSE_Message answer{};
    T_ASC_PresentationContextID answerContext = 0;
    OFCondition received =
        DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &answerContext, &answer, nullptr);
    if (received.good() && answer.CommandField == DIMSE_C_CANCEL_RQ && options.getIgnoreCancel) {
        say("ignoring C-CANCEL-RQ for id=" + std::to_string(answer.msg.CCancelRQ.MessageIDBeingRespondedTo));
        counts.sendingAhead = true;
        received = DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &answerContext, &answer, nullptr);
    }
    const std::string uid = generatedUid(n);
    if (received.bad() || answer.CommandField != DIMSE_C_STORE_RSP) {
        say("no C-STORE-RSP came");
        counts.fail(uid);
        return false;
    }
    const Uint16 status = answer.msg.CStoreRSP.DimseStatus;
    if (status == STATUS_Success) {
        ++counts.completed;
    } else if ((status & 0xf000) == 0xb000) {
        ++counts.warning;
    } else {
        counts.fail(uid);
    }
    return true;
}

// Sends --get-count small secondary capture instances by C-STORE on the association, each awaiting its
// response, then the final C-GET-RSP with the counts.
bool answerGet(const Request& request)
{
    const PeerOptions& options = request.options;
    const T_ASC_PresentationContextID storeContext =
        ASC_findAcceptedPresentationContextID(request.association, UID_SecondaryCaptureImageStorage);
    SubOperations counts;
    counts.total = options.getCount;
    for (int i = 1; i <= options.getCount; ++i) {
        if (storeContext == 0) {
            counts.fail(generatedUid(i));
        } else if (!storeGenerated(request.association, storeContext, i, counts, options)) {
            return false;
        }
    }
    if (counts.owed != 0 && !readStoreResponse(request.association, counts.owed, counts, options)) {
        return false;
    }
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_C_GET_RSP;
    T_DIMSE_C_GetRSP& rsp = response.msg.CGetRSP;
    rsp.MessageIDBeingRespondedTo = request.messageId;
    copyUid(rsp.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID),
            request.message.msg.CGetRQ.AffectedSOPClassUID);
    rsp.opts = O_GET_AFFECTEDSOPCLASSUID | O_GET_NUMBEROFCOMPLETEDSUBOPERATIONS |
               O_GET_NUMBEROFFAILEDSUBOPERATIONS | O_GET_NUMBEROFWARNINGSUBOPERATIONS;
    rsp.NumberOfCompletedSubOperations = static_cast<Uint16>(counts.completed);
    rsp.NumberOfFailedSubOperations = static_cast<Uint16>(counts.failed);
    rsp.NumberOfWarningSubOperations = static_cast<Uint16>(counts.warning);
    rsp.DimseStatus = counts.failed + counts.warning == 0
                          ? STATUS_Success
                          : STATUS_GET_Warning_SubOperationsCompleteOneOrMoreFailures;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    send(request.association, request.contextId, response, nullptr);
    return true;
}

// A C-MOVE-RQ to --move-destination: --move-count generated instances go by C-STORE over a new association
// to the destination's address, a pending C-MOVE-RSP with the counts after each; then the final response,
// 0xB000 with the Failed SOP Instance UID List when any failed. Any other destination is answered 0xA801.
bool answerMove(const Request& request)
{
    const PeerOptions& options = request.options;
    const T_DIMSE_C_MoveRQ& rq = request.message.msg.CMoveRQ;
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_C_MOVE_RSP;
    T_DIMSE_C_MoveRSP& rsp = response.msg.CMoveRSP;
    rsp.MessageIDBeingRespondedTo = request.messageId;
    copyUid(rsp.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID), rq.AffectedSOPClassUID);
    rsp.DataSetType = DIMSE_DATASET_NULL;
    std::string destination = rq.MoveDestination;
    destination.erase(destination.find_last_not_of(' ') + 1);
    destination.erase(0, destination.find_first_not_of(' '));
    if (options.moveAet.empty() || destination != options.moveAet) {
        say("unknown move destination " + destination);
        rsp.opts = O_MOVE_AFFECTEDSOPCLASSUID;
        rsp.DimseStatus = STATUS_MOVE_Failed_MoveDestinationUnknown;
        send(request.association, request.contextId, response, nullptr);
        return true;
    }
    rsp.opts = O_MOVE_AFFECTEDSOPCLASSUID | O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS |
               O_MOVE_NUMBEROFFAILEDSUBOPERATIONS | O_MOVE_NUMBEROFWARNINGSUBOPERATIONS;
    SubOperations counts;
    counts.total = options.moveCount;
    {
        OutgoingAssociation move(options, options.moveHost, options.movePort, options.moveAet,
                                 UID_SecondaryCaptureImageStorage, ASC_SC_ROLE_DEFAULT, "move association");
        T_ASC_PresentationContextID storeContext = 0;
        if (move.get()) {
            storeContext =
                ASC_findAcceptedPresentationContextID(move.get(), UID_SecondaryCaptureImageStorage);
            say(storeContext ? "move association accepted" : "move association has no accepted context");
        }
        bool ended = !move.get();
        for (int i = 1; i <= options.moveCount; ++i) {
            if (ended || storeContext == 0) {
                counts.fail(generatedUid(i));
            } else {
                ended = !storeGenerated(move.get(), storeContext, i, counts, options);
            }
            rsp.opts |= O_MOVE_NUMBEROFREMAININGSUBOPERATIONS;
            rsp.NumberOfRemainingSubOperations = static_cast<Uint16>(counts.remaining());
            rsp.NumberOfCompletedSubOperations = static_cast<Uint16>(counts.completed);
            rsp.NumberOfFailedSubOperations = static_cast<Uint16>(counts.failed);
            rsp.NumberOfWarningSubOperations = static_cast<Uint16>(counts.warning);
            rsp.DimseStatus = STATUS_Pending;
            if (options.moveNoPending) {
                continue;
            }
            if (!send(request.association, request.contextId, response, nullptr)) {
                return false;
            }
        }
        if (!ended) {
            move.release();
        }
    }
    rsp.opts &= ~O_MOVE_NUMBEROFREMAININGSUBOPERATIONS;
    rsp.DimseStatus = counts.failed + counts.warning == 0
                          ? STATUS_Success
                          : STATUS_MOVE_Warning_SubOperationsCompleteOneOrMoreFailures;
    DcmDataset failed;
    if (!counts.failedInstances.empty()) {
        std::string list;
        for (const std::string& uid : counts.failedInstances) {
            list += (list.empty() ? "" : "\\") + uid;
        }
        failed.putAndInsertString(DCM_FailedSOPInstanceUIDList, list.c_str());
        rsp.DataSetType = DIMSE_DATASET_PRESENT;
    }
    send(request.association, request.contextId, response,
         counts.failedInstances.empty() ? nullptr : &failed);
    return true;
}

// Waits up to ms for the caller to release the association and acknowledges the release. False when the
// association is still open after that time, or something else came.
bool releasedWithin(T_ASC_Association* association, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ASC_dataWaiting(association, 0)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    T_DIMSE_Message message{};
    T_ASC_PresentationContextID contextId = 0;
    const OFCondition cond =
        DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &contextId, &message, nullptr);
    if (cond == DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(association);
        say("association released");
        return true;
    }
    say("received " + (cond.good() ? commandName(message.CommandField) : std::string(cond.text())) +
        " while waiting for the release");
    return false;
}

// The commitment requests that have arrived so far, on every association.
class RequestCount
{
public:
    void add()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }

    // Waits until count requests have arrived; the peer's lifetime ends a wait that is never over.
    void waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this, count] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

RequestCount& commitmentRequests()
{
    static RequestCount count;
    return count;
}

// The storage commitment request: the response, then the commitment result if an event channel is chosen.
// Returns false when the association has ended.
bool answerAction(const Request& request)
{
    const PeerOptions& options = request.options;
    const T_DIMSE_N_ActionRQ& rq = request.message.msg.NActionRQ;
    DcmDataset* dataset = request.dataset;
    DcmSequenceOfItems* references = nullptr;
    const unsigned long referenceCount =
        dataset && dataset->findAndGetSequence(DCM_ReferencedSOPSequence, references).good() && references
            ? references->card()
            : 0;
    OFString transactionUid;
    if (dataset) {
        dataset->findAndGetOFString(DCM_TransactionUID, transactionUid);
    }
    say("commitment requested for " + std::to_string(referenceCount) + " instances in transaction " +
        transactionUid.c_str());
    commitmentRequests().add();
    if (options.actionResponse == PeerOptions::ActionResponse::Never) {
        say("not answering N-ACTION-RQ");
        return true;
    }
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_N_ACTION_RSP;
    T_DIMSE_N_ActionRSP& rsp = response.msg.NActionRSP;
    rsp.MessageIDBeingRespondedTo = request.messageId;
    copyUid(rsp.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID), rq.RequestedSOPClassUID);
    copyUid(rsp.AffectedSOPInstanceUID, sizeof(rsp.AffectedSOPInstanceUID), rq.RequestedSOPInstanceUID);
    rsp.ActionTypeID = rq.ActionTypeID;
    rsp.DimseStatus = options.status;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    rsp.opts = O_NACTION_AFFECTEDSOPCLASSUID | O_NACTION_AFFECTEDSOPINSTANCEUID | O_NACTION_ACTIONTYPEID;
    if (!send(request.association, request.contextId, response, nullptr)) {
        return true;
    }
    if (options.actionResponse == PeerOptions::ActionResponse::ThenDeaf) {
        say("reading nothing more");
        const Idle idle;
        sleepForever();
    }
    if (options.eventChannel == PeerOptions::EventChannel::None) {
        return true;
    }
    if (options.eventAfterRequests > 0) {
        commitmentRequests().waitFor(options.eventAfterRequests);
        say(std::to_string(options.eventAfterRequests) + " commitment requests are in");
    }
    DcmDataset empty;
    const std::unique_ptr<DcmDataset> result = commitmentResult(dataset ? *dataset : empty, options);
    if (options.eventChannel == PeerOptions::EventChannel::Open) {
        // As an archive does: the result goes on the request's association while the caller keeps it open.
        if (releasedWithin(request.association, options.eventDelayMs)) {
            say("reporting on a new association");
            sendEventReportsOnNewAssociation(options, *result);
            return false;
        }
        say("reporting on the open association");
        return sendEventReports(request.association, request.contextId, options, *result);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.eventDelayMs));
    if (options.eventChannel == PeerOptions::EventChannel::Same) {
        return sendEventReports(request.association, request.contextId, options, *result);
    }
    sendEventReportsOnNewAssociation(options, *result);
    return true;
}

// The requests that the peer answers; it prints and ignores any other.
const std::map<T_DIMSE_Command, Handler>& handlers()
{
    static const std::map<T_DIMSE_Command, Handler> table{
        {DIMSE_C_ECHO_RQ, answerEcho},     {DIMSE_C_STORE_RQ, answerStore}, {DIMSE_C_FIND_RQ, answerFind},
        {DIMSE_N_ACTION_RQ, answerAction}, {DIMSE_C_GET_RQ, answerGet},     {DIMSE_C_MOVE_RQ, answerMove},
    };
    return table;
}

// The local port of a bound socket; zero when it has none.
int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A plain loopback listening socket; returns -1 on failure.
int listenOnLoopback(int port, int backlog, int& listeningPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    listeningPort = boundPort(fd);
    return fd;
}

[[noreturn]] void sleepForever()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void drainIfSettled(bool nothingWaiting)
{
    static bool quiet = false;
    static std::chrono::steady_clock::time_point quietSince;
    if (!drainRequested || !nothingWaiting || anythingToHandle()) {
        quiet = false;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!quiet) {
        quiet = true;
        quietSince = now;
    } else if (now - quietSince >= drainQuiet) {
        say("drained");
        std::_Exit(0);
    }
}

// For the thread that takes connections once it takes no more: ends the peer when a drain has settled.
[[noreturn]] void idleUntilDrained()
{
    for (;;) {
        drainIfSettled(true);
        std::this_thread::sleep_for(pollInterval);
    }
}

// Whether a connection waits on a listening socket, after at most one poll interval.
bool connectionWaiting(int listener)
{
    pollfd entry{listener, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(pollInterval.count())) > 0;
}

} // namespace

void requestDrain()
{
    drainRequested = true;
}

void say(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Peer::run()
{
    switch (options.associationMode) {
    case PeerOptions::AssociationMode::Silent:
        return runSilent();
    case PeerOptions::AssociationMode::Unreachable:
        return runUnreachable();
    default:
        return runDicom();
    }
}

int Peer::runSilent()
{
    int port = 0;
    const int listener = listenOnLoopback(options.port, 16, port);
    if (listener < 0) {
        say("cannot listen on port " + std::to_string(options.port));
        return 1;
    }
    say("listening on port " + std::to_string(port));
    std::vector<int> connections;
    while (options.associations == 0 || static_cast<int>(connections.size()) < options.associations) {
        if (!connectionWaiting(listener)) {
            drainIfSettled(true);
            continue;
        }
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) {
            connections.push_back(connection);
            say("connection taken, staying silent");
        }
    }
    idleUntilDrained();
}

int Peer::runUnreachable()
{
    int port = 0;
    // With a backlog of 0 the kernel queues one connection; the peer makes that one itself and never takes
    // it, so every further connect waits for an answer that does not come.
    const int listener = listenOnLoopback(options.port, 0, port);
    if (listener < 0) {
        say("cannot listen on port " + std::to_string(options.port));
        return 1;
    }
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        say("cannot fill the backlog");
        return 1;
    }
    say("listening on port " + std::to_string(port));
    idleUntilDrained();
}

int Peer::runDicom()
{
    T_ASC_Network* network = nullptr;
    // With port 0 the kernel picks a free port as the toolkit binds it; the listening socket tells which.
    OFCondition cond = ASC_initializeNetwork(NET_ACCEPTOR, options.port, dicomTimeoutSeconds, &network);
    const int port = cond.good() ? boundPort(static_cast<int>(DUL_networkSocket(network->network))) : 0;
    if (port == 0) {
        say("cannot listen on port " + std::to_string(options.port) + ": " +
            (cond.bad() ? cond.text() : "the toolkit's socket has no port"));
        if (network) {
            ASC_dropNetwork(&network);
        }
        return 1;
    }
    const std::unique_ptr<DcmTLSTransportLayer> tls = tlsLayer(options, NET_ACCEPTOR);
    if (tls) {
        ASC_setTransportLayer(network, tls.get(), 0);
    }
    say("listening on port " + std::to_string(port) + (tls ? " in TLS" : ""));

    std::vector<std::thread> threads;
    std::atomic<int> liveThreads{0};
    int served = 0;
    while (options.associations == 0 || served < options.associations) {
        if (!ASC_associationWaiting(network, 0)) {
            drainIfSettled(true);
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        T_ASC_Association* association = nullptr;
        cond = ASC_receiveAssociation(network, &association, maxPduLength, nullptr, nullptr, tls != nullptr,
                                      DUL_NOBLOCK, dicomTimeoutSeconds);
        if (cond.bad()) {
            say("association request failed: " + std::string(cond.text()));
            if (association) {
                ASC_dropAssociation(association);
                ASC_destroyAssociation(&association);
            }
            continue;
        }
        ++served;
        ++busyThreads;
        ++liveThreads;
        threads.emplace_back([this, association, &liveThreads] {
            serve(association);
            --busyThreads;
            --liveThreads;
        });
    }
    while (liveThreads > 0) {
        drainIfSettled(true);
        std::this_thread::sleep_for(pollInterval);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASC_dropNetwork(&network);
    say("done");
    return 0;
}

void Peer::serve(T_ASC_Association* association)
{
    negotiate(association);
    ASC_dropSCPAssociation(association, dicomTimeoutSeconds);
    ASC_destroyAssociation(&association);
}

void Peer::negotiate(T_ASC_Association* association)
{
    T_ASC_Parameters* parameters = association->params;
    const int count = ASC_countPresentationContexts(parameters);
    say("association requested by " + std::string(parameters->DULparams.callingAPTitle) + " for " +
        parameters->DULparams.calledAPTitle + " with " + std::to_string(count) +
        " contexts, implementation " + parameters->theirImplementationClassUID + " " +
        parameters->theirImplementationVersionName);

    if (options.associationDelayMs > 0) {
        say("answering in " + std::to_string(options.associationDelayMs) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(options.associationDelayMs));
    }
    if (options.associationMode == PeerOptions::AssociationMode::Reject) {
        T_ASC_RejectParameters reject{ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                      ASC_REASON_SU_NOREASON};
        ASC_rejectAssociation(association, &reject);
        say("association rejected");
        return;
    }

    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        ASC_getPresentationContext(parameters, i, &context);
        const bool refused = options.associationMode == PeerOptions::AssociationMode::NoContext ||
                             options.refusedSopClasses.count(context.abstractSyntax) > 0;
        const char* syntax = nullptr;
        for (int s = 0; s < context.transferSyntaxCount && !syntax; ++s) {
            if (options.acceptedSyntaxes.empty() ||
                options.acceptedSyntaxes.count(context.proposedTransferSyntaxes[s])) {
                syntax = context.proposedTransferSyntaxes[s];
            }
        }
        if (refused) {
            ASC_refusePresentationContext(parameters, context.presentationContextID,
                                          ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
        } else if (!syntax) {
            ASC_refusePresentationContext(parameters, context.presentationContextID,
                                          ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
        } else if (options.getCount > 0 && context.proposedRole == ASC_SC_ROLE_SCP) {
            // The storage contexts of a C-GET: the caller takes the SCP role.
            ASC_acceptPresentationContext(parameters, context.presentationContextID, syntax, ASC_SC_ROLE_SCP);
        } else {
            ASC_acceptPresentationContext(parameters, context.presentationContextID, syntax);
        }
    }
    ASC_setAPTitles(parameters, nullptr, nullptr, options.aet.c_str());
    const OFCondition cond = ASC_acknowledgeAssociation(association);
    if (cond.bad()) {
        say("acknowledging association failed: " + std::string(cond.text()));
        return;
    }
    say("association accepted with " + std::to_string(ASC_countAcceptedPresentationContexts(parameters)) +
        " contexts");

    switch (options.requestMode) {
    case PeerOptions::RequestMode::Silent: {
        say("staying silent");
        // Says when the first request is there, left unread: from then on the other side waits for an answer.
        awaitInput(association);
        say("request arrived, left unread");
        Idle idle;
        sleepForever();
    }
    case PeerOptions::RequestMode::HangUp:
    case PeerOptions::RequestMode::Unanswered:
    case PeerOptions::RequestMode::Answer:
        answerRequests(association);
        break;
    }
}

void Peer::answerRequests(T_ASC_Association* association)
{
    int answered = 0;
    for (;;) {
        if (options.answerThenSilent && answered >= *options.answerThenSilent) {
            say("answered " + std::to_string(answered) + ", staying silent");
            Idle idle;
            sleepForever();
        }
        T_DIMSE_Message request{};
        T_ASC_PresentationContextID contextId = 0;
        awaitInput(association);
        OFCondition cond =
            DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &contextId, &request, nullptr);
        if (cond == DUL_PEERREQUESTEDRELEASE && options.releaseUnanswered) {
            // Says how the other side ends the association instead: an abort, or the connection closed.
            say("release not answered");
            awaitInput(association);
            cond = DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &contextId, &request, nullptr);
        }
        if (cond == DUL_PEERREQUESTEDRELEASE) {
            ASC_acknowledgeRelease(association);
            say("association released");
            return;
        }
        if (cond == DUL_PEERABORTEDASSOCIATION) {
            say("association aborted");
            return;
        }
        if (cond.bad()) {
            say("association ended: " + std::string(cond.text()));
            return;
        }

        const RequestInfo info = requestInfo(request);
        say("received " + commandName(request.CommandField) + " id=" + std::to_string(info.messageId) +
            " context=" + std::to_string(contextId));
        if (options.requestMode == PeerOptions::RequestMode::HangUp) {
            say("hanging up");
            ASC_closeTransportConnection(association);
            return;
        }

        std::unique_ptr<DcmDataset> dataset;
        if (info.hasDataSet) {
            dataset = receiveDataSet(association, contextId);
            if (!dataset) {
                return;
            }
        }
        if (options.requestMode == PeerOptions::RequestMode::Unanswered) {
            say("not answering " + commandName(request.CommandField));
            continue;
        }
        if (options.replyCommand) {
            sendReplyCommand(association, contextId, *options.replyCommand, info.messageId, options.status);
            continue;
        }

        const auto handler = handlers().find(request.CommandField);
        if (handler == handlers().end()) {
            say("not answering " + commandName(request.CommandField));
            continue;
        }
        if (!handler->second(
                Request{association, contextId, request, info.messageId, dataset.get(), options})) {
            return;
        }
        ++answered;
    }
}
