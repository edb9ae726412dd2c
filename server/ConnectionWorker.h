#pragma once

#include "dicom/Network.h"
#include "dicom/Tls.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace Quillon::Dicom {

// Once a message has taken the network limit, it must have come at this many bytes per second on average
// (64 kbit/s, an ISDN line): a caller that trickles a data set cannot hold an association for ever.
constexpr std::uint64_t minimumBytesPerSecond = 8 * 1024;

// The thread of one connection and what its reads need to know. Its deadlines bound what a slow caller can
// hold: the whole association negotiation has one limit, however the request is cut into reads, and a
// message that has begun to arrive must go on at a floor of bytes per second once the network limit has
// passed.
class ConnectionWorker
{
public:
    using Clock = std::chrono::steady_clock;

    // A message is on its way: a stop lets it finish (within the last moment) instead of ending the wait.
    std::atomic<bool> transferring{false};
    // The association request is still awaited or read; a connection dropped for a newer caller is one of
    // these.
    std::atomic<bool> negotiating{true};
    // Ended by the listener to make room for a newer caller.
    std::atomic<bool> dropped{false};
    // When the connection was taken: the oldest one still negotiating is dropped first.
    const Clock::time_point since = Clock::now();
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
        if (negotiating.load()) {
            return std::min(single, negotiationDeadline);
        }
        if (!m_messageStarted) {
            m_messageStarted = now;
            m_messageBytes = 0;
        }
        const Clock::time_point progress =
            *m_messageStarted + networkTimeout() +
            std::chrono::milliseconds(m_messageBytes * 1000 / minimumBytesPerSecond);
        byProgress = progress < single;
        return std::min(single, progress);
    }
    void bytesRead(ssize_t count)
    {
        if (count > 0) {
            m_messageBytes += static_cast<std::uint64_t>(count);
        }
    }
    // The last read failed because the caller was slower than the floor or than the negotiation limit.
    bool tooSlow = false;

private:
    std::optional<Clock::time_point> m_messageStarted;
    std::uint64_t m_messageBytes = 0;
};

} // namespace Quillon::Dicom
