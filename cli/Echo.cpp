/*
 * Sends a C-ECHO to a remote node and reports whether it succeeded. Arguments are checked before
 * the network settings are applied; then the log is attached to the reporter before the task gets
 * it, so that no message is missed.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/NetworkOptions.h"
#include "cli/Subcommand.h"
#include "tasks/EchoTask.h"
#include "tasks/Reporter.h"

#include <QCommandLineParser>

namespace Quillon::Cli {

namespace {

void addOptions(QCommandLineParser& parser)
{
    NetworkOptions::addTo(parser);
    parser.addPositionalArgument(QStringLiteral("AET@HOST:PORT"), QStringLiteral("The remote node."));
}

ExitStatus run(const QCommandLineParser& parser)
{
    const NetworkOptions options = NetworkOptions::from(parser);
    if (parser.positionalArguments().size() > 1) {
        throw UsageError("echo takes one remote and nothing more");
    }
    options.apply();

    Reporter reporter;
    ConsoleLog log(options.verbosity);
    log.listen(reporter);
    EchoTask task(options.ownAet, options.remote, &reporter);
    // Kept when neither signal arrives, which tells a stopped echo from a failed one.
    ExitStatus status = PartlyDone;
    QObject::connect(&task, &EchoTask::echoSucceeded, &log, [&status] { status = Done; });
    QObject::connect(&task, &EchoTask::echoFailed, &log, [&status] { status = Failed; });
    runJob(task, log);
    // At Quiet a success message of category Info is held back, and this call is what prints it.
    log.finish();
    return status;
}

const SubcommandRegistration registration{{QStringLiteral("echo"),
                                           QStringLiteral("Send a C-ECHO to a remote node."),
                                           QStringLiteral("AET@HOST:PORT"), addOptions, run}};

} // namespace

} // namespace Quillon::Cli
