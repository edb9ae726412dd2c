/*
 * Runs DICOM associations over TLS on top of DCMTK's TLS transport classes and puts failures into
 * words a user can act on. A layer is built from a copy of the settings, loads its profile, key,
 * certificates and revocation lists, and then makes one session per secure connection. The session
 * carries a pointer to the layer's handshake record, which the OpenSSL callbacks and the handshake
 * loop fill and the reporting functions read afterwards. The layer must therefore outlive its
 * connections. Small writes are held back and joined, so each path that waits, reads or closes
 * flushes them first.
 */
#include "dicom/Tls.h"

#include "dicom/Connection.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

namespace Quillon::Dicom {

const char* const unverifiedPeerWarning =
    "TLS without verification: the peer's certificate is not checked, so the peer may not be who it claims";

namespace {

// Guards currentSettings. Settings are copied in and out under it, so a change made later does not
// reach a layer that already has its copy.
std::mutex settingsMutex;
TlsSettings currentSettings;

// Guards passphraseSource and knownPassphrases. loadPrivateKey holds it while the source is asked,
// so a source that itself calls setPassphraseSource or loads a key would deadlock: the mutex is
// not recursive.
std::mutex passphraseMutex;
PassphraseSource passphraseSource;
// Passphrases that opened a key, by key file, for the rest of the run.
std::map<std::string, std::string> knownPassphrases;

// How long before its expiry a peer's certificate is warned of.
constexpr int expiryWarningDays = 30;

void prepareTls()
{
    // The initialiser of a local static runs once even when several threads arrive together, and
    // the others wait for it. The layer factories call this before they construct a layer, because
    // the constructor tells DCMTK not to initialise OpenSSL itself.
    static const bool prepared = [] {
        DcmTLSTransportLayer::initializeOpenSSL();
        // A write on a TLS connection that the peer has closed goes through write(), which would otherwise
        // end the program with SIGPIPE instead of failing.
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)prepared;
}

// The reasons in OpenSSL's error queue of this thread, joined, and the queue emptied.
std::string openSslErrors()
{
    std::string text;
    // ERR_get_error removes the oldest entry at each call and returns 0 once the queue is empty,
    // which ends the loop.
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        // A code without a registered text gives a null reason; its number in hexadecimal stands
        // in for it.
        const std::string words = reason ? reason : fmt::format("error {:#x}", code);
        // A reason already contained in the text is left out, so "certificate verify failed"
        // queued twice is shown once.
        if (text.find(words) == std::string::npos) {
            text += text.empty() ? words : "; " + words;
        }
    }
    return text;
}

// With the words "Cannot set up TLS" and the reason "no cipher match" the result is "Cannot set up
// TLS (no cipher match)"; without a reason the words stand alone, with no empty brackets.
std::string withReason(const std::string& words, const std::string& reason)
{
    return reason.empty() ? words : fmt::format("{} ({})", words, reason);
}

std::string nameText(const X509_NAME* name)
{
    if (!name) {
        return "(none)";
    }
    BIO* bio = BIO_new(BIO_s_mem());
    // The RFC 2253 form lists the most specific part first, as in "CN=archive,O=Clinic". Taking
    // out the ESC_MSB flag leaves bytes above 0x7F as UTF-8 instead of backslash escapes, so
    // accented names stay readable.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    std::string text(data, static_cast<std::size_t>(std::max(0L, length)));
    BIO_free(bio);
    return text.empty() ? "(empty)" : text;
}

std::string timeText(const ASN1_TIME* time)
{
    std::tm parts{};
    // The null check has to come first: ASN1_TIME_to_tm takes a null time to mean the current
    // time, which would then be shown as the certificate's.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) {
        return "(unknown)";
    }
    // The formatted text takes 23 characters and a terminating zero, which fits for four-digit
    // years.
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The names a certificate is for: its alternative names (DNS and IP), or its common name when it has none.
std::vector<std::string> certificateNames(X509* certificate)
{
    std::vector<std::string> names;
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alternatives) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
            if (name->type == GEN_DNS) {
                const ASN1_IA5STRING* dns = name->d.dNSName;
                // ASN.1 strings are taken with their explicit length, since a terminating zero is
                // not part of their value.
                names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<std::size_t>(ASN1_STRING_length(dns)));
            } else if (name->type == GEN_IPADD) {
                const ASN1_OCTET_STRING* ip = name->d.iPAddress;
                char text[INET6_ADDRSTRLEN] = {};
                const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
                if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof(text))) {
                    names.emplace_back(text);
                }
            }
        }
        // X509_get_ext_d2i returned a decoded copy that belongs to this function; the names taken
        // from it are copies and outlive it.
        GENERAL_NAMES_free(alternatives);
    }
    // What counts is whether a DNS or IP name was collected, not whether the extension exists: a
    // certificate whose alternative names are all e-mail addresses still falls back to its common
    // name.
    if (names.empty()) {
        const X509_NAME* subject = X509_get_subject_name(certificate);
        const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index >= 0) {
            const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                               static_cast<std::size_t>(ASN1_STRING_length(data)));
        }
    }
    return names;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) {
        text += text.empty() ? part : ", " + part;
    }
    return text;
}

