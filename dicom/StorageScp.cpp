/*
 * Runs a DICOM storage receiver: it listens on a port, serves callers in detached threads, answers
 * C-ECHO and keeps the data sets of C-STORE requests through a file writer. open() must come
 * before serve(), whose loop hands callers to spawnWorker; from there control goes through
 * serveConnection, admit and serveAssociation to receiveAndAnswerStore. The toolkit calls back
 * into a transport layer whose connections follow the Worker's deadlines and the stop. m_mutex
 * guards the counts and the socket map that the threads share, and m_changed announces their
 * changes. After a stop, serve() returns once no connection is left.
 */
#include "dicom/StorageScp.h"

#include "dicom/Aet.h"
#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace Quillon::Dicom {

namespace {

using Clock = std::chrono::steady_clock;

// Connections beyond the most associations that may be negotiating at once; when all are taken, the oldest
// one still negotiating makes room for the next caller.
const int spareConnections = 16;

// Once a message has taken the network limit, it must have come at this many bytes per second on average
// (64 kbit/s, an ISDN line): a caller that trickles a data set cannot hold an association for ever.
const std::uint64_t minimumBytesPerSecond = 8 * 1024;

// Turns a point in time into a plain integer, so that the last moment of a stop can be kept in an
// atomic. Two values compare correctly because both come from the same steady clock.
std::int64_t ticks(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Cuts spaces, and no other white space, from both ends; AE titles may be padded with them. For "
// CT1 " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain. Empty or
// all-blank text gives an empty string.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The IPv4 addresses of a host name or address text; empty when it cannot be resolved.
std::set<std::string> addressesOf(const std::string& host)
{
    std::set<std::string> addresses;
    addrinfo hints{};
    // The restriction to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    // Without a socket type the lookup would list the same address once per type; the set would
    // merge those repeats anyway.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) {
            addresses.insert(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

bool isStorageSopClass(const std::string& uid)
{
    // Built from the toolkit's table on the first call. The language lets one thread initialise it
    // while others wait, and afterwards it is only read, so workers need no lock here.
    static const std::set<std::string> classes = [] {
        std::set<std::string> all;
        for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i) {
            all.insert(dcmAllStorageSOPClassUIDs[i]);
        }
        return all;
    }();
    return classes.count(uid) > 0;
}

// Accepts Verification and every storage SOP class in the first proposed transfer syntax that can be
// received; refuses every other context. Returns the number accepted.
int acceptContexts(T_ASC_Parameters* parameters)
{
    // The choice is written into the parameters themselves, so this must run before the
    // association is acknowledged.
    const std::vector<std::string>& receivable = receivableTransferSyntaxes();
    int accepted = 0;
    const int count = ASC_countPresentationContexts(parameters);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context{};
        if (ASC_getPresentationContext(parameters, i, &context).bad()) {
            continue;
        }
        const std::string abstractSyntax = context.abstractSyntax;
        const bool verification = abstractSyntax == UID_VerificationSOPClass;
        if (!verification && !isStorageSopClass(abstractSyntax)) {
            ASC_refusePresentationContext(parameters, context.presentationContextID,
                                          ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
            continue;
        }
        const char* chosen = nullptr;
        // The caller's order of proposals decides, not the order of the receivable list: the loop
        // stops at the first usable one. A caller that proposes JPEG 2000 and then implicit little
        // endian gets JPEG 2000.
        for (int j = 0; j < context.transferSyntaxCount && !chosen; ++j) {
            const std::string proposed = context.proposedTransferSyntaxes[j];
            // A C-ECHO carries no data set, so Verification needs nothing beyond the three
            // uncompressed syntaxes.
            const bool usable =
                verification ? proposed == UID_LittleEndianImplicitTransferSyntax ||
                                   proposed == UID_LittleEndianExplicitTransferSyntax ||
                                   proposed == UID_BigEndianExplicitTransferSyntax
                             : std::find(receivable.begin(), receivable.end(), proposed) != receivable.end();
            if (usable) {
                chosen = context.proposedTransferSyntaxes[j];
            }
        }
        if (!chosen) {
            ASC_refusePresentationContext(parameters, context.presentationContextID,
                                          ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
            continue;
        }
        // A context counts only when the toolkit has recorded the acceptance; admit rejects the
        // association when the count ends at 0.
        if (ASC_acceptPresentationContext(parameters, context.presentationContextID, chosen).good()) {
            ++accepted;
        }
    }
    return accepted;
}

// Makes the connections of the listening network the SCP's own.
class ScpTransportLayer : public DcmTransportLayer
{
public:
    explicit ScpTransportLayer(
        const std::function<DcmTransportConnection*(DcmNativeSocketType, bool)>& create)
        : m_create(create)
    {
    }

    // Runs in the thread that is receiving the association, while the toolkit takes the
    // connection. The connection returned belongs to the toolkit, and a null pointer means that
    // none could be made.
    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override
    {
        return m_create(socket, useSecureLayer);
    }

private:
    std::function<DcmTransportConnection*(DcmNativeSocketType, bool)> m_create;
};

// The failure statuses in words, for the log.
std::string statusMeaning(unsigned short status)
{
    switch (status) {
    case statusOutOfResources:
        return "out of resources";
    case statusProcessingFailure:
        return "processing failure";
    case statusCannotUnderstand:
        return "cannot understand";
    case statusDataSetDoesNotMatch:
        return "data set does not match SOP class";
    // A KeepFailure brings its own status, which need not be one of the four above.
    default:
        return "failure";
    }
}

} // namespace

// The thread of one connection and what its reads need to know. Its deadlines bound what a slow caller can
// hold: the whole association negotiation has one limit, however the request is cut into reads, and a
// message that has begun to arrive must go on at a floor of bytes per second once the network limit has
// passed.
class StorageScp::Worker
{
public:
    // A message is on its way: a stop lets it finish (within the last moment) instead of ending the wait.
    std::atomic<bool> transferring{false};
    // The association request is still awaited or read; a connection dropped for a newer caller is one of
    // these.
    std::atomic<bool> negotiating{true};
    // Ended by the listener to make room for a newer caller.
    std::atomic<bool> dropped{false};
    // When the connection was taken: the oldest one still negotiating is dropped first.
    const Clock::time_point since = Clock::now();
    // Computed from the member declared just above, so the two must stay in this order: members
    // are initialised as they are declared.
    const Clock::time_point negotiationDeadline = since + networkTimeout();
    // The TLS handshake of the connection, when the SCP listens with TLS.
    TlsHandshake tls;

    // Waits between messages from now on: the next read begins a message.
    void betweenMessages() { m_messageStarted.reset(); }
    // Where a read that begins now must have had data, and whether the progress floor (not the network limit
    // of a single wait) sets it.
    Clock::time_point readDeadline(bool& byProgress)
    {
        const Clock::time_point now = Clock::now();
        const Clock::time_point single = now + networkTimeout();
        byProgress = false;
        // During negotiation the deadline is fixed: further bytes do not move it, so a request
        // sent in small pieces gains no time.
        if (negotiating.load()) {
            return std::min(single, negotiationDeadline);
        }
        // The first read after betweenMessages starts the clock and clears the byte count, which
        // also discards the bytes counted during negotiation.
        if (!m_messageStarted) {
            m_messageStarted = now;
            m_messageBytes = 0;
        }
        // Every byte received buys time at the floor rate, on top of one network limit. After
        // 1,048,576 bytes the message may last the limit plus 1,048,576 * 1000 / 8192 = 128,000
        // ms, that is 128 seconds.
        const Clock::time_point progress =
            *m_messageStarted + networkTimeout() +
            std::chrono::milliseconds(m_messageBytes * 1000 / minimumBytesPerSecond);
        // True once the message lags behind the floor. With 1 MiB received, a read that begins 200
        // seconds after the start is bound by progress, since 128 is less than 200; one that
        // begins after 100 seconds has the whole single wait.
        byProgress = progress < single;
        return std::min(single, progress);
    }
    // Takes the result of a read as it is: 0 at the end of the stream and -1 on an error add
    // nothing, and a negative value never reaches the unsigned count.
    void bytesRead(ssize_t count)
    {
        if (count > 0) {
            m_messageBytes += static_cast<std::uint64_t>(count);
        }
    }
    // The last read failed because the caller was slower than the floor or than the negotiation limit.
    bool tooSlow = false;

private:
    // Empty between messages. The time spent waiting for the next command is therefore not charged
    // to the progress of a message.
    std::optional<Clock::time_point> m_messageStarted;
    std::uint64_t m_messageBytes = 0;
};

namespace {
// The worker that this thread serves, null in other threads. The toolkit's callback for new
// connections has no parameter for it, so serveConnection sets it before it receives the
// association and clears it after the association is destroyed.
thread_local StorageScp::Worker* currentWorker = nullptr;
} // namespace

// A connection accepted by the SCP, in plain TCP (Base DcmTCPConnection) or TLS (TlsConnection). Every wait
// for data looks at the stop: a connection that waits for an association request or for its next message ends
// at once, one in the middle of a message at the last moment of the stop. A single wait ends after the
// network limit as the toolkit's own reads do, or earlier at the worker's deadlines.
template <class Base> class StorageScp::Connection : public Base
{
public:
    // Passes the remaining arguments on to Base, whose constructor differs between TCP and TLS.
    // The worker may be null; the methods then fall back to the plain network limit.
    template <class... BaseArguments>
    Connection(StorageScp& scp, Worker* worker, BaseArguments&&... arguments)
        : Base(std::forward<BaseArguments>(arguments)...), m_scp(scp), m_worker(worker)
    {
    }

    // Answers the toolkit's question whether data comes within the timeout. While negotiating, the
    // wait is cut to the negotiation deadline when that comes first, and running into it marks the
    // worker as too slow, unless a stop ended the wait.
    OFBool networkDataAvailable(int timeout) override
    {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
        const bool negotiating = m_worker && m_worker->negotiating.load();
        if (negotiating && m_worker->negotiationDeadline <= deadline) {
            deadline = m_worker->negotiationDeadline;
            if (!waitForData(deadline)) {
                m_worker->tooSlow = !m_scp.m_stopping.load();
                return false;
            }
            return true;
        }
        return waitForData(deadline);
    }

    // Waits for data under the worker's deadline before it touches the stream. A wait that fails
    // is reported as a read error with ETIMEDOUT, which the toolkit turns into a failed condition;
    // tooSlow then lets the log name the real reason.
    ssize_t read(void* buffer, size_t length) override
    {
        bool byProgress = false;
        // Asked for anew at each read, because the progress deadline moves with the bytes that
        // have come so far.
        const Clock::time_point deadline =
            m_worker ? m_worker->readDeadline(byProgress) : Clock::now() + networkTimeout();
        if (!waitForData(deadline)) {
            // Only a deadline that has really passed counts, and only the progress or negotiation
            // one. A wait ended by a stop, or by the ordinary limit of a single read, leaves
            // tooSlow as it was.
            if (m_worker && !m_scp.m_stopping.load() && Clock::now() >= deadline &&
                (byProgress || m_worker->negotiating.load())) {
                m_worker->tooSlow = true;
            }
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t count = Base::read(buffer, length);
        if (m_worker) {
            m_worker->bytesRead(count);
        }
        return count;
    }

private:
    // Tells a wait whether the stop ends it now. Without a stop it goes on; with one, a connection
    // between messages or still negotiating ends at once, while a transfer may run until
    // m_lastMoment.
    bool mustEnd() const
    {
        if (!m_scp.m_stopping.load()) {
            return false;
        }
        if (!m_worker || !m_worker->transferring.load()) {
            return true;
        }
        return ticks(Clock::now()) >= m_scp.m_lastMoment.load();
    }

    // Returns true when a read can go ahead. False covers the deadline as well as the stop, so
    // callers that need to know which must look at m_stopping themselves.
    bool waitForData(Clock::time_point deadline)
    {
        flushHeldWrites(*this);
        const int socket = static_cast<int>(this->getSocket());
        // The poll with timeout 0 only looks and does not wait. TLS needs the question before it:
        // bytes already taken from the socket and decrypted no longer make the socket readable.
        pollfd entry{socket, POLLIN, 0};
        // What has arrived is read, whatever the stop says, until the last moment.
        if ((decryptedDataWaiting(*this) || ::poll(&entry, 1, 0) > 0) &&
            !(m_scp.m_stopping.load() && ticks(Clock::now()) >= m_scp.m_lastMoment.load())) {
            return true;
        }
        return waitReadable(socket, deadline, [this] { return mustEnd(); }) == WaitEnd::Readable;
    }

    // Both are borrowed. The toolkit deletes the connection with its association, which
    // serveConnection does before the worker goes away, and serve() waits for the connections
    // before it returns.
    StorageScp& m_scp;
    Worker* m_worker;
};

// Reads "AET" or "AET@host", with spaces around either part ignored: " CT1 @ ctroom " gives the
// title "CT1" and the host "ctroom". An empty host means that the title is accepted from
// everywhere. The first '@' divides the text, so a second one would belong to the host.
AllowedCaller parseAllowedCaller(const std::string& text)
{
    const std::string::size_type at = text.find('@');
    AllowedCaller caller{trimmed(text.substr(0, at)),
                         at == std::string::npos ? "" : trimmed(text.substr(at + 1))};
    if (caller.aet.empty() || caller.aet.size() > 16) {
        throw Exception(
            fmt::format("'{}' is no allowed caller: the AE title must have 1 to 16 characters", text));
    }
    // "CT1@" is refused and not read as "CT1", since an empty host would quietly admit the title
    // from every address.
    if (at != std::string::npos && caller.host.empty()) {
        throw Exception(fmt::format("'{}' is no allowed caller: the host after '@' is missing", text));
    }
    return caller;
}

// The list is built once and the reference stays valid for the rest of the run. Its order has no
// effect on acceptContexts, which only looks up whether a proposed syntax is in it.
const std::vector<std::string>& receivableTransferSyntaxes()
{
    static const std::vector<std::string> syntaxes{
        UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
        UID_BigEndianExplicitTransferSyntax,    UID_DeflatedExplicitVRLittleEndianTransferSyntax,
        UID_JPEGProcess1TransferSyntax,         UID_JPEGProcess2_4TransferSyntax,
        UID_JPEGProcess6_8TransferSyntax,       UID_JPEGProcess10_12TransferSyntax,
        UID_JPEGProcess14TransferSyntax,        UID_JPEGProcess14SV1TransferSyntax,
        UID_JPEGLSLosslessTransferSyntax,       UID_JPEGLSLossyTransferSyntax,
        UID_JPEG2000LosslessOnlyTransferSyntax, UID_JPEG2000TransferSyntax,
        UID_RLELosslessTransferSyntax,
    };
    return syntaxes;
}

// Serves one C-STORE whose command has been read: takes the data set, keeps it and sends the
// response. An empty result means that the instance was refused and the caller was told so; the
// association can go on. An exception means that no response went out and the association must not
// be used further.
std::optional<KeptFile> receiveAndAnswerStore(T_ASC_Association* association,
                                              T_ASC_PresentationContextID presentationContextId,
                                              const T_DIMSE_C_StoreRQ& request, ReceivedFileWriter& writer,
                                              Reporter* reporter, const std::string& senderAet)
{
    // A given senderAet takes the place of the calling title of the association, both in the
    // messages and in what the writer is told.
    const std::string caller =
        senderAet.empty() ? std::string(association->params->DULparams.callingAPTitle) : senderAet;
    T_ASC_PresentationContext context{};
    // The accepted context supplies the transfer syntax in which the file is written, so without
    // one there is nothing to go on.
    if (ASC_findAcceptedPresentationContext(association->params, presentationContextId, &context).bad()) {
        throw Exception("C-STORE-RQ on a presentation context that was not accepted");
    }

    unsigned short status = STATUS_Success;
    std::string reason;
    // What the caller is told of a failure: never where it happened on this machine.
    std::string comment;
    std::optional<KeptFile> kept;
    std::unique_ptr<IncomingFile> file;
    if (std::string(request.AffectedSOPClassUID) != context.abstractSyntax) {
        // The data set is read and dropped.
        status = statusDataSetDoesNotMatch;
        reason = fmt::format("The request's SOP Class UID '{}' is not the SOP class '{}' of its presentation "
                             "context",
                             request.AffectedSOPClassUID, context.abstractSyntax);
        comment = "SOP Class UID differs from the presentation context";
    } else {
        try {
            file = writer.create(request.AffectedSOPClassUID, request.AffectedSOPInstanceUID,
                                 context.acceptedTransferSyntax, caller);
        } catch (const KeepFailure& failure) {
            // The failure is only noted here. The data set is already on its way and must still be
            // read before the response can be sent.
            status = failure.status;
            reason = failure.what();
            comment = failure.comment;
        }
    }

    T_ASC_PresentationContextID dataContextId = 0;
    OFCondition cond;
    // Both branches take the data set off the association. If it were left there, its fragments
    // would be read as the next command. The blocking mode with timeout 0 sets no limit of its
    // own; on this SCP's connections the limits come from Connection::read.
    if (file) {
        cond = DIMSE_receiveDataSetInFile(association, DIMSE_BLOCKING, 0, &dataContextId, &file->stream(),
                                          nullptr, nullptr);
    } else {
        DIC_UL bytes = 0;
        DIC_UL fragments = 0;
        cond = DIMSE_ignoreDataSet(association, DIMSE_BLOCKING, 0, &bytes, &fragments);
    }
    // A file that cannot be written is answered with a status, whereas the other bad conditions
    // throw, since the stream can then no longer be relied on. The test for file matters: without
    // one, this condition falls through to the general failure.
    if (cond == DIMSE_OUTOFRESOURCES && file) {
        status = statusOutOfResources;
        reason = fmt::format("Writing the received file failed: {}", file->writeError());
    } else if (cond == DUL_PEERABORTEDASSOCIATION) {
        throw Exception(fmt::format("'{}' aborted its association in the middle of instance {}", caller,
                                    request.AffectedSOPInstanceUID));
    } else if (cond.bad()) {
        throw Exception(fmt::format("Receiving the data set of instance {} from '{}' failed: {}",
                                    request.AffectedSOPInstanceUID, caller, cond.text()));
    } else if (file && dataContextId != presentationContextId) {
        status = statusProcessingFailure;
        reason = "The data set came on another presentation context than its command";
    } else if (file) {
        // This is reached only with the whole data set in the file. Unless keep throws, kept has a
        // value and the status stays at success, so the two agree in the response below.
        try {
            kept = writer.keep(*file);
        } catch (const KeepFailure& failure) {
            status = failure.status;
            reason = failure.what();
            comment = failure.comment;
        }
    }
    // Released before the response goes out, so that its cleanup is done by the time the caller
    // learns the result and may send the same instance again.
    file.reset();

    if (kept) {
        for (const std::string& warning : kept->warnings) {
            reporter->warning(warning);
        }
        // A kept instance is told by the caller's notification, not by a log line of its own: at thousands of
        // instances a minute the log would be busier than the receiver.
        if (kept->duplicate) {
            reporter->info(fmt::format("Instance {} from '{}' is a duplicate of '{}' (same data set)",
                                       kept->sopInstanceUid, caller, kept->path));
        }
    } else {
        reporter->error(fmt::format("Instance {} from '{}' not kept, answered {:#06x} ({}): {}",
                                    request.AffectedSOPInstanceUID, caller, status, statusMeaning(status),
                                    reason));
    }

    T_DIMSE_C_StoreRSP response{};
    response.DimseStatus = status;
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DataSetType = DIMSE_DATASET_NULL;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof(response.AffectedSOPClassUID));
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof(response.AffectedSOPInstanceUID));
    // The flags say which optional fields the response carries; without them the toolkit would
    // leave out the two UIDs copied above.
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    // The request's UIDs were padded with a blank, so the response pads its own in the same way.
    if (request.opts & O_STORE_RQ_BLANK_PADDING) {
        response.opts |= O_STORE_RSP_BLANK_PADDING;
    }
    std::unique_ptr<DcmDataset> detail;
    // On success this stays null and the response has no status detail.
    if (status != STATUS_Success) {
        detail = std::make_unique<DcmDataset>();
        // Error Comment holds at most 64 characters, so longer text is cut. The text meant for the
        // caller goes first; the log's reason fills in where a branch above set none.
        detail->putAndInsertString(DCM_ErrorComment,
                                   (comment.empty() ? reason : comment).substr(0, 64).c_str());
    }
    const OFCondition sent =
        DIMSE_sendStoreResponse(association, presentationContextId, &request, &response, detail.get());
    if (sent.bad()) {
        throw Exception(fmt::format("Sending the C-STORE-RSP for instance {} to '{}' failed: {}",
                                    request.AffectedSOPInstanceUID, caller, sent.text()));
    }
    return kept;
}

// m_writer reads m_settings and not the parameter, which has been moved from by then. This relies
// on m_settings being initialised first.
StorageScp::StorageScp(StorageScpSettings settings, Reporter* reporter, StorageScpEvents* events,
                       std::shared_ptr<FileWrites> writes)
    : m_settings(std::move(settings)), m_reporter(reporter), m_events(events),
      m_writer(m_settings.folder, m_settings.layout, std::move(writes))
{
}

// The network is dropped while m_layer still exists, as the body runs before the members are
// destroyed. No worker may be running at this point; serve() ensures that for the ones it started.
StorageScp::~StorageScp()
{
    if (m_network) {
        ASC_dropNetwork(&m_network);
    }
}

// Counts from the moment admit takes a place, thus including an association whose acknowledgement
// is still being sent.
int StorageScp::openAssociations() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_associations;
}

// Checks the settings, prepares the writer and TLS and opens the port, in that order, so that bad
// settings throw before the system accepts a connection. Callers that arrive after this wait in
// the kernel's queue until serve() runs.
void StorageScp::open()
{
    if (m_settings.port < 0 || m_settings.port > 65535) {
        throw Exception(fmt::format("Invalid port {}", m_settings.port));
    }
    if (m_settings.folder.empty()) {
        throw Exception("No folder to keep the received files in");
    }
    m_writer.prepare();

    prepareNetwork();
    // The caller's address is shown as it is; a slow name service delays no association.
    dcmDisableGethostbyaddr.set(OFTrue);

    if (m_settings.useTls) {
        const TlsSettings tls = tlsSettings();
        m_tls = TlsLayer::forListener(tls);
        if (tls.verification == TlsVerification::None) {
            m_reporter->warning("TLS without verification: the callers' certificates are not checked");
        }
    }
    // Called by the toolkit in the worker's thread as soon as a connection is accepted, before the
    // association request is read. Besides making the connection it records the socket and tells
    // spawnWorker that the listening socket is free again.
    m_layer = std::make_unique<ScpTransportLayer>([this](DcmNativeSocketType socket, bool secure) {
        // Small writes go out at once instead of being held until the peer has acknowledged
        // earlier ones.
        const int on = 1;
        ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        DcmTransportConnection* connection = nullptr;
        if (!secure) {
            connection = new Connection<DcmTCPConnection>(*this, currentWorker, socket);
        } else if (currentWorker && m_tls) {
            // No session or no worker leaves connection null, and the toolkit then gives up on
            // this caller.
            if (SSL* ssl = m_tls->newSession(socket, &currentWorker->tls)) {
                auto* tlsConnection =
                    new Connection<TlsConnection>(*this, currentWorker, socket, ssl, &currentWorker->tls);
                tlsConnection->setStop([this] { return m_stopping.load(); });
                connection = tlsConnection;
            }
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (currentWorker) {
                // A descriptor of our own for the same socket: shutting it down ends the
                // connection, while the toolkit may close its own number at any time. When dup
                // fails the entry holds -1, which the users of the map skip.
                m_sockets[currentWorker] = ::dup(static_cast<int>(socket));
            }
            m_accepting = false;
            m_changed.notify_all();
        }
        return connection;
    });
    const OFCondition cond =
        ASC_initializeNetwork(NET_ACCEPTOR, m_settings.port, networkTimeoutSeconds(), &m_network);
    if (cond.bad()) {
        m_network = nullptr;
        throw Exception(fmt::format("Cannot listen on port {}: {}", m_settings.port, cond.text()));
    }
    // The last argument leaves the layer in our ownership, so m_layer must live as long as the
    // network uses it.
    ASC_setTransportLayer(m_network, m_layer.get(), 0);
    const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
    // A worker takes the connection from the socket; when it has gone meanwhile, the accept returns at once.
    ::fcntl(listenSocket, F_SETFL, ::fcntl(listenSocket, F_GETFL) | O_NONBLOCK);
    // The kernel hands over a connection only once the caller has sent something (or after this long).
    const int deferSeconds = std::max(1, networkTimeoutSeconds());
    ::setsockopt(listenSocket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof(deferSeconds));
    // Reads back the port in use, which for a configured port 0 is the one that the system picked.
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_port = ntohs(address.sin_port);
    }
}

