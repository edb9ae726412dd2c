#pragma once

#include "dicom/TlsSettings.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmtls/tlslayer.h>
#include <dcmtk/dcmtls/tlstrans.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quillon {

class Reporter;

namespace Dicom {

// The TLS settings in force for every association opened and every listener started from now on, in the
// whole program. Whether an association uses them is the tool's choice (RemoteNode::useTls).
void setTlsSettings(const TlsSettings& settings);
TlsSettings tlsSettings();

// Asked for the passphrase of an encrypted private key, on the thread that loads the key; nothing when none
// can be had (no terminal, the user cancelled). A passphrase that opens the key is kept in memory for the
// rest of the run, so each key file is asked for once; it is never written anywhere.
using PassphraseSource = std::function<std::optional<std::string>(const std::string& keyFile)>;
void setPassphraseSource(PassphraseSource source);

// What became of the TLS handshake of one connection, in words. A record serves one connection.
struct TlsHandshake
{
    bool attempted = false;
    bool succeeded = false;
    // Why it failed.
    std::string failure;
    // After success: the protocol version, the cipher suite, the peer's certificate (subject, issuer,
    // expiry).
    std::vector<std::string> info;
    // After success: a peer certificate that expires within 30 days.
    std::vector<std::string> warnings;
    std::string version;
    // The peer asked for our certificate while we have none.
    bool certificateRequested = false;
    bool ownCertificate = false;
    // The host a client dialled, which its peer's certificate must name.
    std::string dialledHost;

    // Filled while the peer's certificate chain is checked: the first fault found.
    int verifyError = 0;
    std::string faultySubject;
    std::string faultyIssuer;
    std::string faultyExpiry;
    std::vector<std::string> leafNames;
    std::string leafSubject;
    std::string leafIssuer;
};

// Logs a handshake that succeeded: its info at Info, its warnings at Warning.
void reportHandshake(const TlsHandshake& handshake, Reporter* reporter);

// Why a connection that succeeded in its handshake ended before the association was accepted, when TLS may
// be the reason: the peer requires a client certificate while we present none. Empty otherwise.
std::string tlsAfterHandshakeHint(const TlsHandshake& handshake);

// A connection in TLS. The handshake does not block: it waits for the peer in slices, within the network
// limit, and ends early when its stop is requested. What became of it is written into the handshake record
// that the connection was made with, which outlives it.
class TlsConnection : public DcmTLSConnection
{
public:
    TlsConnection(DcmNativeSocketType socket, SSL* ssl, TlsHandshake* handshake);

    OFCondition clientSideHandshake() override;
    OFCondition serverSideHandshake() override;
    OFBool networkDataAvailable(int timeout) override;
    ssize_t read(void* buffer, size_t length) override;
    // The head of a P-DATA-TF PDU with one PDV is held and goes out in one record with the PDV's data, which
    // the toolkit writes next: a record (and a packet) less per PDU, for both sides. A whole command whose
    // CommandDataSetType says a data set follows is held too and goes out with the data set's first PDU.
    ssize_t write(void* buffer, size_t length) override;
    void close() override;

    // Sends what write() holds. Every read, every look for data and close do so themselves; a wait of the
    // caller's own that polls the socket must call it first, or it waits for the answer to a message that
    // has not gone. False when the write fails (the next read reports it).
    bool flush();

    // Makes the handshake look at stopRequested while it waits.
    void setStop(std::function<bool()> stopRequested) { m_stop = std::move(stopRequested); }

    // Whether decrypted data is waiting to be read, which a poll of the socket does not see.
    bool pending() const;

    // A wait of the caller's own has just found the socket readable: until the next read,
    // networkDataAvailable says so without polling the socket again (the toolkit looks twice before it reads
    // a message).
    void readableSeen() { m_readableSeen = true; }

private:
    OFCondition handshake(bool client);

    SSL* m_ssl;
    TlsHandshake* m_handshake;
    std::vector<unsigned char> m_held;
    bool m_readableSeen = false;
    std::function<bool()> m_stop;
};

// The toolkit's TLS layer loaded with the settings: own certificate and key, trusted certificates, revocation
// lists, profile. A client's layer serves one association to the host it dials; a listener's layer every
// caller.
class TlsLayer : public DcmTLSTransportLayer
{
public:
    // Throws Exception in words when a file cannot be read or loaded, the passphrase of the key is wrong or
    // missing, or the key does not match the certificate.
    static std::unique_ptr<TlsLayer> forClient(const TlsSettings& settings, const std::string& dialledHost);
    static std::unique_ptr<TlsLayer> forListener(const TlsSettings& settings);

    // Loads a client's layer now, to find a fault in the settings before anything is dialled (throws as
    // forClient does), and keeps it for the next forClient with the same settings, which then takes it
    // instead of loading another: the toolkit's and OpenSSL's set-up of a layer costs milliseconds. One
    // layer is kept at most; it serves one association.
    static void prepareClient(const TlsSettings& settings);

    // The OpenSSL session of a new connection on socket, set up to check the peer as the settings say and to
    // write what it finds into handshake.
    SSL* newSession(DcmNativeSocketType socket, TlsHandshake* handshake);

    // A client's connection, written into handshake().
    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override;

    // The handshake of the client's connection.
    const TlsHandshake& handshake() const { return m_handshake; }

private:
    TlsLayer(T_ASC_NetworkRole role, const TlsSettings& settings, std::string dialledHost);
    void load();

    TlsSettings m_settings;
    std::string m_host;
    bool m_client;
    TlsHandshake m_handshake;
};

// Whether a connection holds decrypted data that a poll of its socket does not see (a TLS connection only).
bool decryptedDataWaiting(const DcmTransportConnection& connection);

// Sends what a TLS connection holds back from its last writes (TlsConnection::flush); nothing for plain TCP.
void flushHeldWrites(DcmTransportConnection& connection);

// The TLS connection of an association, or null when it is plain TCP.
TlsConnection* tlsConnectionOf(T_ASC_Association* association);

// The Warning that every job using TLS without checking the peer shows.
extern const char* const unverifiedPeerWarning;

} // namespace Dicom
} // namespace Quillon
