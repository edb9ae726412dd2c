#pragma once

#include "cli/ConsoleLog.h"
#include "dicom/RemoteNode.h"
#include "dicom/TlsSettings.h"

#include <QString>
#include <QStringList>

#include <chrono>

class QCommandLineParser;

namespace Quillon::Cli {

// The TLS options of every network subcommand: --tls, --tls-cert, --tls-key, --tls-ca (repeatable, a file or
// a folder), --tls-crl (repeatable), --tls-profile, --tls-no-verify, --tls-no-host-check (a client's). A
// listener demands a certificate of every caller unless --tls-no-verify; it takes --tls-require-client-cert
// of old scripts and ignores it.
struct TlsOptions
{
    bool use = false;
    Dicom::TlsSettings settings;

    static void addTo(QCommandLineParser& parser, bool listener);
    // Throws UsageError for an unknown profile or a TLS option given without --tls.
    static TlsOptions from(const QCommandLineParser& parser, bool listener);

    // With --tls: makes the settings those in force, the passphrase of an encrypted key taken from
    // ORVANE_TLS_PASSPHRASE or asked for on the terminal, and loads them once as a connection will: a
    // missing or unreadable certificate or key, a wrong passphrase or a key that does not match its
    // certificate throw UsageError before anything is sent.
    void apply(bool listener) const;
};

// What every network subcommand takes: --aet OWN, --timeout SECONDS, -v, -d and the remote as one
// AET@HOST:PORT argument.
struct NetworkOptions
{
    QString ownAet;
    Dicom::RemoteNode remote;
    std::chrono::seconds timeout{0};
    Verbosity verbosity = Verbosity::Quiet;
    TlsOptions tls;

    // Adds the options to a subcommand's parser; the remote is the subcommand's first positional argument.
    static void addTo(QCommandLineParser& parser);
    // Reads and checks the options and the remote (the positional argument at remoteIndex). Throws
    // UsageError naming what is wrong.
    static NetworkOptions from(const QCommandLineParser& parser, int remoteIndex = 0);

    // Makes the timeout the network limit of every association from now on, and the TLS settings those in
    // force (see TlsOptions::apply); listens: the subcommand also accepts associations, with the same TLS
    // settings.
    void apply(bool listens = false) const;
};

// "AET@HOST:PORT", all three required, checked as the window checks them: the AE title by checkAet, the port
// by isValidPort; the host is a name or an IPv4 address. Throws UsageError.
Dicom::RemoteNode parseRemote(const QString& text);

// An AE title checked by checkAet; what names it in an error ("own AE title"). Throws UsageError.
QString checkedAet(const QString& aet, const QString& what);

// The --timeout SECONDS option, described with "%1" standing for the default, and its value checked (1 to
// the most seconds a wait can take). timeoutFrom throws UsageError.
void addTimeoutOption(QCommandLineParser& parser, const QString& description);
std::chrono::seconds timeoutFrom(const QCommandLineParser& parser);

// The callers of --allow AET[@HOST] (repeatable) as a receiver takes them: each AE title checked by
// checkAet, a host after '@' not empty. Throws UsageError.
QStringList allowedCallersOf(const QCommandLineParser& parser);

// The verbosity that -v and -d ask for.
Verbosity verbosityOf(const QCommandLineParser& parser);

} // namespace Quillon::Cli