// The slot in which each SSL object carries its TlsHandshake. It is allocated once for the
// process, because the setter in newSession and the getter in handshakeOf must use the same
// number.
int handshakeIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The slot holds a bare pointer that OpenSSL neither owns nor frees. It is null for a session in
// which none was set, which the callbacks check for.
TlsHandshake* handshakeOf(SSL* ssl)
{
    return static_cast<TlsHandshake*>(SSL_get_ex_data(ssl, handshakeIndex()));
}

// Notes the first fault of the peer's chain, with the certificate it concerns, for the words of the failure.
int verifyCallback(int ok, X509_STORE_CTX* context)
{
    // OpenSSL stores the session in the verification context under its own index; this is the way
    // from the context to the handshake record.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsHandshake* handshake = ssl ? handshakeOf(ssl) : nullptr;
    // OpenSSL may call this several times for one chain, with ok at 0 for a fault. A verifyError
    // that is no longer 0 marks the first fault as taken, so later ones do not overwrite it.
    if (!ok && handshake && handshake->verifyError == 0) {
        handshake->verifyError = X509_STORE_CTX_get_error(context);
        X509* certificate = X509_STORE_CTX_get_current_cert(context);
        if (certificate) {
            handshake->faultySubject = nameText(X509_get_subject_name(certificate));
            handshake->faultyIssuer = nameText(X509_get_issuer_name(certificate));
            handshake->faultyExpiry = timeText(X509_get0_notAfter(certificate));
        }
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
        // Entry 0 of the chain is the peer's own certificate, while the faulty one may be a CA
        // further up. Both are noted because the words for an untrusted chain name the peer's
        // certificate and the missing CA.
        X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : certificate;
        if (leaf) {
            handshake->leafNames = certificateNames(leaf);
            handshake->leafSubject = nameText(X509_get_subject_name(leaf));
            handshake->leafIssuer = nameText(X509_get_issuer_name(leaf));
        }
    }
    // Passing ok on unchanged leaves the verdict to OpenSSL; returning 1 here would accept every
    // faulty chain.
    return ok;
}

// Called when the peer asks for our certificate and we have none to give.
int clientCertificateCallback(SSL* ssl, X509** /*certificate*/, EVP_PKEY** /*key*/)
{
    if (TlsHandshake* handshake = handshakeOf(ssl)) {
        handshake->certificateRequested = true;
    }
    // Returning 0 means that no certificate is supplied, and the handshake goes on without one.
    // Whether the peer accepts that shows later, and the flag set above then explains a failure.
    return 0;
}

// The words for a fault of the peer's chain.
std::string verifyFailure(const TlsHandshake& handshake, const std::string& peer, const std::string& host)
{
    const std::string subject = handshake.faultySubject;
    const std::string issuer = handshake.faultyIssuer;
    switch (handshake.verifyError) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return fmt::format("the {}'s certificate is not for the host that was dialled, {}: it names {}", peer,
                           host, handshake.leafNames.empty() ? "no host" : joined(handshake.leafNames));
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return fmt::format("the {}'s certificate {} has expired (it was valid until {})", peer, subject,
                           handshake.faultyExpiry);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return fmt::format("the {}'s certificate {} is not valid yet", peer, subject);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        // The CA that is missing: the issuer of the certificate found faulty, or that certificate itself
        // when it is self-signed.
        return fmt::format(
            "the {}'s certificate is not trusted: subject {}, issuer {}; its CA {} is not among "
            "the trusted certificates",
            peer, handshake.leafSubject, handshake.leafIssuer,
            handshake.verifyError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                    handshake.verifyError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
                ? issuer
                : subject);
    case X509_V_ERR_CERT_REVOKED:
        return fmt::format("the {}'s certificate {} has been revoked", peer, subject);
    // The issuer is named here rather than the subject, because a revocation list comes from the
    // CA that issued the certificate.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return fmt::format("no revocation list of the CA {} of the {}'s certificate is given", issuer, peer);
    default:
        return fmt::format("the {}'s certificate {} failed the check: {}", peer, subject,
                           X509_verify_cert_error_string(handshake.verifyError));
    }
}