// Takes callers until a stop, then ends in steps: set the last moment, raise the flag, close the
// listener, wait for the transfers, and cut off what is left. It blocks for the whole time and
// needs a successful open() before it.
void StorageScp::serve(const std::function<bool()>& stopRequested)
{
    const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
    // With maxAssociations at 10 and 16 spare ones, 26 connections may exist. The spare ones let
    // callers negotiate, or be told of the limit, while all places are taken.
    const int mostConnections = m_settings.maxAssociations + spareConnections;
    // An empty function counts as never stopped; calling it would throw.
    const auto stopped = [&stopRequested] { return stopRequested && stopRequested(); };
    while (!stopped()) {
        const WaitEnd waited = waitReadable(listenSocket, Clock::now() + std::chrono::seconds(1), stopped);
        if (waited != WaitEnd::Readable) {
            continue;
        }
        {
            // A new caller waits: when every connection is taken, the oldest one still negotiating makes room
            // (slow callers cannot keep a real one out), else the caller waits until an association ends.
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_connections >= mostConnections) {
                if (!dropOldestNegotiating()) {
                    // No connection can be dropped because the others are past negotiation or
                    // already dropped. The caller stays in the kernel's queue, and the loop looks
                    // again after a change or the poll interval.
                    m_changed.wait_for(lock, stopPollInterval);
                    continue;
                }
                // The wait gives the lock free, which the dropped worker needs to take itself off
                // the count. If it has not gone in time, the loop starts over and sees the stop as
                // well.
                m_changed.wait_for(lock, stopPollInterval, [&] { return m_connections < mostConnections; });
                if (m_connections >= mostConnections) {
                    continue;
                }
            }
        }
        spawnWorker();
    }

    // Stored before the flag: a worker that sees m_stopping compares the time with m_lastMoment at
    // once, and an older value there could cut off its transfer.
    m_lastMoment.store(ticks(Clock::now() + networkTimeout()));
    m_stopping.store(true);
    closeListener();

    std::unique_lock<std::mutex> lock(m_mutex);
    // One second later than the workers' own last moment, so that they normally end by themselves
    // and are not cut off from here.
    const Clock::time_point lastMoment = Clock::now() + networkTimeout() + std::chrono::seconds(1);
    if (!m_changed.wait_until(lock, lastMoment, [this] { return m_connections == 0; })) {
        lock.unlock();
        m_reporter->warning("Transfers still in flight at the end of the network limit are aborted");
        endConnections();
        lock.lock();
        // Has no time limit on purpose of lifetime: the threads are detached and use this object,
        // so returning earlier could let it be destroyed under them.
        m_changed.wait(lock, [this] { return m_connections == 0; });
    }
}

