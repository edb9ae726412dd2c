#include "dicom/StorageCommitment.h"

#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/ElementText.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Quillon::Dicom {

namespace {

using Clock = std::chrono::steady_clock;

// The organisation's UID root: every Transaction UID begins with it.
const char* const organisationUidRoot = "1.2.826.0.1.5550199.7.128";

const char* const pushModelSopClass = UID_StorageCommitmentPushModelSOPClass;
const char* const pushModelSopInstance = UID_StorageCommitmentPushModelSOPInstance;
const Uint16 requestStorageCommitment = 1;

// The answer to an event report that carries no event information.
const Uint16 invalidArgumentValue = 0x0115;

int wholeSeconds(std::chrono::seconds duration)
{
    return static_cast<int>(duration.count());
}

// The two bounds of every wait for the remote node: the caller's stop and the end of the whole wait.
struct WaitBounds
{
    const std::function<bool()>& stopRequested;
    Clock::time_point deadline;

    bool stopped() const { return stopRequested && stopRequested(); }
};

// Waits until socket has something to read (data, a connection to accept, or its end) and returns true, or
// returns false once until has passed or a stop is asked for.
bool waitReadable(int socket, Clock::time_point until, const WaitBounds& bounds)
{
    return Dicom::waitReadable(socket, until, bounds.stopRequested) == WaitEnd::Readable;
}

// A connection accepted on the listening network. The toolkit waits for the association request after the
// accept, and for the parts of a message, in reads of its own that only the network limit ends; here every
// such wait also ends on a stop and at the end of the whole wait, and looks at the stop every
// stopPollInterval.
template <class Base> class BoundedConnection : public Base
{
public:
    template <class... BaseArguments>
    BoundedConnection(const WaitBounds& bounds, BaseArguments&&... arguments)
        : Base(std::forward<BaseArguments>(arguments)...), m_bounds(bounds)
    {
    }

    OFBool networkDataAvailable(int timeout) override
    {
        flushHeldWrites(*this);
        const Clock::time_point until =
            std::min(m_bounds.deadline, Clock::now() + std::chrono::seconds(timeout));
        return decryptedDataWaiting(*this) ||
               waitReadable(static_cast<int>(this->getSocket()), until, m_bounds);
    }

    // A read waits at most the network limit, as the toolkit's own reads do.
    ssize_t read(void* buffer, size_t length) override
    {
        flushHeldWrites(*this);
        const Clock::time_point until = std::min(m_bounds.deadline, Clock::now() + networkTimeout());
        if (!decryptedDataWaiting(*this) &&
            !waitReadable(static_cast<int>(this->getSocket()), until, m_bounds)) {
            errno = ETIMEDOUT;
            return -1;
        }
        return Base::read(buffer, length);
    }

private:
    const WaitBounds& m_bounds;
};

// Makes the connections of the listening network bounded ones, in TLS when the listener has a TLS layer.
class BoundedTransportLayer : public DcmTransportLayer
{
public:
    BoundedTransportLayer(const WaitBounds& bounds, std::unique_ptr<TlsLayer> tls)
        : m_bounds(bounds), m_tls(std::move(tls))
    {
    }

    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override
    {
        if (!useSecureLayer) {
            return new BoundedConnection<DcmTCPConnection>(m_bounds, socket);
        }
        m_handshake = TlsHandshake{};
        SSL* ssl = m_tls ? m_tls->newSession(socket, &m_handshake) : nullptr;
        if (!ssl) {
            return nullptr;
        }
        auto* connection = new BoundedConnection<TlsConnection>(m_bounds, socket, ssl, &m_handshake);
        connection->setStop([this] { return m_bounds.stopped() || Clock::now() >= m_bounds.deadline; });
        return connection;
    }

