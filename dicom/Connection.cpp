/*
 * Reaches the socket beneath a toolkit association, to wait on it and to end blocked reads or
 * writes once a stop is requested. SocketWatch runs a callback at intervals on its own thread;
 * AbortOnStop gives it one that ends reads, StopEndsWrites one that ends a write outlasting its
 * grace period. The wait functions poll in short slices so that they notice a stop, and
 * dataReadAhead tells of data that such a poll cannot see.
 */
#include "dicom/Connection.h"

#include "dicom/AssociationKey.h"
#include "dicom/Tls.h"

#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace Quillon::Dicom {

namespace {

// The toolkit keeps a connection's socket for the connection classes, so it is reached through one of them.
class ConnectionSocket : public DcmTransportConnection
{
public:
    static int of(DcmTransportConnection& connection)
    {
        // getSocket is protected in the base class. A member pointer named through this class may
        // be formed here, and it can be called on any connection without casting the object.
        return static_cast<int>((connection.*(&ConnectionSocket::getSocket))());
    }
};

} // namespace

int socketOf(T_ASC_Association* association)
{
    DcmTransportConnection* connection =
        association ? DUL_getTransportConnection(association->DULassociation) : nullptr;
    return connection ? ConnectionSocket::of(*connection) : -1;
}

// Neither flag may go: a closed peer would raise SIGPIPE, and a full send buffer would block the
// watch. A failed send is ignored, since the shutdown ends the reading anyway.
void sendAbortAndShutReading(int socket) noexcept
{
    // A-ABORT: PDU type 7, reserved, length 4, two reserved bytes, source 0 (service user), reason 0.
    const unsigned char abortPdu[] = {0x07, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    (void)::send(socket, abortPdu, sizeof(abortPdu), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_RD);
}

void SocketWatch::start(T_ASC_Association* association, std::function<bool(int socket)> look)
{
    const int socket = socketOf(association);
    if (socket < 0) {
        return;
    }
    // The duplicate keeps its number until end() closes it, so the thread cannot hit an unrelated
    // descriptor if the toolkit closes its own. Shutting it down still affects the shared
    // connection.
    m_socket = ::dup(socket);
    if (m_socket < 0) {
        return;
    }
    try {
        m_thread = std::thread([this, look = std::move(look)] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The lock is free while waiting but held during look, so look must not take the mutex
            // itself. The first look comes after one full interval, and a look that returns true
            // is the last.
            while (!m_changed.wait_for(lock, stopPollInterval, [this] { return m_done; })) {
                if (look(m_socket)) {
                    return;
                }
            }
        });
    } catch (const std::system_error&) {
        ::close(m_socket);
        m_socket = -1;
    }
}

SocketWatch::~SocketWatch()
{
    end();
}

void SocketWatch::end()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
    // The join comes before the close, so the thread never looks at a closed descriptor. A second
    // call finds nothing left to join or close.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

AbortOnStop::AbortOnStop(T_ASC_Association* association, const std::function<bool()>& stopRequested)
{
    if (!stopRequested) {
        return;
    }
    // Over TLS, a bare A-ABORT written to the socket would not be a valid record, so there the
    // reading is only shut.
    const bool plain = tlsConnectionOf(association) == nullptr;
    m_watch.start(association, [this, stopRequested, plain](int socket) {
        if (!stopRequested()) {
            return false;
        }
        if (plain) {
            sendAbortAndShutReading(socket);
        } else {
            ::shutdown(socket, SHUT_RD);
        }
        m_fired = true;
        return true;
    });
}

AbortOnStop::~AbortOnStop()
{
    end();
}

bool AbortOnStop::end()
{
    m_watch.end();
    // Read after the thread has been joined, so the answer is final.
    return m_fired;
}

void shutBothWays(int socket) noexcept
{
    ::shutdown(socket, SHUT_RDWR);
}

StopEndsWrites::StopEndsWrites(T_ASC_Association* association, std::function<bool()> stopRequested,
                               std::chrono::milliseconds grace)
    : m_stopRequested(std::move(stopRequested)), m_grace(grace)
{
    if (!m_stopRequested) {
        return;
    }
    m_watch.start(association, [this](int socket) {
        // The grace runs from the first sight of the stop, not from the start of a write. With a
        // grace of 2 s and a stop seen at 10 s, a write still running at the first look from 12 s
        // on is cut.
        if (!m_stopSeen && m_stopRequested()) {
            m_stopSeen = std::chrono::steady_clock::now();
        }
        // Under the lock: once a write has ended, nothing shuts the connection under the next wait.
        if (m_stopSeen && m_writing && std::chrono::steady_clock::now() - *m_stopSeen >= m_grace) {
            shutBothWays(socket);
            m_shut = true;
            return true;
        }
        return false;
    });
}

StopEndsWrites::~StopEndsWrites()
{
    m_watch.end();
}

bool StopEndsWrites::setWriting(bool writing)
{
    // Uncontended but for the watch's look every stopPollInterval: a write costs no system call.
    const std::lock_guard<std::mutex> lock(m_watch.mutex());
    m_writing = writing;
    return m_shut;
}

StopEndsWrites::Write::Write(StopEndsWrites& owner) : m_owner(&owner)
{
    m_owner->setWriting(true);
}

StopEndsWrites::Write::~Write()
{
    end();
}

bool StopEndsWrites::Write::end()
{
    // Only the first call reports whether the connection was shut; later ones, the destructor's
    // included, return false.
    if (m_owner == nullptr) {
        return false;
    }
    const bool shut = m_owner->setWriting(false);
    m_owner = nullptr;
    return shut;
}

bool dataReadAhead(T_ASC_Association* association)
{
    if (!association) {
        return false;
    }
    if (pduDataHeld(association)) {
        return true;
    }
    const TlsConnection* tls = tlsConnectionOf(association);
    return tls && tls->pending();
}

WaitEnd waitReadable(int socket, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stopRequested)
{
    return waitForSocket(socket, POLLIN, deadline, stopRequested);
}

WaitEnd waitForSocket(int socket, short events, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& stopRequested)
{
    for (;;) {
        if (stopRequested && stopRequested()) {
            return WaitEnd::Stopped;
        }
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a zero timeout.
        // Past the deadline the slice is 0, and data already there is still found.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), stopPollInterval);
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            // Readable, or an error that the read itself reports.
            return WaitEnd::Readable;
        }
        // Only the last slice covers all the time left. If the interval were 100 ms, 250 ms would
        // be polled as 100, 100 and 50. An interrupted poll loops and works out the rest anew.
        if (ready == 0 && left <= stopPollInterval) {
            return WaitEnd::Deadline;
        }
    }
}

} // namespace Quillon::Dicom