// Whether the peer has sent nothing of the handshake that a TLS server sends.
bool nothingReceived(SSL* ssl)
{
    // The client stays in one of these two states until it has taken in a first handshake message
    // from the server. A peer that closes at once or answers with something other than TLS leaves
    // it there.
    const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
    return state == TLS_ST_CW_CLNT_HELLO || state == TLS_ST_BEFORE;
}

std::optional<std::string> passphraseFor(const std::string& keyFile)
{
    // Called under passphraseMutex (see loadPrivateKey).
    const auto known = knownPassphrases.find(keyFile);
    if (known != knownPassphrases.end()) {
        return known->second;
    }
    // The answer is not remembered here: loadPrivateKey stores it once it has opened the key, so a
    // wrong passphrase is asked for again at the next attempt.
    return passphraseSource ? passphraseSource(keyFile) : std::nullopt;
}

// Goes through OpenSSL as the callback's data pointer and tells the causes of a failed read apart
// afterwards: not asked means the file holds no usable key, asked without an answer means no
// passphrase, and asked with an answer is taken as a wrong one.
struct PassphraseRequest
{
    std::string keyFile;
    bool asked = false;
    std::optional<std::string> given;
};

int passphraseCallback(char* buffer, int size, int /*writing*/, void* data)
{
    auto* request = static_cast<PassphraseRequest*>(data);
    // The source is asked at most once per read of a key, even if OpenSSL calls back again; a
    // repeated call gets the same answer.
    if (!request->asked) {
        request->asked = true;
        request->given = passphraseFor(request->keyFile);
    }
    if (!request->given) {
        // A negative length makes the read of the key fail, where 0 could pass for an empty
        // passphrase.
        return -1;
    }
    // OpenSSL goes by the returned length and needs no terminating zero. A passphrase longer than
    // the buffer is cut to its size.
    const int length = static_cast<int>(std::min<std::size_t>(request->given->size(), size));
    std::memcpy(buffer, request->given->data(), static_cast<std::size_t>(length));
    return length;
}

// The problem with reading a file or folder, or nothing when it can be read.
std::optional<std::string> unreadable(const std::string& path, bool folderAllowed)
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0) {
        return std::string(std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        return folderAllowed ? std::nullopt : std::optional<std::string>("it is a folder");
    }
    // Opening the file tests what this process may really read, which the mode bits from stat do
    // not settle. A folder is not opened here; certificateFilesIn reports it if it cannot be
    // listed.
    const int descriptor = ::open(path.c_str(), O_RDONLY);
    if (descriptor < 0) {
        return std::string(std::strerror(errno));
    }
    ::close(descriptor);
    return std::nullopt;
}

// The caller owns the returned key and must release it with EVP_PKEY_free. The lock covers the
// whole read, so when two threads load the same key, the second finds the passphrase the first one
// stored instead of asking again.
EVP_PKEY* loadPrivateKey(const std::string& keyFile)
{
    const std::lock_guard<std::mutex> lock(passphraseMutex);
    BIO* bio = BIO_new_file(keyFile.c_str(), "r");
    if (!bio) {
        throw Exception(
            withReason(fmt::format("Cannot read the private key file {}", keyFile), openSslErrors()));
    }
    PassphraseRequest request;
    request.keyFile = keyFile;
    // Old entries in this thread's queue would otherwise appear as the reason for a failure of
    // this read.
    ERR_clear_error();
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passphraseCallback, &request);
    BIO_free(bio);
    if (!key) {
        // The queue is emptied even when the message does not use the reason, because leftover
        // entries could mislead a later OpenSSL call on this thread.
        const std::string reason = openSslErrors();
        if (request.asked && !request.given) {
            throw Exception(fmt::format(
                "The private key {} is protected by a passphrase, and no passphrase was given", keyFile));
        }
        if (request.asked) {
            throw Exception(fmt::format("The passphrase for the private key {} is wrong", keyFile));
        }
        throw Exception(withReason(fmt::format("The file {} holds no PEM private key", keyFile), reason));
    }
    // Remembered only now that the key has opened, so a mistyped passphrase never enters the map.
    if (request.asked && request.given) {
        knownPassphrases[keyFile] = *request.given;
    }
    return key;
}

// The PEM files of a folder of trusted certificates.
std::vector<std::string> certificateFilesIn(const std::string& folder)
{
    std::vector<std::string> files;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        throw Exception(fmt::format("Cannot read the folder of trusted certificates {}: {}", folder,
                                    std::strerror(errno)));
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        struct stat status
        {
        };
        // The leading dot covers "." and ".." as well as hidden files. stat follows symbolic
        // links, so a link to a regular file counts. The extension is not looked at: every other
        // regular file in the folder must hold a PEM certificate, or load() throws.
        if (name[0] == '.' || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        files.push_back(path);
    }
    ::closedir(directory);
    // readdir gives no fixed order; sorting makes the loading order, and the file named in a first
    // error, the same on every run.
    std::sort(files.begin(), files.end());
    return files;
}