    // The TLS handshake of the latest connection.
    const TlsHandshake& handshake() const { return m_handshake; }

private:
    const WaitBounds& m_bounds;
    std::unique_ptr<TlsLayer> m_tls;
    TlsHandshake m_handshake;
};

std::string newTransactionUid()
{
    char uid[100];
    return dcmGenerateUniqueIdentifier(uid, organisationUidRoot);
}

std::string timeoutMessage(const StorageCommitmentResultSettings& settings)
{
    return fmt::format("No Storage Commitment result received in the configured timeout of {} seconds.",
                       settings.waitTimeout.count());
}

SopReference readReference(DcmItem& item)
{
    return {stringOf(item, DCM_ReferencedSOPClassUID), stringOf(item, DCM_ReferencedSOPInstanceUID)};
}

// The port that a listening toolkit network is bound to.
int listeningPort(T_ASC_Network* network)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const auto socket = static_cast<int>(DUL_networkSocket(network->network));
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Releases an association on a thread of its own while the caller goes on, and waits for the release to end
// when it goes out of scope. A remote node may open the association for the result before it reads the
// release of the first one; waiting for that release first would block both sides.
class BackgroundRelease
{
public:
    explicit BackgroundRelease(std::unique_ptr<Association> association)
        : m_socket(::dup(socketOf(association->get())))
    {
        m_thread = std::thread([this, association = std::move(association)]() mutable {
            association.reset();
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                closeSocket();
                m_released = true;
            }
            m_changed.notify_all();
        });
    }
    ~BackgroundRelease()
    {
        m_thread.join();
        closeSocket();
    }

    BackgroundRelease(const BackgroundRelease&) = delete;
    BackgroundRelease& operator=(const BackgroundRelease&) = delete;

    // Waits for the release to end, looking at the stop every stopPollInterval; a stop or the end of the
    // whole wait gives it up.
    void await(const WaitBounds& bounds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_changed.wait_for(lock, stopPollInterval, [this] { return m_released; })) {
            if (bounds.stopped() || Clock::now() >= bounds.deadline) {
                lock.unlock();
                abort();
                return;
            }
        }
    }

    // Gives up a release that is still waiting for the remote node's answer, so that the scope ends at once:
    // an A-ABORT goes out and the reading side of the connection is shut, which wakes the release with an
    // error. The toolkit allows no call on the association from this thread, so this works on a duplicate of
    // its socket, which also keeps the socket from being closed and its number reused meanwhile.
    void abort()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_socket < 0) {
            return;
        }
        sendAbortAndShutReading(m_socket);
    }

private:
    void closeSocket()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_socket;
    std::thread m_thread;
};

// An association accepted on the listening network. Aborted when it is still established as the scope ends,
// then dropped and destroyed.
class AcceptedAssociation
{
public:
    AcceptedAssociation() = default;
    ~AcceptedAssociation()
    {
        if (!association) {
            return;
        }
        if (established) {
            ASC_abortAssociation(association);
        }
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
    }

    AcceptedAssociation(const AcceptedAssociation&) = delete;
    AcceptedAssociation& operator=(const AcceptedAssociation&) = delete;

    T_ASC_Association* association = nullptr;
    bool established = false;
};

void sendActionRequest(Association& association, const std::vector<SopReference>& instances,
                       const std::string& transactionUid, Reporter* reporter)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_ACTION_RQ;
    T_DIMSE_N_ActionRQ& actionRequest = request.msg.NActionRQ;
    actionRequest.MessageID = association.nextMessageId();
    OFStandard::strlcpy(actionRequest.RequestedSOPClassUID, pushModelSopClass,
                        sizeof(actionRequest.RequestedSOPClassUID));
    OFStandard::strlcpy(actionRequest.RequestedSOPInstanceUID, pushModelSopInstance,
                        sizeof(actionRequest.RequestedSOPInstanceUID));
    actionRequest.ActionTypeID = requestStorageCommitment;
    actionRequest.DataSetType = DIMSE_DATASET_PRESENT;

    const T_ASC_PresentationContextID contextId =
        ASC_findAcceptedPresentationContextID(association.get(), pushModelSopClass);
    if (contextId == 0) {
        throw Exception("No acceptable presentation context");
    }

    DcmDataset actionInformation;
    actionInformation.putAndInsertString(DCM_TransactionUID, transactionUid.c_str());
    auto* sequence = new DcmSequenceOfItems(DCM_ReferencedSOPSequence);
    actionInformation.insert(sequence);
    for (const SopReference& instance : instances) {
        auto* item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPClassUID, instance.sopClassUid.c_str());
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, instance.sopInstanceUid.c_str());
        sequence->append(item);
    }

    reporter->debug(dumpMessage(request, DIMSE_OUTGOING, contextId, &actionInformation));

    const OFCondition cond = DIMSE_sendMessageUsingMemoryData(association.get(), contextId, &request, nullptr,
                                                              &actionInformation, nullptr, nullptr);
    if (cond.bad()) {
        throw Exception(fmt::format("Sending N-ACTION-RQ failed: {}", cond.text()));
    }
}