// The caller must hold m_mutex. Entries without a descriptor cannot be shut and are passed over,
// as are those already dropped, so that two calls do not pick the same connection. Returns false
// when none qualifies.
bool StorageScp::dropOldestNegotiating()
{
    const std::pair<Worker* const, int>* oldest = nullptr;
    for (const auto& entry : m_sockets) {
        if (entry.second >= 0 && entry.first->negotiating.load() && !entry.first->dropped.load() &&
            (!oldest || entry.first->since < oldest->first->since)) {
            oldest = &entry;
        }
    }
    if (!oldest) {
        return false;
    }
    // Marked before the shutdown, so that the worker, woken by the failed read, finds the flag and
    // logs the real reason. It removes its own map entry and count.
    oldest->first->dropped.store(true);
    shutBothWays(oldest->second);
    return true;
}

// Starts a thread for the caller waiting on the listening socket and returns once the connection
// has been taken. Without that wait, serve() would find the same caller still readable and start a
// second worker for it.
void StorageScp::spawnWorker()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the thread starts; set later, it could overwrite the worker's own reset and
        // make the wait below run its full time.
        m_accepting = true;
        ++m_connections;
    }
    auto worker = std::make_unique<Worker>();
    try {
        // The thread owns the worker through the lambda, so the worker outlives serveConnection
        // and the pointers to it that are held during that call.
        std::thread([this, worker = std::move(worker)]() mutable { serveConnection(*worker); }).detach();
    } catch (const std::system_error& e) {
        m_reporter->error(fmt::format("Cannot serve a caller: {}", e.what()));
        // The caller is turned away so that the socket does not stay readable.
        const int socket =
            ::accept(static_cast<int>(DUL_networkSocket(m_network->network)), nullptr, nullptr);
        if (socket >= 0) {
            ::close(socket);
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = false;
        --m_connections;
        m_changed.notify_all();
        return;
    }
    // One connection is taken at a time; the next wait on the listening socket begins once it is gone.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Ends after 5 seconds in any case, so that one stuck worker does not stop the listening for
    // good.
    m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return !m_accepting; });
    m_accepting = false;
}

