#pragma once

#include "dicom/ReceivedFile.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dimse.h>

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

class TlsLayer;

// A caller that may open associations: its AE title, and the host it must come from when host is not empty
// (a name or an IPv4 address).
struct AllowedCaller
{
    std::string aet;
    std::string host;
};

// "AET" or "AET@HOST"; throws Exception for an empty AE title or one over 16 characters.
AllowedCaller parseAllowedCaller(const std::string& text);

struct StorageScpSettings
{
    std::string ownAet = "ORVANE";
    // 0 lets the system pick a free port.
    int port = 0;
    std::string folder;
    FolderLayout layout = FolderLayout::Study;
    // Empty: every caller may open an association.
    std::vector<AllowedCaller> allowedCallers;
    // Accept every called AE title instead of the own one only.
    bool anyCalledAet = false;
    int maxAssociations = 8;
    // Callers connect in TLS, with the TLS settings in force (dicom/Tls.h) when the SCP opens.
    bool useTls = false;
};

// One association as the SCP serves it, with what it has brought so far.
struct ScpAssociation
{
    std::uint64_t id = 0;
    std::string callingAet;
    std::string calledAet;
    std::string peerAddress;
    std::uint64_t instances = 0;
    std::uint64_t bytes = 0;
};

// What the SCP tells as it serves. Every call comes on the thread of the association concerned, so an
// implementation must be thread-safe.
class StorageScpEvents
{
public:
    virtual ~StorageScpEvents() = default;
    virtual void associationOpened(const ScpAssociation& /*association*/) {}
    virtual void associationClosed(const ScpAssociation& /*association*/) {}
    virtual void instanceKept(const ScpAssociation& /*association*/, const KeptFile& /*file*/) {}
};

// The transfer syntaxes in which data sets are accepted: uncompressed, deflated, JPEG, JPEG-LS, JPEG 2000
// and RLE.
const std::vector<std::string>& receivableTransferSyntaxes();

// Receives the data set of a C-STORE-RQ into a new file of the writer and answers the request once the file
// is in place (or with the failure status when it cannot be kept), logging what happened. Returns the file
// kept, or nothing; throws Exception when the association failed, after which it must be aborted. The sender
// is the association's caller unless senderAet names it (on an association that we requested, such as a
// C-GET's).
std::optional<KeptFile> receiveAndAnswerStore(T_ASC_Association* association,
                                              T_ASC_PresentationContextID presentationContextId,
                                              const T_DIMSE_C_StoreRQ& request, ReceivedFileWriter& writer,
                                              Reporter* reporter, const std::string& senderAet = {});

// A storage SCP: listens on a port under its own AE title, answers C-ECHO and keeps every instance that
// C-STORE brings in the folder through a ReceivedFileWriter. Each connection is served on a thread of its
// own, its association request included; callers beyond the most associations at once are rejected
// (transient, local limit exceeded).
class StorageScp
{
public:
    StorageScp(StorageScpSettings settings, Reporter* reporter, StorageScpEvents* events,
               std::shared_ptr<FileWrites> writes = {});
    ~StorageScp();

    StorageScp(const StorageScp&) = delete;
    StorageScp& operator=(const StorageScp&) = delete;

    // Prepares the folder and opens the port. Throws Exception with the reason (a port in use, a folder that
    // cannot be made).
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
    class Worker;

private:
    void spawnWorker();
    void serveConnection(Worker& worker);
    void serveAssociation(Worker& worker, T_ASC_Association* association, ScpAssociation& info);
    bool admit(T_ASC_Association* association, ScpAssociation& info);
    // Ends the connection that has negotiated longest without finishing its association request, to make
    // room for a new caller; false when none is negotiating. Under m_mutex.
    bool dropOldestNegotiating();
    void closeListener();
    // The address of the connection's caller, for the log.
    std::string callerAddress(Worker& worker);
    void endConnections();

    const StorageScpSettings m_settings;
    Reporter* const m_reporter;
    StorageScpEvents* const m_events;
    ReceivedFileWriter m_writer;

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
    std::map<Worker*, int> m_sockets;

    std::atomic<bool> m_stopping{false};
    // When stopping: the end of the time given to transfers in flight, in steady-clock nanoseconds.
    std::atomic<std::int64_t> m_lastMoment{0};
};

} // namespace Dicom
} // namespace Quillon