// Returns true when the caller asked to stop before the response came. The wait ends after the network limit,
// and at the end of the whole wait at the latest.
bool receiveActionResponse(Association& association, const WaitBounds& bounds, Reporter* reporter)
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point limit = std::min(bounds.deadline, start + networkTimeout());
    T_DIMSE_Message response{};
    T_ASC_PresentationContextID contextId = 0;
    bool stopped = false;
    const OFCondition cond = receiveCommandUnlessStopped(association.get(), &contextId, &response,
                                                         bounds.stopRequested, stopped, limit);
    if (stopped) {
        return true;
    }
    if (cond == DIMSE_NODATAAVAILABLE) {
        // A remote node that does not answer would not answer a release either.
        association.abort();
        throw Exception(fmt::format("No N-ACTION-RSP received in {} seconds; the association is aborted",
                                    std::chrono::round<std::chrono::seconds>(limit - start).count()));
    }
    if (cond.bad()) {
        throw Exception(fmt::format("N-ACTION-RQ failed: {}", cond.text()));
    }
    if (response.CommandField != DIMSE_N_ACTION_RSP) {
        throw Exception(fmt::format("Expected to receive N-ACTION-RSP but received {0:#x}",
                                    static_cast<unsigned>(response.CommandField)));
    }

    reporter->debug(dumpMessage(response, DIMSE_INCOMING, contextId, nullptr));

    const unsigned short status = response.msg.NActionRSP.DimseStatus;
    if (!isAcceptedStatus(status)) {
        throw Exception(fmt::format("N-ACTION-RSP failed with code {0:#x}", status));
    }
    return false;
}

void sendEventReportResponse(T_ASC_Association* association, T_ASC_PresentationContextID contextId,
                             const T_DIMSE_N_EventReportRQ& request, Uint16 status, bool onNewAssociation,
                             Reporter* reporter)
{
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_N_EVENT_REPORT_RSP;
    T_DIMSE_N_EventReportRSP& reportResponse = response.msg.NEventReportRSP;
    reportResponse.MessageIDBeingRespondedTo = request.MessageID;
    reportResponse.DimseStatus = status;
    reportResponse.DataSetType = DIMSE_DATASET_NULL;
    if (onNewAssociation) {
        OFStandard::strlcpy(reportResponse.AffectedSOPClassUID, request.AffectedSOPClassUID,
                            sizeof(reportResponse.AffectedSOPClassUID));
        OFStandard::strlcpy(reportResponse.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                            sizeof(reportResponse.AffectedSOPInstanceUID));
        reportResponse.EventTypeID = request.EventTypeID;
        reportResponse.opts = O_NEVENTREPORT_AFFECTEDSOPCLASSUID | O_NEVENTREPORT_AFFECTEDSOPINSTANCEUID |
                              O_NEVENTREPORT_EVENTTYPEID;
    }

    reporter->debug(dumpMessage(response, DIMSE_OUTGOING, contextId, nullptr));

    const OFCondition cond = DIMSE_sendMessageUsingMemoryData(association, contextId, &response, nullptr,
                                                              nullptr, nullptr, nullptr);
    if (cond.bad()) {
        throw Exception(fmt::format("Sending N-EVENT-REPORT-RSP failed: {}", cond.text()));
    }
}

// What became of an N-EVENT-REPORT-RQ whose command has been received.
enum class ReportEnd
{
    ThisTransaction, // answered, and its result kept
    OtherTransaction,
    Stopped,  // a stop came before its data set
    TimedOut, // the whole wait ended before its data set
};

