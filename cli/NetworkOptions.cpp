/*
 * Turns the network and TLS options of a command line into checked values and puts them in force.
 * The addTo() functions register the options, from() reads them once the parser has parsed, and
 * apply() hands the result to the DICOM layer, so they are called in that order. Wrong input ends
 * in a UsageError at the first check that fails. The passphrase of a key is not an option: apply()
 * registers a callback that finds it when the key is loaded.
 */
#include "cli/NetworkOptions.h"

#include "cli/Subcommand.h"
#include "dicom/Aet.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStringList>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace Quillon::Cli {

namespace {

const QString defaultOwnAet = QStringLiteral("ORVANE");
// A day: longer than any wait for a peer that still makes sense.
constexpr long long maxTimeoutSeconds = 86400;

QString violationWords(Dicom::AetViolation violation)
{
    // With no default label, the compiler can warn when an enumerator has no case here.
    switch (violation) {
    case Dicom::AetViolation::Empty:
        return QStringLiteral("it is empty");
    case Dicom::AetViolation::TooLong:
        return QStringLiteral("it is longer than 16 characters");
    case Dicom::AetViolation::InvalidCharacter:
        return QStringLiteral("it holds a character outside the default repertoire, a backslash or a control "
                              "character");
    case Dicom::AetViolation::OnlySpaces:
        return QStringLiteral("it consists of spaces only");
    }
    return QString();
}

// Read by commandLinePassphrase and named in the help of --tls-key, so that both stay the same.
const char* const passphraseVariable = "ORVANE_TLS_PASSPHRASE";

// The terminal's settings while a prompt has turned its echo off, for the signal handler to put back.
termios echoingTerminal{};

// SIGINT or SIGTERM at the prompt: the terminal echoes again, then the signal ends the process as it would
// have without the prompt.
extern "C" void restoreTerminalAndEnd(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &echoingTerminal);
    // The newline that ends the prompt's line goes out through write(), because stdio functions
    // may not be called in a signal handler.
    const char newline = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &newline, 1);
    // The default action has to be back before the raise, or the signal would come to this handler
    // again. The signal is blocked while its handler runs, so the raised one ends the process once
    // the handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Echo off on the terminal of standard input while it lives; a SIGINT or SIGTERM meanwhile turns it on again
// before the process ends.
class EchoOff
{
public:
    // One call both saves the settings and tells whether there is a terminal: it fails when
    // standard input is none, and the object then changes nothing.
    EchoOff() : m_terminal(::tcgetattr(STDIN_FILENO, &echoingTerminal) == 0)
    {
        if (!m_terminal) {
            return;
        }
        // The handlers go in after the settings are saved and before echo goes off, so a signal at
        // any point in between finds valid settings to put back.
        struct sigaction action = {};
        action.sa_handler = restoreTerminalAndEnd;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_previousInterrupt);
        sigaction(SIGTERM, &action, &m_previousTerminate);
        termios silent = echoingTerminal;
        // Only the echo flag is cleared. Line editing and the signal keys stay as they were, so
        // Ctrl-C at the prompt still raises SIGINT.
        silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }

    ~EchoOff()
    {
        if (!m_terminal) {
            return;
        }
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &echoingTerminal);
        // The earlier handlers return only after the echo does; the other way round, a signal in
        // between could end the process with the terminal still silent.
        sigaction(SIGINT, &m_previousInterrupt, nullptr);
        sigaction(SIGTERM, &m_previousTerminate, nullptr);
    }

    // The saved settings are one global, and a copy's destructor would restore terminal and
    // handlers a second time. For the same reason two of these must not live at once: the second
    // would save the silent settings as the echoing ones.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    // When false, neither the settings were saved nor the handlers replaced, so the destructor
    // must leave both alone.
    bool m_terminal;
    struct sigaction m_previousInterrupt = {};
    struct sigaction m_previousTerminate = {};
};