// The whole life of one connection, run in its own thread: receive the request, admit and serve
// the association, then clean up. The cleanup at the end runs for every outcome above it and gives
// back the place that spawnWorker counted.
void StorageScp::serveConnection(Worker& worker)
{
    currentWorker = &worker;
    T_ASC_Association* association = nullptr;
    // Does not wait for a caller: one should be in the queue already, and if it has gone the
    // result is DUL_NOASSOCIATIONREQUEST, which is passed over in silence below.
    const OFCondition cond = ASC_receiveAssociation(m_network, &association, maxReceivePduLength, nullptr,
                                                    nullptr, m_settings.useTls, DUL_NOBLOCK, 0);
    // From here on dropOldestNegotiating leaves this connection alone, and its reads are measured
    // by message instead of by the negotiation deadline.
    worker.negotiating.store(false);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Normally the callback has done this already. It is repeated for the case that no
        // connection was made, so that spawnWorker does not sit out its 5 seconds.
        m_accepting = false;
        m_changed.notify_all();
    }
    if (worker.tls.attempted) {
        if (worker.tls.succeeded) {
            reportHandshake(worker.tls, m_reporter);
        } else if (!m_stopping.load()) {
            m_reporter->warning(fmt::format("TLS connection from the caller at {} failed: {}",
                                            callerAddress(worker), worker.tls.failure));
        }
    }
    if (cond.good() && !worker.dropped.load() && !worker.tooSlow) {
        ScpAssociation info;
        // When admit returns true it has taken a place and reported the association as opened.
        // Both are undone here: the place is given back under the lock, and the closing is
        // reported after the lock is released.
        if (admit(association, info)) {
            serveAssociation(worker, association, info);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                --m_associations;
            }
            m_events->associationClosed(info);
        }
    } else if (worker.dropped.load()) {
        m_reporter->warning(fmt::format(
            "Dropped the connection from {} after {:.1f} s without a whole association request: all {} "
            "connections were taken and a newer caller waited",
            callerAddress(worker), std::chrono::duration<double>(Clock::now() - worker.since).count(),
            m_settings.maxAssociations + spareConnections));
    } else if (cond != DUL_NOASSOCIATIONREQUEST && !m_stopping.load() &&
               !(worker.tls.attempted && !worker.tls.succeeded)) {
        // The toolkit may have no address yet when the request never came whole. The recorded
        // socket is asked instead.
        const char* peer = association ? association->params->DULparams.callingPresentationAddress : "";
        const std::string address = *peer ? std::string(peer) : callerAddress(worker);
        m_reporter->warning(
            worker.tooSlow
                ? fmt::format("No association request received from the caller at {}: it did not complete "
                              "its request within {} seconds",
                              address, networkTimeout().count())
                : fmt::format("No association request received from the caller at {}: {}", address,
                              cond.text()));
    }
    // Destroying the association also deletes the connection, which points to the worker, so it
    // comes before the worker is forgotten.
    if (association) {
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
    }
    currentWorker = nullptr;
    // The descriptor is closed and its entry removed under one lock. The functions that shut
    // connections hold the same lock, so they cannot hit a number that has been given to another
    // socket.
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto socket = m_sockets.find(&worker);
    if (socket != m_sockets.end()) {
        if (socket->second >= 0) {
            ::close(socket->second);
        }
        m_sockets.erase(socket);
    }
    --m_connections;
    // Under the lock: a stop that waits for the last connection may end the SCP as soon as it sees this.
    m_changed.notify_all();
}

