/*
 * Runs a DICOM receiver from the command line. addOptions declares the options, settingsFrom
 * checks the parsed ones and turns them into ReceiverSettings, and run listens with them until the
 * job ends. The checks come before the receiver is made, and a bad option leaves as a UsageError.
 * The network timeout is not part of the settings: it is set through Dicom::setNetworkTimeout, and
 * run reads it back later. Paths of kept instances go out through writeOut, messages through the
 * ConsoleLog that listens to the Reporter.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/NetworkOptions.h"
#include "cli/Subcommand.h"
#include "dicom/Aet.h"
#include "dicom/Network.h"
#include "tasks/Receiver.h"
#include "tasks/Reporter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

namespace Quillon::Cli {

namespace {

// Used both as the option's default value and in its help text, so the two agree. It stands above
// registration, so it is initialised first.
const QString defaultOwnAet = QStringLiteral("ORVANE");

void addOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(QStringLiteral("aet"),
                                        QStringLiteral("Own AE title (default %1).").arg(defaultOwnAet),
                                        QStringLiteral("AET"), defaultOwnAet));
    // Has no default value, which lets settingsFrom tell a missing port from port 0 and insist on
    // the option.
    parser.addOption(
        QCommandLineOption(QStringLiteral("port"),
                           QStringLiteral("Port to listen on (0: one the system picks, told in the log)."),
                           QStringLiteral("PORT")));
    parser.addOption(QCommandLineOption(QStringLiteral("folder"),
                                        QStringLiteral("Folder to keep the received files in."),
                                        QStringLiteral("DIR")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("layout"),
        QStringLiteral("study: DIR/<study>/<series>/<instance>.dcm (default); flat: DIR/<instance>.dcm."),
        QStringLiteral("study|flat"), QStringLiteral("study")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("allow"), QStringLiteral("Accept associations only from this caller (repeatable)."),
        QStringLiteral("AET[@HOST]")));
    parser.addOption(QCommandLineOption(QStringLiteral("any-called-aet"),
                                        QStringLiteral("Accept associations whatever AE title they call.")));
    parser.addOption(QCommandLineOption(QStringLiteral("max-associations"),
                                        QStringLiteral("Most associations at once (default 8)."),
                                        QStringLiteral("N"), QStringLiteral("8")));
    addTimeoutOption(parser, QStringLiteral("Network limit in seconds: the most a caller may take for its "
                                            "association request, or stay silent within a message; the time "
                                            "transfers in flight get at a stop (default %1)."));
    parser.addOption(QCommandLineOption(QStringLiteral("v"), QStringLiteral("Show Info lines.")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("d"), QStringLiteral("Show Debug lines: the whole protocol log.")));
    TlsOptions::addTo(parser, true);
}

// Returns text as a number from lowest to highest, both included, or throws a UsageError that
// names it by what. toInt gives 0 for text it cannot read, and 0 is a valid port, so the range
// alone would let such text through. For a port, abc fails the pattern, while 70000 passes the
// pattern and fails the range.
int numberIn(const QString& text, int lowest, int highest, const QString& what)
{
    // At most six digits keep the value well within int. The pattern also refuses a sign, which
    // toInt would accept, as in +104.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    const int value = text.toInt();
    if (!digits.match(text).hasMatch() || value < lowest || value > highest) {
        throw UsageError(QStringLiteral("invalid %1 '%2': a number from %3 to %4")
                             .arg(what, text)
                             .arg(lowest)
                             .arg(highest)
                             .toStdString());
    }
    return value;
}

// Throws UsageError at the first option found missing or invalid. Besides returning the settings
// it sets the network timeout and applies the TLS options, so it has to run before the receiver is
// made.
ReceiverSettings settingsFrom(const QCommandLineParser& parser)
{
    if (!parser.positionalArguments().isEmpty()) {
        throw UsageError("receive takes no arguments besides its options");
    }
    ReceiverSettings settings;
    settings.ownAet = checkedAet(parser.value(QStringLiteral("aet")), QStringLiteral("own AE title"));
    if (!parser.isSet(QStringLiteral("port"))) {
        throw UsageError("the --port to listen on is missing");
    }
    settings.port = numberIn(parser.value(QStringLiteral("port")), 0, 65535, QStringLiteral("port"));
    settings.folder = parser.value(QStringLiteral("folder"));
    // An option that was not given has an empty value, so one test covers a missing --folder and
    // an empty one.
    if (settings.folder.isEmpty()) {
        throw UsageError("the --folder to keep the received files in is missing");
    }
    const QString layout = parser.value(QStringLiteral("layout"));
    if (layout == QLatin1String("study")) {
        settings.layout = Dicom::FolderLayout::Study;
    } else if (layout == QLatin1String("flat")) {
        settings.layout = Dicom::FolderLayout::Flat;
    } else {
        throw UsageError(QStringLiteral("invalid layout '%1': study or flat").arg(layout).toStdString());
    }
    settings.allowedCallers = allowedCallersOf(parser);
    settings.anyCalledAet = parser.isSet(QStringLiteral("any-called-aet"));
    settings.maxAssociations = numberIn(parser.value(QStringLiteral("max-associations")), 1, 1000,
                                        QStringLiteral("most associations"));
    // run computes its stop limit from Dicom::networkTimeout(), so this has to be set before run
    // gets there.
    Dicom::setNetworkTimeout(timeoutFrom(parser));
    const TlsOptions tls = TlsOptions::from(parser, true);
    tls.apply(true);
    settings.useTls = tls.use;
    return settings;
}

// The receiver is declared after the reporter it points to, so it is destroyed first. With a
// network timeout of 30 seconds the stop limit given to runJob is 30 * 1000 = 30000 ms plus
// defaultStopLimitMs.
ExitStatus run(const QCommandLineParser& parser)
{
    const ReceiverSettings settings = settingsFrom(parser);
    Reporter reporter;
    ConsoleLog log(verbosityOf(parser));
    log.listen(reporter);
    Receiver receiver(settings, &reporter);
    // One line per instance kept, also for a duplicate: the path of its file, written at once on the thread
    // of its association (one write per line, so lines of several associations do not mix).
    QObject::connect(
        &receiver, &Receiver::instanceReceived, &log,
        [](const ReceivedInstance& instance) { writeOut(instance.path + QLatin1Char('\n')); },
        Qt::DirectConnection);
    // The signal is connected before this call, so an instance that arrives at once is printed
    // too. On failure runJob is never reached, so events still queued for the log are delivered
    // here by hand before it is finished.
    if (!receiver.listen()) {
        QCoreApplication::sendPostedEvents();
        log.finish();
        return Failed;
    }
    // Stop lets transfers in flight end within the network limit; the process waits for that, and a little.
    runJob(receiver, log, {}, static_cast<int>(Dicom::networkTimeout().count()) * 1000 + defaultStopLimitMs);
    log.finish();
    // Being stopped is the normal end of a receiver, so the status is Done however many instances
    // came in.
    return Done;
}

// Constructed during static initialisation; it hands addOptions and run over as function pointers,
// and nothing in this file calls them directly.
const SubcommandRegistration registration{
    {QStringLiteral("receive"),
     QStringLiteral("Receive instances by C-STORE into a folder until stopped (SIGINT, SIGTERM)."), QString(),
     addOptions, run}};

} // namespace

} // namespace Quillon::Cli