// Answers one N-EVENT-REPORT-RQ whose command has been received, and keeps its result if it belongs to
// this transaction. The wait for the data set ends on a stop and by the end of the whole wait; a read of it
// also ends after the network limit.
ReportEnd answerEventReport(T_ASC_Association* association, T_ASC_PresentationContextID contextId,
                            T_DIMSE_Message& request, bool onNewAssociation, const WaitBounds& bounds,
                            StorageCommitmentOutcome& outcome, Reporter* reporter)
{
    reporter->debug(dumpMessage(request, DIMSE_INCOMING, contextId, nullptr));
    const T_DIMSE_N_EventReportRQ& reportRequest = request.msg.NEventReportRQ;

    if (reportRequest.DataSetType == DIMSE_DATASET_NULL) {
        sendEventReportResponse(association, contextId, reportRequest, invalidArgumentValue, onNewAssociation,
                                reporter);
        throw Exception(
            fmt::format("Received N-EVENT-REPORT-RQ without a data set, answered with code {0:#x}",
                        invalidArgumentValue));
    }

    DcmDataset* received = nullptr;
    T_ASC_PresentationContextID dataContextId = contextId;
    bool stopped = false;
    const OFCondition cond =
        receiveDataSetUnlessStopped(association, &dataContextId, &received, bounds.stopRequested, stopped,
                                    std::min(bounds.deadline, Clock::now() + networkTimeout()));
    const std::unique_ptr<DcmDataset> eventInformation(received);
    if (stopped) {
        return ReportEnd::Stopped;
    }
    if (cond == DIMSE_NODATAAVAILABLE && Clock::now() >= bounds.deadline) {
        return ReportEnd::TimedOut;
    }
    if (cond.bad()) {
        throw Exception(fmt::format("Failed to receive N-EVENT-REPORT-RQ dataset: {}", cond.text()));
    }

    reporter->debug(fmt::format("N-EVENT-REPORT result:\n{}", printDataset(*eventInformation)));

    sendEventReportResponse(association, contextId, reportRequest, STATUS_Success, onNewAssociation,
                            reporter);

    const std::string transactionUid = stringOf(*eventInformation, DCM_TransactionUID);
    if (transactionUid != outcome.transactionUid) {
        reporter->warning(
            fmt::format("Answered an N-EVENT-REPORT-RQ for another transaction, Transaction UID "
                        "'{}' instead of '{}'; it does not count and the wait goes on",
                        transactionUid, outcome.transactionUid));
        return ReportEnd::OtherTransaction;
    }
    outcome.reports.push_back(readCommitmentReport(*eventInformation));
    return ReportEnd::ThisTransaction;
}

// On a stop or when the time is up the association is aborted: a remote node that has not sent the result may
// not answer a release either.
void waitOnSameAssociation(Association& association, const StorageCommitmentResultSettings& settings,
                           const WaitBounds& bounds, StorageCommitmentOutcome& outcome, Reporter* reporter)
{
    reporter->debug(fmt::format("Waiting {} seconds for N-EVENT-REPORT-RQ with the Storage Commitment result "
                                "on the same association.",
                                settings.waitTimeout.count()));
    for (;;) {
        T_DIMSE_Message request{};
        T_ASC_PresentationContextID contextId = 0;
        bool stopped = false;
        const OFCondition cond = receiveCommandUnlessStopped(association.get(), &contextId, &request,
                                                             bounds.stopRequested, stopped, bounds.deadline);
        if (stopped) {
            association.abort();
            outcome.stopped = true;
            return;
        }
        if (cond == DIMSE_NODATAAVAILABLE) {
            association.abort();
            throw Exception(timeoutMessage(settings));
        }
        if (cond.bad()) {
            throw Exception(fmt::format("Waiting for N-EVENT-REPORT-RQ failed: {}", cond.text()));
        }
        if (request.CommandField != DIMSE_N_EVENT_REPORT_RQ) {
            throw Exception(fmt::format("Expected to receive N-EVENT-REPORT-RQ but received {0:#x}",
                                        static_cast<unsigned>(request.CommandField)));
        }
        switch (answerEventReport(association.get(), contextId, request, false, bounds, outcome, reporter)) {
        case ReportEnd::ThisTransaction:
            return;
        case ReportEnd::OtherTransaction:
            break;
        case ReportEnd::Stopped:
            association.abort();
            outcome.stopped = true;
            return;
        case ReportEnd::TimedOut:
            association.abort();
            throw Exception(timeoutMessage(settings));
        }
    }
}

