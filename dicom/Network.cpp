#include "dicom/Network.h"

#include <QByteArray>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <atomic>

namespace Quillon::Dicom {

namespace {

std::atomic<int> timeoutSeconds{static_cast<int>(defaultNetworkTimeout.count())};

} // namespace

std::chrono::seconds networkTimeout()
{
    return std::chrono::seconds(timeoutSeconds.load());
}

int networkTimeoutSeconds()
{
    return timeoutSeconds.load();
}

void setNetworkTimeout(std::chrono::seconds timeout)
{
    timeoutSeconds.store(static_cast<int>(timeout.count()));
    dcmConnectionTimeout.set(static_cast<Sint32>(timeout.count()));
    dcmSocketSendTimeout.set(static_cast<Sint32>(timeout.count()));
    dcmSocketReceiveTimeout.set(static_cast<Sint32>(timeout.count()));
}

void prepareNetwork()
{
    // A function-local static is initialised exactly once, also when several jobs start at the same time.
    static const bool prepared = [] {
        // The toolkit reads this variable whenever it makes or accepts a connection. Qt's environment
        // functions take a lock, so a concurrent qgetenv elsewhere in the program is safe.
        qputenv("TCP_NODELAY", QByteArray("1"));
        dcmConnectionTimeout.set(static_cast<Sint32>(networkTimeout().count()));
        dcmSocketSendTimeout.set(static_cast<Sint32>(networkTimeout().count()));
        // A read of a TLS connection blocks in OpenSSL, outside the toolkit's own waits: the socket's receive
        // time-out bounds it by the same limit.
        dcmSocketReceiveTimeout.set(static_cast<Sint32>(networkTimeout().count()));
        return true;
    }();
    (void)prepared;
}

} // namespace Quillon::Dicom
