#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Quillon::Dicom {

// How often a stoppable wait looks at the stop request.
constexpr std::chrono::milliseconds stopPollInterval{200};

// The socket of an association's connection, or -1 when it has none. Only for polling it and for a duplicate
// through which another thread ends the connection; the toolkit does the reading and writing.
int socketOf(T_ASC_Association* association);

// Ends a connection from outside the thread that uses it: an A-ABORT goes out on the socket (a duplicate of
// the association's socket, so that its number is not reused meanwhile) without waiting, and the reading side
// is shut, which wakes a read or a release that waits on the connection with an error.
void sendAbortAndShutReading(int socket) noexcept;

// A duplicate of an association's socket and a thread of its own that looks at a stop every stopPollInterval,
// for the classes below that end a connection from outside the thread that uses it. Nothing is watched when
// the socket or the thread cannot be had.
class SocketWatch
{
public:
    SocketWatch() = default;
    ~SocketWatch();

    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // Starts the thread on a duplicate of the association's socket: every stopPollInterval, under the lock,
    // it calls look with the duplicate until look returns true or the watch ends. Does nothing without a
    // socket.
    void start(T_ASC_Association* association, std::function<bool(int socket)> look);
    // Ends the thread and closes the duplicate; safe to call more than once.
    void end();

    std::mutex& mutex() { return m_mutex; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    int m_socket = -1;
    std::thread m_thread;
};

// While it lives, a thread of its own looks at stopRequested every stopPollInterval and, once it is true,
// ends the association's connection with sendAbortAndShutReading on a duplicate of its socket (on a TLS
// connection nothing is sent, as a plain A-ABORT would break the encrypted stream; the reading side is shut):
// a toolkit call that blocks on the connection on the owner's thread then returns with an error. Does nothing
// when the socket or the thread cannot be had, or without stopRequested.
class AbortOnStop
{
public:
    AbortOnStop(T_ASC_Association* association, const std::function<bool()>& stopRequested);
    ~AbortOnStop();

    AbortOnStop(const AbortOnStop&) = delete;
    AbortOnStop& operator=(const AbortOnStop&) = delete;

    // Ends the watch; true when the stop had ended the connection.
    bool end();

private:
    bool m_fired = false;
    SocketWatch m_watch;
};

// Ends a connection from outside the thread that writes on it: both directions are shut, which wakes a write
// that waits for room in a full socket buffer (and a read) with an error. Nothing is sent: the writer may be
// in the middle of a PDU, into which an A-ABORT would fall; the peer learns of the end from the connection.
void shutBothWays(int socket) noexcept;

// Lets a stop end the writes on an association's connection, such as a large data set that a peer no longer
// reads. While a Write of it lives, a thread of its own looks at stopRequested every stopPollInterval; a
// write still under way grace after the stop was first seen is ended: the connection is shut with
// shutBothWays on a duplicate of its socket, and the write returns with an error. Between writes nothing is
// shut, so that a stop still lets an answer be awaited. One thread serves every write of the connection. Does
// nothing when the socket or the thread cannot be had, or without stopRequested.
class StopEndsWrites
{
public:
    StopEndsWrites(T_ASC_Association* association, std::function<bool()> stopRequested,
                   std::chrono::milliseconds grace);
    ~StopEndsWrites();

    StopEndsWrites(const StopEndsWrites&) = delete;
    StopEndsWrites& operator=(const StopEndsWrites&) = delete;

    // A write under way, for the lifetime of the object.
    class Write
    {
    public:
        explicit Write(StopEndsWrites& owner);
        ~Write();

        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;

        // Ends the write; true when a stop has shut the connection.
        bool end();

    private:
        StopEndsWrites* m_owner;
    };

private:
    // Returns whether a stop has shut the connection.
    bool setWriting(bool writing);

    std::function<bool()> m_stopRequested;
    std::chrono::milliseconds m_grace;
    std::optional<std::chrono::steady_clock::time_point> m_stopSeen;
    bool m_writing = false;
    bool m_shut = false;
    SocketWatch m_watch;
};

// What ended a wait for a socket to become readable.
enum class WaitEnd
{
    Readable, // something can be read, a connection can be accepted, or the connection has ended
    Stopped,
    Deadline,
};

// Waits until socket is readable, a stop is requested or the deadline passes, looking at the stop every
// stopPollInterval. A deadline that has passed already still lets through what is readable at once.
WaitEnd waitReadable(int socket, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stopRequested);

// As waitReadable, for the poll events given (POLLIN, POLLOUT); Readable then means ready for them.
WaitEnd waitForSocket(int socket, short events, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& stopRequested);

// Whether data of the association's connection has been read from its socket but not yet handed out (a part
// of a message that the toolkit holds, or decrypted TLS data): then a poll of the socket may not see it.
bool dataReadAhead(T_ASC_Association* association);

} // namespace Quillon::Dicom