// The passphrase of an encrypted key on the command line: the environment's, or one typed on the terminal
// without echo when standard input is one.
std::optional<std::string> commandLinePassphrase(const std::string& keyFile)
{
    // The environment comes first, so a run with the variable set never stops at a prompt.
    if (const char* given = std::getenv(passphraseVariable)) {
        return std::string(given);
    }
    // Without a terminal nobody can be asked, and a line read from a pipe or file would be taken
    // from other input; no value means that there is no passphrase to offer.
    if (!::isatty(STDIN_FILENO)) {
        return std::nullopt;
    }
    std::string line;
    bool read = false;
    {
        // Echo is off before the prompt shows.
        const EchoOff echoOff;
        // The prompt goes to standard error, which keeps it out of redirected output.
        std::fprintf(stderr, "Passphrase for %s: ", keyFile.c_str());
        std::fflush(stderr);
        read = static_cast<bool>(std::getline(std::cin, line));
    }
    // The Enter that ended the passphrase was not echoed, so the line is ended here.
    std::fputc('\n', stderr);
    // End of input or a read error gives no passphrase, while a bare Enter counts as an empty one.
    if (!read) {
        return std::nullopt;
    }
    return line;
}

// from() refuses the options of these two lists when --tls is missing. A TLS option added to
// addTo() needs its name here too, or it would be passed over silently without --tls.
const QStringList tlsValueOptions{QStringLiteral("tls-cert"), QStringLiteral("tls-key"),
                                  QStringLiteral("tls-ca"), QStringLiteral("tls-crl"),
                                  QStringLiteral("tls-profile")};
const QStringList tlsSwitches{QStringLiteral("tls-no-verify"), QStringLiteral("tls-no-host-check")};

std::vector<std::string> stdStrings(const QStringList& values)
{
    std::vector<std::string> strings;
    for (const QString& value : values) {
        strings.push_back(value.toStdString());
    }
    return strings;
}

} // namespace

