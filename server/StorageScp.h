#pragma once

#include "server/AssociationServer.h"
#include "server/Callers.h"
#include "server/ScpService.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quillon {

class Reporter;

namespace Dicom {

class ConnectionWorker;
class TlsLayer;

struct StorageScpSettings
{
    std::string ownAet = "ORVANE";
    // 0 lets the system pick a free port.
    int port = 0;
    // Empty: every caller may open an association.
    std::vector<AllowedCaller> allowedCallers;
    // Accept every called AE title instead of the own one only.
    bool anyCalledAet = false;
    int maxAssociations = 8;
    // Callers connect in TLS, with the TLS settings in force (dicom/Tls.h) when the SCP opens.
    bool useTls = false;
};

// The SCP's listener: listens on a port under its own AE title and offers its services (ScpService: C-ECHO,
// C-STORE, ...) to the callers it admits. Each connection is served on a thread of its own, its association
// request included; callers beyond the most associations at once are rejected (transient, local limit
// exceeded).
class StorageScp
{
public:
    // Services are asked in their order, for presentation contexts and for messages.
    StorageScp(StorageScpSettings settings, ScpServices services, Reporter* reporter,
               StorageScpEvents* events);
    ~StorageScp();

    StorageScp(const StorageScp&) = delete;
    StorageScp& operator=(const StorageScp&) = delete;

    // Makes the services ready and opens the port. Throws Exception with the reason (a port in use, a folder
    // that cannot be made).
    void open();

    // The port listened on; 0 before open().
    int port() const { return m_port; }

    // Serves callers until stopRequested is true (looked at every stopPollInterval). Then the listener is
    // closed at once, associations waiting for their next message are aborted, transfers in flight get up to
    // the network limit to end and are aborted after it; a data set cut short leaves no file. Returns once
    // every association has ended. open() must have succeeded.
    void serve(const std::function<bool()>& stopRequested);

    // Associations open at this moment.
    int openAssociations() const;

    template <class Base> class Connection;

private:
    void spawnWorker();
    void serveConnection(ConnectionWorker& worker);
    bool admit(T_ASC_Association* association, ScpAssociation& info);
    // Ends the connection that has negotiated longest without finishing its association request, to make
    // room for a new caller; false when none is negotiating. Under m_mutex.
    bool dropOldestNegotiating();
    void closeListener();
    // The address of the connection's caller, for the log.
    std::string callerAddress(ConnectionWorker& worker);
    void endConnections();

    const StorageScpSettings m_settings;
    Reporter* const m_reporter;
    StorageScpEvents* const m_events;
    const ScpServices m_services;
    const AssociationServer m_associationServer;

    std::unique_ptr<TlsLayer> m_tls;
    std::unique_ptr<DcmTransportLayer> m_layer;
    T_ASC_Network* m_network = nullptr;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Connections that have a thread (whether still negotiating or associated), and the associations.
    int m_connections = 0;
    int m_associations = 0;
    // A worker is taking the waiting connection from the listening socket.
    bool m_accepting = false;
    std::uint64_t m_nextId = 1;
    // A duplicate of each live connection's socket, to end it at the last moment of a stop.
    std::map<ConnectionWorker*, int> m_sockets;

    std::atomic<bool> m_stopping{false};
    // When stopping: the end of the time given to transfers in flight, in steady-clock nanoseconds.
    std::atomic<std::int64_t> m_lastMoment{0};
};

} // namespace Dicom
} // namespace Quillon
