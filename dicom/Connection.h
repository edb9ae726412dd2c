#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

#include <chrono>
#include <functional>

namespace Quillon::Dicom {

// How often a stoppable wait looks at the stop request.
constexpr std::chrono::milliseconds stopPollInterval{200};

// The socket of an association's connection, or -1 when it has none. Only for polling, for a duplicate that
// another thread ends the connection through, and for the connection's own end; the toolkit does the reading
// and writing.
int socketOf(T_ASC_Association* association);

// Ends a connection from outside the thread that uses it: an A-ABORT goes out on the socket (a duplicate of
// the association's socket, so that its number is not reused meanwhile) without waiting, and the reading side
// is shut, which wakes a read or a release that waits on the connection with an error.
void sendAbortAndShutReading(int socket) noexcept;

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