// Accepts the Storage Commitment contexts in the transfer syntaxes we prefer, with the role that the caller
// proposes: it sends the event reports, so a careful caller asks for the SCP role and sends nothing without
// it. Every other context is refused.
void acceptCommitmentContexts(T_ASC_Parameters* parameters)
{
    const int count = ASC_countPresentationContexts(parameters);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context{};
        OFCondition cond = ASC_getPresentationContext(parameters, i, &context);
        if (cond.bad()) {
            throw Exception(fmt::format("Association negotiation failed: {}", cond.text()));
        }
        if (std::string(context.abstractSyntax) != pushModelSopClass) {
            cond = ASC_refusePresentationContext(parameters, context.presentationContextID,
                                                 ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
        } else {
            const std::vector<std::string>& preferred = standardTransferSyntaxes();
            const auto proposed = [&context](const std::string& syntax) {
                for (int j = 0; j < context.transferSyntaxCount; ++j) {
                    if (syntax == context.proposedTransferSyntaxes[j]) {
                        return true;
                    }
                }
                return false;
            };
            const auto chosen = std::find_if(preferred.begin(), preferred.end(), proposed);
            if (chosen == preferred.end()) {
                cond = ASC_refusePresentationContext(parameters, context.presentationContextID,
                                                     ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
            } else {
                const T_ASC_SC_ROLE role =
                    context.proposedRole == ASC_SC_ROLE_NONE ? ASC_SC_ROLE_DEFAULT : context.proposedRole;
                cond = ASC_acceptPresentationContext(parameters, context.presentationContextID,
                                                     chosen->c_str(), role);
            }
        }
        if (cond.bad()) {
            throw Exception(fmt::format("Association negotiation failed: {}", cond.text()));
        }
    }
}

// The network on which the remote node's associations for the result are accepted, open from before the
// request until the wait is over. Its connections are bounded ones, and the kernel hands a caller over only
// once it has sent something: a caller that connects and stays silent never takes the turn of one that sends
// its association request, however many come and in whichever order.
class ResultListener
{
public:
    ResultListener(const StorageCommitmentResultSettings& settings, const WaitBounds& bounds, bool useTls,
                   Reporter* reporter)
        : m_layer(bounds, useTls ? TlsLayer::forListener(tlsSettings()) : nullptr), m_useTls(useTls)
    {
        prepareNetwork();
        const OFCondition cond = ASC_initializeNetwork(NET_ACCEPTOR, settings.listenPort,
                                                       wholeSeconds(networkTimeout()), &m_network);
        if (cond.bad()) {
            throw Exception(fmt::format("Failed to start Storage Commitment SCP: {}", cond.text()));
        }
        m_guard.emplace(&m_network, reporter);
        ASC_setTransportLayer(m_network, &m_layer, 0);
        // The kernel keeps a silent caller for this long at most, then hands it over all the same.
        const int deferSeconds =
            static_cast<int>(std::clamp<std::chrono::seconds::rep>(settings.waitTimeout.count(), 1, INT_MAX));
        ::setsockopt(static_cast<int>(DUL_networkSocket(m_network->network)), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                     &deferSeconds, sizeof(deferSeconds));
    }

    ResultListener(const ResultListener&) = delete;
    ResultListener& operator=(const ResultListener&) = delete;

    T_ASC_Network* network() const { return m_network; }
    bool useTls() const { return m_useTls; }
    const TlsHandshake& handshake() const { return m_layer.handshake(); }

private:
    // Declared first: the network uses it until it is dropped.
    BoundedTransportLayer m_layer;
    bool m_useTls;
    T_ASC_Network* m_network = nullptr;
    std::optional<NetworkGuard> m_guard;
};

// The wait for the result on associations that the remote node opens towards the listening network.
class NewAssociationWait
{
public:
    NewAssociationWait(const ResultListener& listener, const std::string& ownAet, const RemoteNode& remote,
                       const StorageCommitmentResultSettings& settings, const WaitBounds& bounds,
                       StorageCommitmentOutcome& outcome, Reporter* reporter)
        : m_listener(listener), m_network(listener.network()), m_ownAet(ownAet), m_remote(remote),
          m_settings(settings), m_bounds(bounds), m_outcome(outcome), m_reporter(reporter)
    {
    }

    // Accepts one caller after the other until one has delivered the result of this transaction and
    // released its association, the caller asks to stop, or the time is up.
    void run()
    {
        m_reporter->debug(fmt::format("Waiting {} seconds for N-EVENT-REPORT-RQ with the Storage Commitment "
                                      "result on new association (port: {}).",
                                      m_settings.waitTimeout.count(), listeningPort(m_network)));
        const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
        for (;;) {
            if (m_bounds.stopped()) {
                m_outcome.stopped = true;
                return;
            }
            if (Clock::now() >= m_bounds.deadline) {
                throw Exception(timeoutMessage(m_settings));
            }
            if (waitReadable(listenSocket, m_bounds.deadline, m_bounds) && serveCaller()) {
                return;
            }
        }
    }

private:
    enum class CallerEnd
    {
        Done,   // the result of this transaction is in, or a stop was asked for
        WaitOn, // the caller brought nothing for this transaction
    };

    // Returns true when the wait is over.
    bool serveCaller()
    {
        AcceptedAssociation accepted;
        // The caller is waiting already; its association request is read by a bounded connection.
        const OFCondition cond =
            ASC_receiveAssociation(m_network, &accepted.association, maxReceivePduLength, nullptr, nullptr,
                                   m_listener.useTls(), DUL_NOBLOCK, 1);
        if (cond == DUL_NOASSOCIATIONREQUEST || m_bounds.stopped() || Clock::now() >= m_bounds.deadline) {
            // The caller went away again, or the wait is over: the loop says which.
            return false;
        }
        const TlsHandshake& handshake = m_listener.handshake();
        if (handshake.attempted && !handshake.succeeded) {
            m_reporter->warning(
                fmt::format("TLS connection of a caller for the Storage Commitment result failed: {}",
                            handshake.failure));
            return false;
        }
        if (handshake.succeeded) {
            reportHandshake(handshake, m_reporter);
        }
        if (cond.bad()) {
            // A caller that stopped sending before its association request was complete, or sent something
            // else than an association request.
            m_reporter->warning(fmt::format("Failed to receive association: {}", cond.text()));
            return false;
        }
        T_ASC_Parameters* parameters = accepted.association->params;
        m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_RQ));

        const std::string caller = parameters->DULparams.callingAPTitle;
        if (caller != m_remote.aet) {
            m_reporter->warning(
                fmt::format("The association for the Storage Commitment result comes from '{}', "
                            "not from the remote AE title '{}'",
                            caller, m_remote.aet));
        }
        ASC_setAPTitles(parameters, nullptr, nullptr, m_ownAet.c_str());

        acceptCommitmentContexts(parameters);
        if (ASC_countAcceptedPresentationContexts(parameters) == 0) {
            T_ASC_RejectParameters reject{ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                          ASC_REASON_SU_NOREASON};
            ASC_rejectAssociation(accepted.association, &reject);
            m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_RJ));
            m_reporter->warning(
                fmt::format("Rejecting association: No accepted presentation context (caller '{}')", caller));
            return false;
        }
        const OFCondition acknowledged = ASC_acknowledgeAssociation(accepted.association);
        if (acknowledged.bad()) {
            throw Exception(fmt::format("Acknowledging association failed: {}", acknowledged.text()));
        }
        accepted.established = true;
        m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_AC));

        return answerReports(accepted, caller) == CallerEnd::Done;
    }

    // Answers what the caller sends until it releases the association.
    CallerEnd answerReports(AcceptedAssociation& accepted, const std::string& caller)
    {
        bool delivered = false;
        for (;;) {
            // One receive waits at most the network limit, and never beyond the end of the whole wait.
            const Clock::time_point limit = std::min(m_bounds.deadline, Clock::now() + networkTimeout());
            T_DIMSE_Message request{};
            T_ASC_PresentationContextID contextId = 0;
            bool stopped = false;
            const OFCondition cond = receiveCommandUnlessStopped(accepted.association, &contextId, &request,
                                                                 m_bounds.stopRequested, stopped, limit);
            // The connection's own waits end on a stop too, with a failed read.
            if (stopped || m_bounds.stopped()) {
                m_outcome.stopped = !delivered;
                return CallerEnd::Done;
            }
            if (cond == DUL_PEERREQUESTEDRELEASE) {
                ASC_acknowledgeRelease(accepted.association);
                accepted.established = false;
                if (delivered) {
                    return CallerEnd::Done;
                }
                m_reporter->warning(fmt::format("'{}' released its association without a Storage Commitment "
                                                "result for this transaction; the wait goes on",
                                                caller));
                return CallerEnd::WaitOn;
            }
            if (cond.bad()) {
                if (delivered) {
                    // The result is in; a caller that then goes silent or breaks the connection cannot undo
                    // it.
                    m_reporter->warning(fmt::format(
                        "'{}' did not release its association after the result: {}", caller, cond.text()));
                    return CallerEnd::Done;
                }
                if (Clock::now() >= m_bounds.deadline) {
                    throw Exception(timeoutMessage(m_settings));
                }
                if (cond != DIMSE_NODATAAVAILABLE) {
                    throw Exception(fmt::format("Waiting for N-EVENT-REPORT-RQ failed: {}", cond.text()));
                }
                m_reporter->warning(
                    fmt::format("'{}' sent nothing for {} seconds; its association is aborted "
                                "and the wait goes on",
                                caller, networkTimeout().count()));
                return CallerEnd::WaitOn;
            }
            if (request.CommandField != DIMSE_N_EVENT_REPORT_RQ) {
                throw Exception(fmt::format("Unsupported DIMSE command {0:#x}",
                                            static_cast<unsigned>(request.CommandField)));
            }
            try {
                switch (answerEventReport(accepted.association, contextId, request, true, m_bounds, m_outcome,
                                          m_reporter)) {
                case ReportEnd::ThisTransaction:
                    delivered = true;
                    break;
                case ReportEnd::OtherTransaction:
                    break;
                case ReportEnd::Stopped:
                    m_outcome.stopped = !delivered;
                    return CallerEnd::Done;
                case ReportEnd::TimedOut:
                    throw Exception(timeoutMessage(m_settings));
                }
            } catch (const Exception&) {
                // A data set that a stop cut short is no failure of the remote node.
                if (!m_bounds.stopped()) {
                    throw;
                }
            }
        }
    }

    const ResultListener& m_listener;
    T_ASC_Network* m_network;
    const std::string& m_ownAet;
    const RemoteNode& m_remote;
    const StorageCommitmentResultSettings& m_settings;
    const WaitBounds& m_bounds;
    StorageCommitmentOutcome& m_outcome;
    Reporter* m_reporter;
};

} // namespace