DcmTLSSecurityProfile toolkitProfile(TlsProfile profile)
{
    switch (profile) {
    case TlsProfile::Bcp195:
        return TSP_Profile_BCP195;
    case TlsProfile::Bcp195Extended:
        return TSP_Profile_BCP195_Extended;
    case TlsProfile::Bcp195NonDowngrading:
        break;
    }
    return TSP_Profile_BCP195_ND;
}

bool isIpAddress(const std::string& host)
{
    in6_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

} // namespace

std::string profileName(TlsProfile profile)
{
    switch (profile) {
    case TlsProfile::Bcp195:
        return "bcp195";
    case TlsProfile::Bcp195Extended:
        return "bcp195-ex";
    case TlsProfile::Bcp195NonDowngrading:
        break;
    }
    return "bcp195-nd";
}

// The inverse of profileName, found by comparing its result for each profile in the list; the
// match is exact and case-sensitive. A new profile has to be added to this list as well as to the
// switches.
std::optional<TlsProfile> profileNamed(const std::string& name)
{
    for (TlsProfile profile :
         {TlsProfile::Bcp195NonDowngrading, TlsProfile::Bcp195, TlsProfile::Bcp195Extended}) {
        if (profileName(profile) == name) {
            return profile;
        }
    }
    return std::nullopt;
}

std::string verificationName(TlsVerification verification)
{
    switch (verification) {
    case TlsVerification::Optional:
        return "optional";
    case TlsVerification::None:
        return "none";
    case TlsVerification::Required:
        break;
    }
    return "required";
}

// Works like profileNamed: a new kind of verification must be added to this list too, or its name
// is not recognised.
std::optional<TlsVerification> verificationNamed(const std::string& name)
{
    for (TlsVerification verification :
         {TlsVerification::Required, TlsVerification::Optional, TlsVerification::None}) {
        if (verificationName(verification) == name) {
            return verification;
        }
    }
    return std::nullopt;
}

void setTlsSettings(const TlsSettings& settings)
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    currentSettings = settings;
}

TlsSettings tlsSettings()
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return currentSettings;
}

// Passphrases already known stay known, so a new source is not asked about keys that were opened
// earlier in the run.
void setPassphraseSource(PassphraseSource source)
{
    const std::lock_guard<std::mutex> lock(passphraseMutex);
    passphraseSource = std::move(source);
}

void reportHandshake(const TlsHandshake& handshake, Reporter* reporter)
{
    for (const std::string& line : handshake.info) {
        reporter->info(line);
    }
    // Said once in a job that opens many associations to the same peer.
    for (const std::string& line : handshake.warnings) {
        reporter->warningOnce(line);
    }
}

std::string tlsAfterHandshakeHint(const TlsHandshake& handshake)
{
    // The hint is about a missing client certificate, so it stays empty when the handshake itself
    // failed, which has its own words, or when a certificate was set.
    if (!handshake.succeeded || handshake.ownCertificate) {
        return {};
    }
    if (handshake.certificateRequested) {
        return "the peer asked for a client certificate and ended the connection: it may require a client "
               "certificate, and none is set";
    }
    // In TLS 1.3 a server checks the client's certificate after the client has finished its handshake: a
    // peer that wants one and gets none only ends the connection.
    if (handshake.version == "TLSv1.3") {
        return "the peer ended the connection right after the TLS handshake: it may require a client "
               "certificate, and none is set";
    }
    return {};
}

// The record is only pointed to, and handshake() uses it without a null check, so it must exist
// for as long as the connection does.
TlsConnection::TlsConnection(DcmNativeSocketType socket, SSL* ssl, TlsHandshake* handshake)
    : DcmTLSConnection(socket, ssl), m_ssl(ssl), m_handshake(handshake)
{
}

OFCondition TlsConnection::clientSideHandshake()
{
    return handshake(true);
}

OFCondition TlsConnection::serverSideHandshake()
{
    return handshake(false);
}

OFBool TlsConnection::networkDataAvailable(int timeout)
{
    // Held bytes must leave before waiting: the peer cannot answer a request that is still in
    // m_held, and both sides would wait until the timeout.
    if (!flush()) {
        // The read that follows reports the broken connection.
        return OFTrue;
    }
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so they are checked
    // before the base class waits on it.
    return m_readableSeen || pending() || DcmTLSConnection::networkDataAvailable(timeout);
}

ssize_t TlsConnection::read(void* buffer, size_t length)
{
    m_readableSeen = false;
    if (!flush()) {
        return -1;
    }
    return DcmTLSConnection::read(buffer, length);
}