void TlsOptions::addTo(QCommandLineParser& parser, bool listener)
{
    parser.addOption(QCommandLineOption(QStringLiteral("tls"), QStringLiteral("Use DICOM over TLS.")));
    parser.addOption(QCommandLineOption(QStringLiteral("tls-cert"),
                                        QStringLiteral("Own certificate, a PEM file (with --tls-key)."),
                                        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(QStringLiteral("tls-key"),
                                        QStringLiteral("Own private key, a PEM file; the passphrase of an "
                                                       "encrypted key comes from %1 or is asked for.")
                                            .arg(QLatin1String(passphraseVariable)),
                                        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("tls-ca"),
        QStringLiteral(
            "Trusted certificates: a PEM file, or a folder whose files are each loaded (repeatable)."),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("tls-crl"), QStringLiteral("Certificate revocation list, a PEM file (repeatable)."),
        QStringLiteral("FILE")));
    // The default makes value() return "bcp195-nd" when the option is not given, while isSet()
    // stays false, so the default does not trip the check for options without --tls.
    parser.addOption(QCommandLineOption(QStringLiteral("tls-profile"),
                                        QStringLiteral("TLS profile: BCP 195 non-downgrading (default), BCP "
                                                       "195 or BCP 195 extended."),
                                        QStringLiteral("bcp195-nd|bcp195|bcp195-ex"),
                                        QStringLiteral("bcp195-nd")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("tls-no-verify"),
                           QStringLiteral("Do not check the peer's certificate (a Warning says so).")));
    if (listener) {
        // A listener now demands a certificate of every caller unless --tls-no-verify: the switch that did so
        // is taken from old scripts and does nothing.
        parser.addOption(QCommandLineOption(
            QStringLiteral("tls-require-client-cert"),
            QStringLiteral("Accepted and ignored (kept for old scripts): a caller must present a certificate "
                           "signed by a trusted CA unless --tls-no-verify.")));
    } else {
        parser.addOption(QCommandLineOption(
            QStringLiteral("tls-no-host-check"),
            QStringLiteral("Do not check that the peer's certificate names the host dialled.")));
    }
}

TlsOptions TlsOptions::from(const QCommandLineParser& parser, bool listener)
{
    TlsOptions options;
    options.use = parser.isSet(QStringLiteral("tls"));
    QStringList given = tlsValueOptions + tlsSwitches;
    if (listener) {
        // addTo() does not register this switch for a listener, so the parser must not be asked
        // about it.
        given.removeAll(QStringLiteral("tls-no-host-check"));
    }
    if (!options.use) {
        for (const QString& name : given) {
            if (parser.isSet(name)) {
                throw UsageError(QStringLiteral("--%1 is given without --tls").arg(name).toStdString());
            }
        }
        return options;
    }
    Dicom::TlsSettings& settings = options.settings;
    // For an option given more than once, value() returns the last one; values() below keeps them
    // all in the order given. An option not given leaves its setting empty.
    settings.certificate = parser.value(QStringLiteral("tls-cert")).toStdString();
    settings.privateKey = parser.value(QStringLiteral("tls-key")).toStdString();
    settings.trusted = stdStrings(parser.values(QStringLiteral("tls-ca")));
    settings.revocationLists = stdStrings(parser.values(QStringLiteral("tls-crl")));
    const QString profile = parser.value(QStringLiteral("tls-profile"));
    const std::optional<Dicom::TlsProfile> known = Dicom::profileNamed(profile.toStdString());
    if (!known) {
        throw UsageError(QStringLiteral("invalid TLS profile '%1': bcp195-nd, bcp195 or bcp195-ex")
                             .arg(profile)
                             .toStdString());
    }
    settings.profile = *known;
    settings.verification = parser.isSet(QStringLiteral("tls-no-verify")) ? Dicom::TlsVerification::None
                                                                          : Dicom::TlsVerification::Required;
    // For a listener the left side decides, and the unregistered switch is not looked up.
    settings.hostCheck = listener || !parser.isSet(QStringLiteral("tls-no-host-check"));
    return options;
}

void TlsOptions::apply(bool listener) const
{
    if (!use) {
        return;
    }
    // The source is set before the layer is built below, since loading an encrypted key may ask
    // for its passphrase.
    Dicom::setPassphraseSource(commandLinePassphrase);
    Dicom::setTlsSettings(settings);
    // The results are not kept: the calls are made so that faulty files show up now, as a usage
    // error, rather than at the first connection.
    try {
        if (listener) {
            Dicom::TlsLayer::forListener(settings);
        } else {
            Dicom::TlsLayer::prepareClient(settings);
        }
    } catch (const Dicom::Exception& e) {
        throw UsageError(e.what());
    }
}

QString checkedAet(const QString& aet, const QString& what)
{
    const std::vector<Dicom::AetViolation> violations = Dicom::checkAet(aet.toStdString());
    if (violations.empty()) {
        return aet;
    }
    // All violations are gathered, so one message names everything that is wrong with the title.
    QStringList reasons;
    for (Dicom::AetViolation violation : violations) {
        reasons << violationWords(violation);
    }
    throw UsageError(QStringLiteral("invalid %1 '%2': %3")
                         .arg(what, aet, reasons.join(QStringLiteral(", ")))
                         .toStdString());
}

Dicom::RemoteNode parseRemote(const QString& text)
{
    // The last '@' and the last ':' split the text. In "STORE@host:104" they are at 5 and 10,
    // which gives "STORE", then mid(6, 4) "host", then "104". An '@' further left stays in the
    // title.
    const int at = text.lastIndexOf(QLatin1Char('@'));
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    // A missing colon is -1 and so also less than at. "A:B@host" is refused as well: its only
    // colon, at 1, comes before the '@' at 3.
    if (at < 0 || colon < at) {
        throw UsageError(QStringLiteral("the remote '%1' is not AET@HOST:PORT").arg(text).toStdString());
    }
    const QString aet = text.left(at);
    const QString host = text.mid(at + 1, colon - at - 1);
    const QString portText = text.mid(colon + 1);
    Dicom::RemoteNode remote;
    remote.aet = checkedAet(aet, QStringLiteral("remote AE title")).toStdString();
    // Dots and hyphens are allowed only between letters or digits; a single character passes
    // because the group is optional. An IPv6 address fails on its colons: "A@::1:104" gives the
    // host "::1".
    static const QRegularExpression hostPattern(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    if (host.isEmpty()) {
        throw UsageError(QStringLiteral("the remote '%1' names no host").arg(text).toStdString());
    }
    if (!hostPattern.match(host).hasMatch()) {
        throw UsageError(
            QStringLiteral("invalid host '%1': a host is a name or an IPv4 address").arg(host).toStdString());
    }
    remote.host = host.toStdString();
    // Digits only, because toLongLong() would also accept a sign or surrounding spaces. Six digits
    // at most keep the number small enough for the toInt() below; the port range itself is left to
    // isValidPort().
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(portText).hasMatch() || !Dicom::isValidPort(portText.toLongLong())) {
        throw UsageError(QStringLiteral("invalid port '%1': a port is a number from 1 to 65535")
                             .arg(portText)
                             .toStdString());
    }
    remote.port = portText.toInt();
    return remote;
}

QStringList allowedCallersOf(const QCommandLineParser& parser)
{
    QStringList callers;
    for (const QString& caller : parser.values(QStringLiteral("allow"))) {
        // Without an '@' the whole text is the title. "STORE@" has it at 5 with nothing after it,
        // and is refused rather than taken as a caller from any host.
        const int at = caller.indexOf(QLatin1Char('@'));
        checkedAet(at < 0 ? caller : caller.left(at), QStringLiteral("allowed caller"));
        if (at >= 0 && caller.mid(at + 1).isEmpty()) {
            throw UsageError(
                QStringLiteral("the allowed caller '%1' names no host").arg(caller).toStdString());
        }
        // The text is passed on as given, with its host, not just the checked title.
        callers << caller;
    }
    return callers;
}

Verbosity verbosityOf(const QCommandLineParser& parser)
{
    // -d is looked at first, so it wins when both are given.
    if (parser.isSet(QStringLiteral("d"))) {
        return Verbosity::Debug;
    }
    return parser.isSet(QStringLiteral("v")) ? Verbosity::Verbose : Verbosity::Quiet;
}

void NetworkOptions::addTo(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(QStringLiteral("aet"),
                                        QStringLiteral("Own AE title (default %1).").arg(defaultOwnAet),
                                        QStringLiteral("OWN"), defaultOwnAet));
    addTimeoutOption(parser, QStringLiteral("Network limit in seconds on every wait for the peer, connecting "
                                            "included (default %1)."));
    parser.addOption(QCommandLineOption(QStringLiteral("v"), QStringLiteral("Show Info lines.")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("d"), QStringLiteral("Show Debug lines: the whole protocol log.")));
    // These are the client's options, also for a subcommand that listens as well; apply() uses the
    // one set for both roles.
    TlsOptions::addTo(parser, false);
}