CommitmentReport readCommitmentReport(DcmDataset& eventInformation)
{
    CommitmentReport report;
    DcmSequenceOfItems* sequence = nullptr;
    if (eventInformation.findAndGetSequence(DCM_ReferencedSOPSequence, sequence).good() && sequence) {
        for (unsigned long i = 0; i < sequence->card(); ++i) {
            report.committed.push_back(readReference(*sequence->getItem(i)));
        }
    }
    sequence = nullptr;
    if (eventInformation.findAndGetSequence(DCM_FailedSOPSequence, sequence).good() && sequence) {
        for (unsigned long i = 0; i < sequence->card(); ++i) {
            DcmItem& item = *sequence->getItem(i);
            FailedSopReference failed{readReference(item), std::nullopt};
            Uint16 reason = 0;
            if (item.findAndGetUint16(DCM_FailureReason, reason).good()) {
                failed.failureReason = reason;
            }
            report.failed.push_back(failed);
        }
    }
    return report;
}

std::string failureReasonMeaning(unsigned short reason)
{
    switch (reason) {
    case 0x0110:
        return "Processing failure";
    case 0x0112:
        return "No such object instance";
    case 0x0119:
        return "Class-instance conflict";
    case 0x0122:
        return "Referenced SOP Class not supported";
    case 0x0131:
        return "Duplicate transaction UID";
    case 0x0213:
        return "Resource limitation";
    default:
        return "Unknown failure reason";
    }
}