void TlsConnection::close()
{
    // The result is ignored because the connection is closed either way.
    flush();
    DcmTLSConnection::close();
}

namespace {

// Reads the length fields of PDUs, which are big endian: 00 00 10 04 gives 4100. The bytes of a
// command's elements are little endian and are read separately below.
unsigned long bigEndian32(const unsigned char* bytes)
{
    return (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16) |
           (static_cast<unsigned long>(bytes[2]) << 8) | static_cast<unsigned long>(bytes[3]);
}

constexpr size_t dataPduHeadLength = 12;

// Whether bytes are exactly the head of a P-DATA-TF PDU (type 4, 6 bytes) and of its only PDV item (length,
// context, control header: 6 bytes) whose data is still to come.
bool isDataPduHead(const unsigned char* bytes, size_t length)
{
    if (length != dataPduHeadLength || bytes[0] != 0x04) {
        return false;
    }
    // The item length counts the context ID, the control header and the data; the PDU length adds
    // the item's own 4-byte length field. With 1000 bytes of data they are 1002 and 1006. An item
    // length of 2 means no data follows, so holding the head would wait for a write that never
    // comes.
    const unsigned long itemLength = bigEndian32(bytes + 6);
    return itemLength > 2 && bigEndian32(bytes + 2) == itemLength + 4;
}

// Whether bytes are exactly one P-DATA-TF PDU holding a whole command (one PDV, command and last-fragment
// bits set) whose CommandDataSetType (0000,0800) says that a data set follows. The command is encoded in
// implicit VR little endian.
bool isCommandBeforeDataSet(const std::vector<unsigned char>& bytes)
{
    // The size check comes first so that byte 11 and the length fields exist. For a PDU of 100
    // bytes the PDU length must be 94 and the item length 90; anything appended after it breaks
    // this equality.
    if (bytes.size() <= dataPduHeadLength || bytes[0] != 0x04 || (bytes[11] & 0x03) != 0x03 ||
        bigEndian32(bytes.data() + 2) != bytes.size() - 6 ||
        bigEndian32(bytes.data() + 6) != bytes.size() - 10) {
        return false;
    }
    constexpr size_t elementHeadLength = 8;
    constexpr unsigned noDataSet = 0x0101;
    // Each element has an 8-byte head: group, element and a 4-byte value length. The loop
    // condition guarantees a whole head before it is read.
    for (size_t at = dataPduHeadLength; at + elementHeadLength <= bytes.size();) {
        const unsigned group = bytes[at] | (bytes[at + 1] << 8);
        const unsigned element = bytes[at + 2] | (bytes[at + 3] << 8);
        const unsigned long valueLength = bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16) |
                                          (static_cast<unsigned long>(bytes[at + 7]) << 24);
        at += elementHeadLength;
        // Compared with what is left after the head, so a false length can neither send the walk
        // past the end nor overflow the position.
        if (group != 0x0000 || valueLength > bytes.size() - at) {
            return false;
        }
        // The value 0x0101 means that no data set follows, as in an echo request; such a command
        // has to go out at once, as nothing comes after it to push it out. Any other 2-byte value
        // announces a data set.
        if (element == 0x0800) {
            return valueLength == 2 && (bytes[at] | (bytes[at + 1] << 8)) != noDataSet;
        }
        at += valueLength;
    }
    return false;
}

} // namespace

ssize_t TlsConnection::write(void* buffer, size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const bool dataPduHead = isDataPduHead(bytes, length);
    // With nothing held, and no head that announces more, the bytes go straight through without a
    // copy.
    if (m_held.empty() && !dataPduHead) {
        return DcmTLSConnection::write(buffer, length);
    }
    // Once something is held, later bytes must queue behind it to keep their order. Example: a
    // 100-byte command PDU before a data set is held, the 12-byte head of the data PDU joins it,
    // and the 1000 bytes of data then make 1112 bytes that match neither test and leave in one
    // write.
    m_held.insert(m_held.end(), bytes, bytes + length);
    if (dataPduHead || isCommandBeforeDataSet(m_held)) {
        // Reported as written although still held. If sending fails later, the error appears at
        // the write, read or wait that flushes.
        return static_cast<ssize_t>(length);
    }
    return flush() ? static_cast<ssize_t>(length) : -1;
}

bool TlsConnection::flush()
{
    if (m_held.empty()) {
        return true;
    }
    const ssize_t written = DcmTLSConnection::write(m_held.data(), m_held.size());
    // A short write counts as a failure, since the rest of the message would be missing from the
    // stream.
    const bool whole = written >= 0 && static_cast<size_t>(written) == m_held.size();
    // Emptied whatever became of the write, keeping its memory for the next message.
    m_held.clear();
    return whole;
}