NetworkOptions NetworkOptions::from(const QCommandLineParser& parser, int remoteIndex)
{
    NetworkOptions options;
    options.ownAet = checkedAet(parser.value(QStringLiteral("aet")), QStringLiteral("own AE title"));
    options.timeout = timeoutFrom(parser);
    const QStringList positional = parser.positionalArguments();
    // The index counts from 0, so index 1 needs at least two positional arguments.
    if (positional.size() <= remoteIndex) {
        throw UsageError("the remote AET@HOST:PORT is missing");
    }
    options.remote = parseRemote(positional[remoteIndex]);
    options.verbosity = verbosityOf(parser);
    options.tls = TlsOptions::from(parser, false);
    // The remote carries the choice itself, so code that is handed only the remote still knows
    // whether to use TLS.
    options.remote.useTls = options.tls.use;
    return options;
}

void NetworkOptions::apply(bool listens) const
{
    Dicom::setNetworkTimeout(timeout);
    // The client side is prepared in either case, since the subcommand calls a remote; one that
    // listens has the listener's side loaded from the same settings too.
    tls.apply(false);
    if (listens) {
        tls.apply(true);
    }
}

void addTimeoutOption(QCommandLineParser& parser, const QString& description)
{
    // The same number fills the "%1" of the description and serves as the option's value when none
    // is given, so timeoutFrom() reads a default just like a typed value.
    parser.addOption(
        QCommandLineOption(QStringLiteral("timeout"), description.arg(Dicom::defaultNetworkTimeout.count()),
                           QStringLiteral("SECONDS"), QString::number(Dicom::defaultNetworkTimeout.count())));
}

std::chrono::seconds timeoutFrom(const QCommandLineParser& parser)
{
    const QString timeoutText = parser.value(QStringLiteral("timeout"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    const long long timeout = timeoutText.toLongLong();
    // A failed conversion gives 0, which is refused here anyway. Nine digits at most cannot
    // overflow; "0" passes the pattern but not the lower limit, and 86400 is the highest value
    // taken.
    if (!digits.match(timeoutText).hasMatch() || timeout < 1 || timeout > maxTimeoutSeconds) {
        throw UsageError(QStringLiteral("invalid timeout '%1': a number of seconds from 1 to %2")
                             .arg(timeoutText)
                             .arg(maxTimeoutSeconds)
                             .toStdString());
    }
    return std::chrono::seconds(timeout);
}

} // namespace Quillon::Cli
