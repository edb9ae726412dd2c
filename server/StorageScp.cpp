#include "server/StorageScp.h"

#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "server/ConnectionWorker.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace Quillon::Dicom {

namespace {

using Clock = std::chrono::steady_clock;

// Connections beyond the most associations that may be negotiating at once; when all are taken, the oldest
// one still negotiating makes room for the next caller.
const int spareConnections = 16;

std::int64_t ticks(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Accepts every context whose abstract syntax a service serves, in the first proposed transfer syntax that
// service accepts; refuses every other context. Returns the number accepted.
int acceptContexts(T_ASC_Parameters* parameters, const ScpServices& services)
{
    int accepted = 0;
    const int count = ASC_countPresentationContexts(parameters);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context{};
        if (ASC_getPresentationContext(parameters, i, &context).bad()) {
            continue;
        }
        const std::string abstractSyntax = context.abstractSyntax;
        const auto service = std::find_if(services.begin(), services.end(), [&](const auto& candidate) {
            return candidate->servesSopClass(abstractSyntax);
        });
        if (service == services.end()) {
            ASC_refusePresentationContext(parameters, context.presentationContextID,
                                          ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
            continue;
        }
        const std::vector<std::string>& usable = (*service)->transferSyntaxes();
        const char* chosen = nullptr;
        for (int j = 0; j < context.transferSyntaxCount && !chosen; ++j) {
            const std::string proposed = context.proposedTransferSyntaxes[j];
            if (std::find(usable.begin(), usable.end(), proposed) != usable.end()) {
                chosen = context.proposedTransferSyntaxes[j];
            }
        }
        if (!chosen) {
            ASC_refusePresentationContext(parameters, context.presentationContextID,
                                          ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
            continue;
        }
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

    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override
    {
        return m_create(socket, useSecureLayer);
    }

private:
    std::function<DcmTransportConnection*(DcmNativeSocketType, bool)> m_create;
};

// The worker of the connection that the calling thread serves, for the transport layer that makes it.
thread_local ConnectionWorker* currentWorker = nullptr;

} // namespace

// A connection accepted by the SCP, in plain TCP (Base DcmTCPConnection) or TLS (TlsConnection). Every wait
// for data looks at the stop: a connection that waits for an association request or for its next message ends
// at once, one in the middle of a message at the last moment of the stop. A single wait ends after the
// network limit as the toolkit's own reads do, or earlier at the worker's deadlines.
template <class Base> class StorageScp::Connection : public Base
{
public:
    template <class... BaseArguments>
    Connection(StorageScp& scp, ConnectionWorker* worker, BaseArguments&&... arguments)
        : Base(std::forward<BaseArguments>(arguments)...), m_scp(scp), m_worker(worker)
    {
    }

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

    ssize_t read(void* buffer, size_t length) override
    {
        bool byProgress = false;
        const Clock::time_point deadline =
            m_worker ? m_worker->readDeadline(byProgress) : Clock::now() + networkTimeout();
        if (!waitForData(deadline)) {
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

    bool waitForData(Clock::time_point deadline)
    {
        flushHeldWrites(*this);
        const int socket = static_cast<int>(this->getSocket());
        pollfd entry{socket, POLLIN, 0};
        // What has arrived is read, whatever the stop says, until the last moment.
        if ((decryptedDataWaiting(*this) || ::poll(&entry, 1, 0) > 0) &&
            !(m_scp.m_stopping.load() && ticks(Clock::now()) >= m_scp.m_lastMoment.load())) {
            return true;
        }
        return waitReadable(socket, deadline, [this] { return mustEnd(); }) == WaitEnd::Readable;
    }

    StorageScp& m_scp;
    ConnectionWorker* m_worker;
};

StorageScp::StorageScp(StorageScpSettings settings, ScpServices services, Reporter* reporter,
                       StorageScpEvents* events)
    : m_settings(std::move(settings)), m_reporter(reporter), m_events(events),
      m_services(std::move(services)), m_associationServer(m_services, reporter, events, m_stopping)
{
}

StorageScp::~StorageScp()
{
    if (m_network) {
        ASC_dropNetwork(&m_network);
    }
}

int StorageScp::openAssociations() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_associations;
}

void StorageScp::open()
{
    if (m_settings.port < 0 || m_settings.port > 65535) {
        throw Exception(fmt::format("Invalid port {}", m_settings.port));
    }
    for (const auto& service : m_services) {
        service->open();
    }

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
    m_layer = std::make_unique<ScpTransportLayer>([this](DcmNativeSocketType socket, bool secure) {
        const int on = 1;
        ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        DcmTransportConnection* connection = nullptr;
        if (!secure) {
            connection = new Connection<DcmTCPConnection>(*this, currentWorker, socket);
        } else if (currentWorker && m_tls) {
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
    ASC_setTransportLayer(m_network, m_layer.get(), 0);
    const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
    // A worker takes the connection from the socket; when it has gone meanwhile, the accept returns at once.
    ::fcntl(listenSocket, F_SETFL, ::fcntl(listenSocket, F_GETFL) | O_NONBLOCK);
    // The kernel hands over a connection only once the caller has sent something (or after this long).
    const int deferSeconds = std::max(1, networkTimeoutSeconds());
    ::setsockopt(listenSocket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof(deferSeconds));
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_port = ntohs(address.sin_port);
    }
}

namespace {

// How long the connections of a stop have to end once their sockets are shut, before the log says which wait.
constexpr std::chrono::seconds endWait{5};

} // namespace

void StorageScp::serve(const std::function<bool()>& stopRequested)
{
    const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
    const int mostConnections = m_settings.maxAssociations + spareConnections;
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
                    m_changed.wait_for(lock, stopPollInterval);
                    continue;
                }
                m_changed.wait_for(lock, stopPollInterval, [&] { return m_connections < mostConnections; });
                if (m_connections >= mostConnections) {
                    continue;
                }
            }
        }
        spawnWorker();
    }

    m_lastMoment.store(ticks(Clock::now() + networkTimeout()));
    m_stopping.store(true);
    closeListener();

    std::unique_lock<std::mutex> lock(m_mutex);
    const Clock::time_point lastMoment = Clock::now() + networkTimeout() + std::chrono::seconds(1);
    if (!m_changed.wait_until(lock, lastMoment, [this] { return m_connections == 0; })) {
        lock.unlock();
        m_reporter->warning("Transfers still in flight at the end of the network limit are aborted");
        endConnections();
        lock.lock();
        // Shut sockets wake every read and write on them at once. A thread still busy after that is inside
        // a call that no socket ends (a write to a hung disk, a name lookup); it owns what this object lends
        // it, so it is waited for, and the log says so.
        if (!m_changed.wait_for(lock, endWait, [this] { return m_connections == 0; })) {
            m_reporter->error(
                fmt::format("{} connections have not ended {} s after their sockets were shut (a "
                            "write to the disk or a name lookup may hang); waiting for them",
                            m_connections, endWait.count()));
            m_changed.wait(lock, [this] { return m_connections == 0; });
        }
    }
}

bool StorageScp::dropOldestNegotiating()
{
    const std::pair<ConnectionWorker* const, int>* oldest = nullptr;
    for (const auto& entry : m_sockets) {
        if (entry.second >= 0 && entry.first->negotiating.load() && !entry.first->dropped.load() &&
            (!oldest || entry.first->since < oldest->first->since)) {
            oldest = &entry;
        }
    }
    if (!oldest) {
        return false;
    }
    oldest->first->dropped.store(true);
    shutBothWays(oldest->second);
    return true;
}

void StorageScp::spawnWorker()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = true;
        ++m_connections;
    }
    auto worker = std::make_unique<ConnectionWorker>();
    try {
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
    m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return !m_accepting; });
    m_accepting = false;
}