bool TlsConnection::pending() const
{
    // Counts decrypted bytes waiting inside OpenSSL, which a poll of the socket cannot see.
    return m_ssl && SSL_pending(m_ssl) > 0;
}

OFCondition TlsConnection::handshake(bool client)
{
    const std::string peer = client ? "peer" : "caller";
    TlsHandshake& record = *m_handshake;
    record.attempted = true;
    record.ownCertificate = SSL_get_certificate(m_ssl) != nullptr;
    // Stores the words in the record as well as in the condition, so that callers holding just the
    // record can show them.
    const auto fail = [&](const std::string& words) {
        record.failure = words;
        return makeOFCondition(OFM_dcmtls, 100, OF_error, words.c_str());
    };

    const int socket = static_cast<int>(getSocket());
    // The socket is made non-blocking for the handshake, so that OpenSSL returns when it has to
    // wait and waitForSocket can watch the deadline and the stop request. The old flags are put
    // back after the loop, on success and on failure.
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    // One deadline for the whole handshake: a peer that sends a little at a time does not get the
    // full limit again with each piece.
    const auto deadline = std::chrono::steady_clock::now() + networkTimeout();
    OFCondition result = EC_Normal;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry could turn a
        // plain wait into a failure.
        ERR_clear_error();
        const int done = client ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
        if (done == 1) {
            break;
        }
        const int error = SSL_get_error(m_ssl, done);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const WaitEnd waited =
                waitForSocket(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, m_stop);
            // This value stands for a ready socket in both directions here, also when the wait was
            // for POLLOUT. The handshake call is then repeated and resumes where it stopped.
            if (waited == WaitEnd::Readable) {
                continue;
            }
            result = fail(waited == WaitEnd::Stopped
                              ? std::string("Stopped during the TLS handshake")
                              : fmt::format("the TLS handshake with the {} did not end within the network "
                                            "limit of {} s",
                                            peer, networkTimeout().count()));
            break;
        }
        const std::string reason = openSslErrors();
        std::string words;
        // The order of these cases matters: the noted fault of the chain comes first, because
        // OpenSSL's own reason would be a general one that names neither the certificate nor the
        // host.
        if (record.verifyError != 0) {
            words = verifyFailure(record, peer, record.dialledHost);
        } else if (client && record.certificateRequested) {
            words = withReason("the peer requires a client certificate, and none is set", reason);
        } else if (client && nothingReceived(m_ssl)) {
            words = withReason("the peer did not answer in TLS: it may not use TLS on that port", reason);
        } else if (!client && SSL_get_state(m_ssl) == TLS_ST_BEFORE) {
            words = withReason("the caller did not speak TLS: it may not use TLS", reason);
        } else if (!client && reason.find("peer did not return a certificate") != std::string::npos) {
            words = "the caller presented no certificate, and one is required";
        } else if (reason.empty()) {
            words = fmt::format("the {} closed the connection during the TLS handshake", peer);
        } else {
            words = fmt::format("the TLS handshake with the {} failed: {}", peer, reason);
        }
        result = fail(words);
        break;
    }
    ::fcntl(socket, F_SETFL, flags);
    if (result.bad()) {
        return result;
    }

    record.succeeded = true;
    record.version = SSL_get_version(m_ssl);
    record.info.push_back(
        fmt::format("TLS: {}, cipher suite {}", record.version, SSL_get_cipher_name(m_ssl)));
    // This call hands over a reference of its own, which is why the certificate is freed below.
    X509* certificate = SSL_get1_peer_certificate(m_ssl);
    if (certificate) {
        record.info.push_back(fmt::format("The {}'s certificate: subject {}, issuer {}, expires {}", peer,
                                          nameText(X509_get_subject_name(certificate)),
                                          nameText(X509_get_issuer_name(certificate)),
                                          timeText(X509_get0_notAfter(certificate))));
        // 30 days make 2,592,000 seconds. X509_cmp_time returns 0 for a time it cannot read, so
        // that case gives no warning.
        std::time_t soon = std::time(nullptr) + expiryWarningDays * 24 * 3600;
        if (X509_cmp_time(X509_get0_notAfter(certificate), &soon) < 0) {
            record.warnings.push_back(fmt::format("The {}'s certificate expires within {} days, on {}", peer,
                                                  expiryWarningDays,
                                                  timeText(X509_get0_notAfter(certificate))));
        }
        X509_free(certificate);
    } else {
        record.info.push_back(fmt::format("The {} presented no certificate", peer));
    }
    return EC_Normal;
}

// The last argument of the base constructor turns off DCMTK's own initialisation of OpenSSL, so
// prepareTls() must have run before.
TlsLayer::TlsLayer(T_ASC_NetworkRole role, const TlsSettings& settings, std::string dialledHost)
    : DcmTLSTransportLayer(role, nullptr, OFFalse), m_settings(settings), m_host(std::move(dialledHost)),
      m_client(role == NET_REQUESTOR)
{
}

