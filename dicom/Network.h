#pragma once

#include <chrono>

namespace Quillon::Dicom {

// The one limit on every wait for a peer: the TCP connection, the association negotiation and its release,
// every DIMSE receive and every blocked socket write. A peer that accepts the connection and then stays
// silent ends the exchange after this long instead of holding a job and its thread for ever. Exchanges that
// time a wait themselves (such as the wait for a commitment result) use their own limit. Sixty seconds is
// also what the toolkit allows a single blocking socket read by default.
constexpr std::chrono::seconds defaultNetworkTimeout{60};

// After a stop has sent a C-CANCEL-RQ, how long a query or a retrieve awaits the peer's final response before
// it aborts the association.
constexpr std::chrono::seconds cancelAnswerWait{2};

// The limit in force, defaultNetworkTimeout unless a test has changed it.
std::chrono::seconds networkTimeout();

// The limit in force in whole seconds, as the toolkit's calls take it.
int networkTimeoutSeconds();

// The largest PDU a peer may send us, on every association we request or accept. Measured on the receiver
// (storescu sending 60 files of 2 MB to tmpfs on a quiet machine, three runs twice): 0.15-0.16 s with 65536,
// 0.19-0.21 s with 16384; 500 files of 20 KB took the same. A larger PDU saves reads of large data sets, at
// 64 KB of buffer per association.
constexpr int maxReceivePduLength = 65536;

// Changes the limit for the associations opened from now on; tests use it to make silent peers end quickly.
void setNetworkTimeout(std::chrono::seconds timeout);

// Prepares the process for DICOM networking; call it before the first toolkit network call of any
// association, requested or accepted. It switches Nagle's algorithm off for every DICOM connection (the
// toolkit otherwise leaves it on and each request/response exchange stalls about 40 ms on delayed
// acknowledgements) and bounds the TCP connect. Thread-safe; the work is done once per process.
void prepareNetwork();

} // namespace Quillon::Dicom