// Asks the recorded socket for "address:port". It takes m_mutex itself, so it must not be called
// with the lock held. A missing entry, or a peer that has already gone, gives the substitute text.
std::string StorageScp::callerAddress(Worker& worker)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto socket = m_sockets.find(&worker);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    char text[INET_ADDRSTRLEN] = {};
    if (socket == m_sockets.end() || socket->second < 0 ||
        ::getpeername(socket->second, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text))) {
        return "an unknown address";
    }
    return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

// Decides on the association and answers it: called title, calling title and host, contexts, then
// the limit. Lasting reasons come first, so that a caller hears "try later" only when a retry can
// help. False means that no place is held and no opening was reported.
bool StorageScp::admit(T_ASC_Association* association, ScpAssociation& info)
{
    T_ASC_Parameters* parameters = association->params;
    info.callingAet = trimmed(parameters->DULparams.callingAPTitle);
    info.calledAet = trimmed(parameters->DULparams.calledAPTitle);
    info.peerAddress = parameters->DULparams.callingPresentationAddress;
    m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_RQ));

    // Sends the rejection, logs it and returns false in each case, so that a check can end admit
    // with a single return.
    const auto reject = [&](T_ASC_RejectParametersResult result, T_ASC_RejectParametersSource source,
                            T_ASC_RejectParametersReason reason, const std::string& words) {
        T_ASC_RejectParameters rejection{result, source, reason};
        ASC_rejectAssociation(association, &rejection);
        m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_RJ));
        m_reporter->warning(fmt::format("Rejected the association from '{}' at {}: {}", info.callingAet,
                                        info.peerAddress, words));
        return false;
    };

    if (!m_settings.anyCalledAet && info.calledAet != m_settings.ownAet) {
        return reject(ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                      ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED,
                      fmt::format("called AE title '{}' not recognised (this is '{}')", info.calledAet,
                                  m_settings.ownAet));
    }
    // An empty list admits every calling title. Otherwise one entry with the same title and a
    // fitting host is enough, so a title may be listed several times with different hosts.
    if (!m_settings.allowedCallers.empty()) {
        const bool allowed = std::any_of(m_settings.allowedCallers.begin(), m_settings.allowedCallers.end(),
                                         [&](const AllowedCaller& caller) {
                                             if (caller.aet != info.callingAet) {
                                                 return false;
                                             }
                                             // The text is compared first, which spares the name
                                             // lookup for entries without a host or with the
                                             // caller's address written out.
                                             if (caller.host.empty() || caller.host == info.peerAddress) {
                                                 return true;
                                             }
                                             // Looked up at each association, not at the start, so
                                             // a host whose address changes is still recognised. A
                                             // name that cannot be resolved gives an empty set and
                                             // does not match.
                                             return addressesOf(caller.host).count(info.peerAddress) > 0;
                                         });
        if (!allowed) {
            return reject(ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                          ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED,
                          "calling AE title not recognised (not on the list of allowed callers)");
        }
    }
    if (acceptContexts(parameters) == 0) {
        return reject(ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON,
                      "none of the proposed presentation contexts can be accepted");
    }
    {
        // The check and the taking of the place share one lock; otherwise two workers could both
        // find the last place free.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_associations >= m_settings.maxAssociations) {
            // Released before the rejection is sent, as a slow peer would otherwise hold up every
            // thread that needs the lock.
            lock.unlock();
            return reject(
                ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
                ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED,
                fmt::format("local limit exceeded ({} associations at once)", m_settings.maxAssociations));
        }
        ++m_associations;
        info.id = m_nextId++;
    }
    const OFCondition acknowledged = ASC_acknowledgeAssociation(association);
    if (acknowledged.bad()) {
        {
            // Gives back the place taken above, since serveConnection does so only after a true
            // result.
            const std::lock_guard<std::mutex> lock(m_mutex);
            --m_associations;
        }
        m_reporter->warning(fmt::format("Acknowledging the association from '{}' failed: {}", info.callingAet,
                                        acknowledged.text()));
        return false;
    }
    m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_AC));
    m_reporter->info(fmt::format("Association from '{}' at {} to '{}' accepted", info.callingAet,
                                 info.peerAddress, info.calledAet));
    m_events->associationOpened(info);
    return true;
}