void StorageScp::serveConnection(ConnectionWorker& worker)
{
    currentWorker = &worker;
    T_ASC_Association* association = nullptr;
    const OFCondition cond = ASC_receiveAssociation(m_network, &association, maxReceivePduLength, nullptr,
                                                    nullptr, m_settings.useTls, DUL_NOBLOCK, 0);
    worker.negotiating.store(false);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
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
        if (admit(association, info)) {
            m_associationServer.serve(worker, association, info);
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
    if (association) {
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
    }
    currentWorker = nullptr;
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

std::string StorageScp::callerAddress(ConnectionWorker& worker)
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

bool StorageScp::admit(T_ASC_Association* association, ScpAssociation& info)
{
    T_ASC_Parameters* parameters = association->params;
    info.callingAet = withoutOuterSpaces(parameters->DULparams.callingAPTitle);
    info.calledAet = withoutOuterSpaces(parameters->DULparams.calledAPTitle);
    info.peerAddress = parameters->DULparams.callingPresentationAddress;
    m_reporter->debug(dumpParameters(parameters, ASC_ASSOC_RQ));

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
    if (!m_settings.allowedCallers.empty() &&
        !isAllowedCaller(m_settings.allowedCallers, info.callingAet, info.peerAddress)) {
        return reject(ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                      ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED,
                      "calling AE title not recognised (not on the list of allowed callers)");
    }
    if (acceptContexts(parameters, m_services) == 0) {
        return reject(ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON,
                      "none of the proposed presentation contexts can be accepted");
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_associations >= m_settings.maxAssociations) {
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

void StorageScp::closeListener()
{
    // The listening socket's number stays taken by a socket that listens on nothing, so that the network
    // closes that one later and no other descriptor of the process.
    const int listenSocket = static_cast<int>(DUL_networkSocket(m_network->network));
    const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (placeholder >= 0 && ::dup2(placeholder, listenSocket) >= 0) {
        ::close(placeholder);
        return;
    }
    if (placeholder >= 0) {
        ::close(placeholder);
    }
    ::shutdown(listenSocket, SHUT_RDWR);
}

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