namespace {

// The client's layer that prepareClient() loaded, until an association takes it. Owned here, but never torn
// down with the statics at the end of the process: OpenSSL may have been cleaned up before them.
std::mutex preparedMutex;
TlsLayer* preparedClient = nullptr;

} // namespace

std::unique_ptr<TlsLayer> TlsLayer::forClient(const TlsSettings& settings, const std::string& dialledHost)
{
    {
        const std::lock_guard<std::mutex> lock(preparedMutex);
        // The settings must be equal, but the host is not compared. The layer is used as it was
        // loaded, so files changed on disk since then are not read again. Taking it out of
        // preparedClient gives it to one association; the next one loads its own unless another
        // was prepared.
        if (preparedClient && preparedClient->m_settings == settings) {
            // The host only comes into play with the connection's session, which this layer has not made yet.
            std::unique_ptr<TlsLayer> layer(std::exchange(preparedClient, nullptr));
            layer->m_host = dialledHost;
            return layer;
        }
    }
    // The lock has been released here, because loading may wait for a passphrase and should not
    // hold up other threads.
    prepareTls();
    std::unique_ptr<TlsLayer> layer(new TlsLayer(NET_REQUESTOR, settings, dialledHost));
    layer->load();
    return layer;
}

void TlsLayer::prepareClient(const TlsSettings& settings)
{
    // If the prepared layer already has these settings, forClient hands that one over and it is
    // put back below without loading anything again.
    std::unique_ptr<TlsLayer> layer = forClient(settings, {});
    const std::lock_guard<std::mutex> lock(preparedMutex);
    // A layer prepared for other settings is destroyed here; deleting null does nothing.
    delete std::exchange(preparedClient, layer.release());
}

std::unique_ptr<TlsLayer> TlsLayer::forListener(const TlsSettings& settings)
{
    prepareTls();
    std::unique_ptr<TlsLayer> layer(new TlsLayer(NET_ACCEPTOR, settings, {}));
    layer->load();
    return layer;
}