std::vector<InstanceCommitment> commitmentOfInstances(const std::vector<SopReference>& requested,
                                                      const std::vector<CommitmentReport>& reports)
{
    std::map<std::string, InstanceCommitment> reported;
    for (const CommitmentReport& report : reports) {
        for (const SopReference& committed : report.committed) {
            reported[committed.sopInstanceUid] = {committed, InstanceCommitment::State::Committed,
                                                  std::nullopt};
        }
        for (const FailedSopReference& failed : report.failed) {
            reported[failed.reference.sopInstanceUid] = {failed.reference, InstanceCommitment::State::Failed,
                                                         failed.failureReason};
        }
    }
    std::vector<InstanceCommitment> result;
    for (const SopReference& instance : requested) {
        const auto found = reported.find(instance.sopInstanceUid);
        InstanceCommitment commitment{instance, InstanceCommitment::State::NotReported, std::nullopt};
        if (found != reported.end()) {
            commitment.state = found->second.state;
            commitment.failureReason = found->second.failureReason;
        }
        result.push_back(commitment);
    }
    return result;
}

StorageCommitmentOutcome storageCommitment(const std::string& ownAet, const RemoteNode& remote,
                                           const std::vector<SopReference>& instances,
                                           const StorageCommitmentResultSettings& settings,
                                           Reporter* reporter, const std::function<bool()>& stopRequested)
{
    StorageCommitmentOutcome outcome;
    outcome.transactionUid = newTransactionUid();
    reporter->info(
        fmt::format("Sending N-ACTION-RQ from '{}' to '{}' at '{}:{}' for the Storage Commitment of "
                    "{} instances, Transaction UID {}",
                    ownAet, remote.aet, remote.host, remote.port, instances.size(), outcome.transactionUid));

    // Every wait of the exchange, from the request to the result, ends at the same time.
    const WaitBounds bounds{stopRequested, Clock::now() + settings.waitTimeout};

    // The listening network is there before the request goes out, since the remote node may call at once;
    // a port that cannot be opened fails the job before the remote node is asked anything.
    const bool onNewAssociation = settings.resultChannel == ResultChannel::NewAssociation;
    std::optional<ResultListener> listener;
    if (onNewAssociation) {
        listener.emplace(settings, bounds, remote.useTls, reporter);
    }

    const std::vector<PresentationContext> contexts{{pushModelSopClass, standardTransferSyntaxes()}};
    std::unique_ptr<Association> association;
    try {
        association = std::make_unique<Association>(ownAet, remote, contexts, reporter, stopRequested);
    } catch (const Stopped&) {
        outcome.stopped = true;
        return outcome;
    }
    sendActionRequest(*association, instances, outcome.transactionUid, reporter);
    if (receiveActionResponse(*association, bounds, reporter)) {
        association->abort();
        outcome.stopped = true;
        return outcome;
    }

    if (!onNewAssociation) {
        waitOnSameAssociation(*association, settings, bounds, outcome, reporter);
        if (!outcome.stopped) {
            // The result is in; a remote node that does not answer the release holds the job no longer than
            // the wait.
            BackgroundRelease(std::move(association)).await(bounds);
        }
        return outcome;
    }

    // Releasing the first association tells the remote node to report on a new one. A wait that ends
    // without the result does not wait for that release.
    BackgroundRelease release(std::move(association));
    try {
        NewAssociationWait(*listener, ownAet, remote, settings, bounds, outcome, reporter).run();
    } catch (...) {
        release.abort();
        throw;
    }
    if (outcome.stopped) {
        release.abort();
    } else {
        release.await(bounds);
    }
    return outcome;
}

} // namespace Quillon::Dicom
