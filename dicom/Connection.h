#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// While it lives, a thread of its own looks at stopRequested every stopPollInterval and, once it is true,
// ends the association's connection with sendAbortAndShutReading on a duplicate of its socket: a toolkit call
// that blocks on the connection on the owner's thread then returns with an error. Does nothing when the
// socket or the thread cannot be had, or without stopRequested.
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
    void watch(const std::function<bool()>& stopRequested);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_fired = false;
    int m_socket = -1;
    std::thread m_thread;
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

} // namespace Quillon::Dicom