// Handles one message after another until the peer releases or aborts, a limit runs out, something
// fails or the stop comes. It leaves the place and the association to serveConnection; info
// carries the running counts to the closing event.
void StorageScp::serveAssociation(Worker& worker, T_ASC_Association* association, ScpAssociation& info)
{
    // A stop ends the wait for the next message, but a message that has begun to arrive is served.
    const int socket = socketOf(association);
    // Asks the socket as well as the flag, so that a command whose bytes are already there is not
    // discarded by the stop.
    const auto stopping = [this, socket] {
        pollfd entry{socket, POLLIN, 0};
        return m_stopping.load() && ::poll(&entry, 1, 0) <= 0;
    };
    for (;;) {
        // Reset on each round: the wait for the next command is one that a stop may end at once,
        // and the progress clock must start afresh.
        worker.transferring.store(false);
        worker.betweenMessages();
        T_DIMSE_Message message{};
        T_ASC_PresentationContextID contextId = 0;
        bool stopped = false;
        const OFCondition cond = receiveCommandUnlessStopped(association, &contextId, &message, stopping,
                                                             stopped, Clock::now() + networkTimeout());
        // Once the stop is on, a failed receive is taken as its effect and not reported as the
        // peer's fault. A release request is excepted and gets its regular answer below.
        if (stopped || (cond.bad() && m_stopping.load() && cond != DUL_PEERREQUESTEDRELEASE)) {
            ASC_abortAssociation(association);
            m_reporter->info(
                fmt::format("Association from '{}' aborted: the receiver stops", info.callingAet));
            return;
        }
        if (cond == DIMSE_NODATAAVAILABLE) {
            ASC_abortAssociation(association);
            m_reporter->warning(fmt::format("'{}' sent nothing for {} seconds; its association is aborted",
                                            info.callingAet, networkTimeout().count()));
            return;
        }
        if (cond == DUL_PEERREQUESTEDRELEASE) {
            ASC_acknowledgeRelease(association);
            m_reporter->info(fmt::format("Association from '{}' released after {} instances", info.callingAet,
                                         info.instances));
            return;
        }
        // The peer has ended the association itself, so no abort is sent in return.
        if (cond == DUL_PEERABORTEDASSOCIATION) {
            m_reporter->warning(fmt::format("'{}' aborted its association", info.callingAet));
            return;
        }
        if (cond.bad()) {
            m_reporter->warning(
                fmt::format("The association from '{}' failed: {}", info.callingAet, cond.text()));
            ASC_abortAssociation(association);
            return;
        }
        // The command is in and its data set may follow, so reads now go on through a stop until
        // the last moment.
        worker.transferring.store(true);
        m_reporter->debug(dumpMessage(message, DIMSE_INCOMING, contextId, nullptr));
        if (message.CommandField == DIMSE_C_ECHO_RQ) {
            const OFCondition sent =
                DIMSE_sendEchoResponse(association, contextId, &message.msg.CEchoRQ, STATUS_Success, nullptr);
            if (sent.bad()) {
                m_reporter->warning(
                    fmt::format("Answering the C-ECHO of '{}' failed: {}", info.callingAet, sent.text()));
                ASC_abortAssociation(association);
                return;
            }
            m_reporter->info(fmt::format("Answered a C-ECHO from '{}'", info.callingAet));
        } else if (message.CommandField == DIMSE_C_STORE_RQ) {
            try {
                const std::optional<KeptFile> kept =
                    receiveAndAnswerStore(association, contextId, message.msg.CStoreRQ, m_writer, m_reporter);
                // An empty result was already answered with a failure status and the loop goes on.
                // A duplicate does have a value, so it adds to the instances and bytes too.
                if (kept) {
                    ++info.instances;
                    info.bytes += kept->size;
                    m_events->instanceKept(info, *kept);
                }
            } catch (const Exception& e) {
                // The stop is checked first, because it can make a read fail in the same way as a
                // slow caller does.
                m_reporter->warning(
                    m_stopping.load() ? fmt::format("{} (the receiver stops)", e.what())
                    : worker.tooSlow
                        ? fmt::format("{} ('{}' sent slower than {} bytes per second after the first {} "
                                      "seconds; its association is aborted)",
                                      e.what(), info.callingAet, minimumBytesPerSecond,
                                      networkTimeout().count())
                        : std::string(e.what()));
                // Part of the data set may still be on the way, so the next message could not be
                // told from it; the association has to end.
                ASC_abortAssociation(association);
                return;
            }
        } else {
            m_reporter->warning(
                fmt::format("'{}' sent the unsupported command {:#x}; its association is aborted",
                            info.callingAet, static_cast<unsigned>(message.CommandField)));
            ASC_abortAssociation(association);
            return;
        }
    }
}

