#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Quillon::Dicom {

// Which cipher suites and protocol versions a TLS connection may use.
enum class TlsProfile
{
    Bcp195NonDowngrading, // TLS 1.2 and later, the strong suites only
    Bcp195,               // TLS 1.2 and later, the suites of BCP 195
    Bcp195Extended,       // TLS 1.2 and later, the extended set of BCP 195
};

// How the peer's certificate is checked.
enum class TlsVerification
{
    Required, // the peer must present a certificate that a trusted CA has signed; a listener refuses a caller
              // that presents none
    Optional, // a certificate that the peer presents must verify; a caller of a listener may present none
    None,     // nothing is checked: the peer's identity is unknown (every job using it says so)
};

// The TLS settings that every network tool shares: what we present, whom we trust and how strictly. Whether a
// tool uses TLS at all is its own choice (RemoteNode::useTls, StorageScpSettings::useTls). A passphrase of
// the key is never part of these settings (see setPassphraseSource in dicom/Tls.h).
struct TlsSettings
{
    // Own certificate and private key, PEM files; both empty for a client that presents none.
    std::string certificate;
    std::string privateKey;
    // Trusted CA certificates: PEM files, or folders of which each PEM file is loaded.
    std::vector<std::string> trusted;
    // Certificate revocation lists, PEM files; when there are any, the peer's certificate is checked against
    // them.
    std::vector<std::string> revocationLists;
    TlsProfile profile = TlsProfile::Bcp195NonDowngrading;
    TlsVerification verification = TlsVerification::Required;
    // A client checks that the peer's certificate names the host it dialled.
    bool hostCheck = true;

    bool operator==(const TlsSettings& other) const
    {
        return certificate == other.certificate && privateKey == other.privateKey &&
               trusted == other.trusted && revocationLists == other.revocationLists &&
               profile == other.profile && verification == other.verification && hostCheck == other.hostCheck;
    }
    bool operator!=(const TlsSettings& other) const { return !(*this == other); }
};

// The profile's short name as the command line and the settings file write it: "bcp195-nd", "bcp195",
// "bcp195-ex".
std::string profileName(TlsProfile profile);
// The profile of a short name, or nothing for an unknown name.
std::optional<TlsProfile> profileNamed(const std::string& name);

// "required", "optional", "none", and back.
std::string verificationName(TlsVerification verification);
std::optional<TlsVerification> verificationNamed(const std::string& name);

} // namespace Quillon::Dicom
