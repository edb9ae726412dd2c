#include "cli/NetworkOptions.h"

#include "cli/Subcommand.h"
#include "dicom/Aet.h"
#include "dicom/Network.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStringList>

namespace Quillon::Cli {

namespace {

const QString defaultOwnAet = QStringLiteral("ORVANE");
// A day: longer than any wait for a peer that still makes sense.
constexpr long long maxTimeoutSeconds = 86400;

QString violationWords(Dicom::AetViolation violation)
{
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

} // namespace

QString checkedAet(const QString& aet, const QString& what)
{
    const std::vector<Dicom::AetViolation> violations = Dicom::checkAet(aet.toStdString());
    if (violations.empty()) {
        return aet;
    }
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
    const int at = text.lastIndexOf(QLatin1Char('@'));
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (at < 0 || colon < at) {
        throw UsageError(QStringLiteral("the remote '%1' is not AET@HOST:PORT").arg(text).toStdString());
    }
    const QString aet = text.left(at);
    const QString host = text.mid(at + 1, colon - at - 1);
    const QString portText = text.mid(colon + 1);
    Dicom::RemoteNode remote;
    remote.aet = checkedAet(aet, QStringLiteral("remote AE title")).toStdString();
    static const QRegularExpression hostPattern(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    if (host.isEmpty()) {
        throw UsageError(QStringLiteral("the remote '%1' names no host").arg(text).toStdString());
    }
    if (!hostPattern.match(host).hasMatch()) {
        throw UsageError(
            QStringLiteral("invalid host '%1': a host is a name or an IPv4 address").arg(host).toStdString());
    }
    remote.host = host.toStdString();
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(portText).hasMatch() || !Dicom::isValidPort(portText.toLongLong())) {
        throw UsageError(QStringLiteral("invalid port '%1': a port is a number from 1 to 65535")
                             .arg(portText)
                             .toStdString());
    }
    remote.port = portText.toInt();
    return remote;
}

Verbosity verbosityOf(const QCommandLineParser& parser)
{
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
    parser.addOption(QCommandLineOption(
        QStringLiteral("timeout"),
        QStringLiteral("Network limit in seconds on every wait for the peer, connecting included "
                       "(default %1).")
            .arg(Dicom::defaultNetworkTimeout.count()),
        QStringLiteral("SECONDS"), QString::number(Dicom::defaultNetworkTimeout.count())));
    parser.addOption(QCommandLineOption(QStringLiteral("v"), QStringLiteral("Show Info lines.")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("d"), QStringLiteral("Show Debug lines: the whole protocol log.")));
}

NetworkOptions NetworkOptions::from(const QCommandLineParser& parser, int remoteIndex)
{
    NetworkOptions options;
    options.ownAet = checkedAet(parser.value(QStringLiteral("aet")), QStringLiteral("own AE title"));
    const QString timeoutText = parser.value(QStringLiteral("timeout"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    const long long timeout = timeoutText.toLongLong();
    if (!digits.match(timeoutText).hasMatch() || timeout < 1 || timeout > maxTimeoutSeconds) {
        throw UsageError(QStringLiteral("invalid timeout '%1': a number of seconds from 1 to %2")
                             .arg(timeoutText)
                             .arg(maxTimeoutSeconds)
                             .toStdString());
    }
    options.timeout = std::chrono::seconds(timeout);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() <= remoteIndex) {
        throw UsageError("the remote AET@HOST:PORT is missing");
    }
    options.remote = parseRemote(positional[remoteIndex]);
    options.verbosity = verbosityOf(parser);
    return options;
}

void NetworkOptions::apply() const
{
    Dicom::setNetworkTimeout(timeout);
}

} // namespace Quillon::Cli