void TlsLayer::load()
{
    SSL_CTX* context = getNativeHandle();
    if (!context) {
        throw Exception(withReason("Cannot set up TLS", openSslErrors()));
    }
    // The profile selects the protocol versions and cipher suites; activateCipherSuites is the
    // step that puts the selected suites into the context.
    if (setTLSProfile(toolkitProfile(m_settings.profile)).bad() || activateCipherSuites().bad()) {
        throw Exception(
            withReason(fmt::format("Cannot set up the TLS profile {}", profileName(m_settings.profile)),
                       openSslErrors()));
    }

    // True when exactly one of the two is set. A client may go without both, a listener may not.
    if (m_settings.certificate.empty() != m_settings.privateKey.empty()) {
        throw Exception(m_settings.certificate.empty() ? "A private key is set without its certificate"
                                                       : "A certificate is set without its private key");
    }
    if (!m_client && m_settings.certificate.empty()) {
        throw Exception("Listening with TLS needs a certificate and its private key");
    }
    if (!m_settings.certificate.empty()) {
        // Checked before OpenSSL opens the files, so the message can give the system's reason,
        // such as a missing file or permission, rather than say that the file holds no
        // certificate.
        if (const auto problem = unreadable(m_settings.certificate, false)) {
            throw Exception(
                fmt::format("Cannot read the certificate file {}: {}", m_settings.certificate, *problem));
        }
        if (const auto problem = unreadable(m_settings.privateKey, false)) {
            throw Exception(
                fmt::format("Cannot read the private key file {}: {}", m_settings.privateKey, *problem));
        }
        ERR_clear_error();
        // The file may hold a chain: the own certificate first, then the intermediate CAs that are
        // sent along with it.
        if (SSL_CTX_use_certificate_chain_file(context, m_settings.certificate.c_str()) != 1) {
            throw Exception(
                withReason(fmt::format("The file {} holds no PEM certificate", m_settings.certificate),
                           openSslErrors()));
        }
        EVP_PKEY* key = loadPrivateKey(m_settings.privateKey);
        const int used = SSL_CTX_use_PrivateKey(context, key);
        // The context keeps a reference of its own, so this one is released whether or not the key
        // was accepted.
        EVP_PKEY_free(key);
        if (used != 1 || SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            throw Exception(fmt::format("The private key {} does not match the certificate {}",
                                        m_settings.privateKey, m_settings.certificate));
        }
    }

    // An entry may be a file or a folder; a folder stands for all the files that
    // certificateFilesIn returns, and one that cannot be loaded fails the whole setup.
    for (const std::string& trusted : m_settings.trusted) {
        if (const auto problem = unreadable(trusted, true)) {
            throw Exception(fmt::format("Cannot read the trusted certificates {}: {}", trusted, *problem));
        }
        struct stat status
        {
        };
        const bool folder = ::stat(trusted.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        for (const std::string& file :
             folder ? certificateFilesIn(trusted) : std::vector<std::string>{trusted}) {
            ERR_clear_error();
            if (addTrustedCertificateFile(file.c_str(), DCF_Filetype_PEM).bad()) {
                throw Exception(withReason(fmt::format("The file {} holds no trusted PEM certificate", file),
                                           openSslErrors()));
            }
        }
    }

    for (const std::string& list : m_settings.revocationLists) {
        if (const auto problem = unreadable(list, false)) {
            throw Exception(fmt::format("Cannot read the revocation list {}: {}", list, *problem));
        }
        ERR_clear_error();
        if (addCertificateRevocationList(list.c_str(), DCF_Filetype_PEM).bad()) {
            throw Exception(
                withReason(fmt::format("The file {} holds no PEM revocation list", list), openSslErrors()));
        }
    }
    // With this mode each certificate in the chain needs a list from its issuer. A CA without one
    // fails the check, which verifyFailure words as a missing revocation list.
    if (!m_settings.revocationLists.empty()) {
        setCRLverification(TCR_checkAllCRL);
    }
    if (m_client) {
        SSL_CTX_set_client_cert_cb(context, clientCertificateCallback);
    }
}

SSL* TlsLayer::newSession(DcmNativeSocketType socket, TlsHandshake* handshake)
{
    SSL* ssl = SSL_new(getNativeHandle());
    if (!ssl) {
        return nullptr;
    }
    SSL_set_fd(ssl, static_cast<int>(socket));
    // Must be set before the handshake starts, since the verification and client certificate
    // callbacks find the record through it.
    SSL_set_ex_data(ssl, handshakeIndex(), handshake);
    handshake->dialledHost = m_host;
    // A listener with verification required refuses a caller that presents no certificate; with it optional
    // a caller may present none, and one presented must verify.
    int mode = SSL_VERIFY_NONE;
    if (m_settings.verification != TlsVerification::None) {
        mode = SSL_VERIFY_PEER;
        // For a client, optional and required give the same mode: a TLS server's certificate must
        // verify in both.
        if (!m_client && m_settings.verification == TlsVerification::Required) {
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        }
    }
    SSL_set_verify(ssl, mode, verifyCallback);
    if (m_client) {
        // The server name extension carries host names and not literal addresses, so it is left
        // out for an address.
        if (!isIpAddress(m_host)) {
            SSL_set_tlsext_host_name(ssl, m_host.c_str());
        }
        if (m_settings.verification != TlsVerification::None && m_settings.hostCheck) {
            // A wildcard must fill a whole label: "*.example.org" can match, "arch*.example.org"
            // cannot.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // An address is compared with the certificate's IP entries and a name with its host
            // names. A mismatch reaches verifyCallback as a fault of its own kind.
            if (isIpAddress(m_host)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), m_host.c_str());
            } else {
                SSL_set1_host(ssl, m_host.c_str());
            }
        }
    }
    return ssl;
}

DcmTransportConnection* TlsLayer::createConnection(DcmNativeSocketType socket, OFBool useSecureLayer)
{
    if (!useSecureLayer) {
        return new DcmTCPConnection(socket);
    }
    // The record is a member of the layer, so connections made from the same layer write to the
    // same record.
    SSL* ssl = newSession(socket, &m_handshake);
    return ssl ? new TlsConnection(socket, ssl, &m_handshake) : nullptr;
}

// Lets a caller that polls the socket itself learn of data it would miss there. A plain TCP
// connection has no such buffer and gives false.
bool decryptedDataWaiting(const DcmTransportConnection& connection)
{
    const auto* tls = dynamic_cast<const TlsConnection*>(&connection);
    return tls && tls->pending();
}

void flushHeldWrites(DcmTransportConnection& connection)
{
    // Plain TCP connections hold nothing back, so for them this does nothing.
    if (auto* tls = dynamic_cast<TlsConnection*>(&connection)) {
        tls->flush();
    }
}

// Null when there is no association or when its connection is not a TLS one; dynamic_cast passes a
// null pointer through. The connection stays with the association, so the caller must not delete
// it.
TlsConnection* tlsConnectionOf(T_ASC_Association* association)
{
    DcmTransportConnection* connection =
        association ? DUL_getTransportConnection(association->DULassociation) : nullptr;
    return dynamic_cast<TlsConnection*>(connection);
}

} // namespace Quillon::Dicom