// Ends the listening while workers may still be serving. New callers are then turned away by the
// system, and the connections already accepted are separate sockets that go on undisturbed.
void StorageScp::closeListener()
{
    // The listening socket's number stays taken by a socket that listens on nothing, so that the network
    // closes that one later and no other descriptor of the process.
    const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
    const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // dup2 closes the listening socket and puts the placeholder on its number in one step, so no
    // other thread can be given that number in between.
    if (placeholder >= 0 && ::dup2(placeholder, listenSocket) >= 0) {
        ::close(placeholder);
        return;
    }
    // Without a placeholder on that number the listening socket is only shut down; it keeps its
    // number and is closed later with the network.
    if (placeholder >= 0) {
        ::close(placeholder);
    }
    ::shutdown(listenSocket, SHUT_RDWR);
}

// Cuts the connections that outlasted the stop. The shutdown wakes the workers out of their waits;
// each then cleans up after itself, so the entries stay in the map and serve() waits for the count
// to reach 0.
void StorageScp::endConnections()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing is sent: an A-ABORT would fall into a TLS stream, or into the middle of a PDU going out.
    for (const auto& entry : m_sockets) {
        if (entry.second >= 0) {
            shutBothWays(entry.second);
        }
    }
}

} // namespace Quillon::Dicom
