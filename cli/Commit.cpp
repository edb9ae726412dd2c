/*
 * Implements the commit subcommand, which asks a remote node to confirm storage of the given files
 * and turns its answer into an exit status. run() checks the paths and numbers first, so that
 * wrong usage throws UsageError before the network settings are applied. It then joins a Reporter,
 * a ConsoleLog and the task, and runJob() drives the task while the result signal sets the status.
 * log.finish() has to follow the job, because it writes the outcome line that the verbosity may
 * have held back.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/NetworkOptions.h"
#include "cli/Subcommand.h"
#include "tasks/Reporter.h"
#include "tasks/StorageCommitmentTask.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

namespace Quillon::Cli {

namespace {

constexpr int defaultWaitSeconds = 60;

// A whole number from 1 to max, or UsageError naming what it is for.
long long checkedNumber(const QString& text, long long max, const QString& what)
{
    // The pattern refuses a sign, which toLongLong() alone would accept, so "+60" is invalid; text
    // that does not convert gives 0 and fails the range test as well.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    const long long number = text.toLongLong();
    if (!digits.match(text).hasMatch() || number < 1 || number > max) {
        throw UsageError(
            QStringLiteral("invalid %1 '%2': a number from 1 to %3").arg(what, text).arg(max).toStdString());
    }
    return number;
}

void addOptions(QCommandLineParser& parser)
{
    NetworkOptions::addTo(parser);
    parser.addOption(QCommandLineOption(
        QStringLiteral("listen"),
        QStringLiteral(
            "Await the result on a new association that the remote node opens to this port; without "
            "it, the result is awaited on the same association."),
        QStringLiteral("PORT")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("wait"),
        QStringLiteral("How long to wait for the result (default %1).").arg(defaultWaitSeconds),
        QStringLiteral("SECONDS"), QString::number(defaultWaitSeconds)));
    parser.addPositionalArgument(QStringLiteral("AET@HOST:PORT"), QStringLiteral("The remote node."));
    parser.addPositionalArgument(QStringLiteral("PATH"),
                                 QStringLiteral("A DICOM file, or a folder whose files are all committed."),
                                 QStringLiteral("PATH..."));
}

ExitStatus run(const QCommandLineParser& parser)
{
    const NetworkOptions options = NetworkOptions::from(parser);
    // The remote node is argument 0, so the paths start at 1; with nothing after the remote the
    // list is empty and the next check throws.
    QStringList paths = parser.positionalArguments().mid(1);
    if (paths.isEmpty()) {
        throw UsageError("no PATH given");
    }
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // exists() follows symbolic links and is false for one whose target is gone. The second
        // test lets such a link through to the task instead of refusing the whole command.
        if (!info.exists() && !info.isSymLink()) {
            throw UsageError(QStringLiteral("'%1' does not exist").arg(path).toStdString());
        }
    }
    StorageCommitmentResultSettings result;
    result.waitTimeout = std::chrono::seconds(
        checkedNumber(parser.value(QStringLiteral("wait")), 86400, QStringLiteral("wait")));
    if (parser.isSet(QStringLiteral("listen"))) {
        result.resultChannel = ResultChannel::NewAssociation;
        result.listenPort = static_cast<int>(
            checkedNumber(parser.value(QStringLiteral("listen")), 65535, QStringLiteral("listen port")));
    } else {
        result.resultChannel = ResultChannel::SameAssociation;
    }
    // Depends on the channel chosen just above, so it cannot move before the --listen branch.
    options.apply(result.resultChannel == ResultChannel::NewAssociation);

    Reporter reporter;
    ConsoleLog log(options.verbosity);
    log.listen(reporter);
    StorageCommitmentTask task(options.ownAet, options.remote, paths, result, &reporter);
    // Stays Failed when the task ends without ever reporting a result.
    ExitStatus status = Failed;
    QObject::connect(&task, &StorageCommitmentTask::storageCommitmentResult, &log,
                     [&status](int committed, int requested) {
                         // Of 10 requested, 10 committed gives Done, 0 gives Failed and 7 gives
                         // PartlyDone.
                         status = committed == requested ? Done : committed == 0 ? Failed : PartlyDone;
                     });
    const bool stopped = runJob(task, log);
    log.finish();
    // A stopped job that had not fully succeeded counts as PartlyDone, even when no result came; a
    // complete result that arrived before the stop stays Done.
    return stopped && status != Done ? PartlyDone : status;
}

const SubcommandRegistration registration{
    {QStringLiteral("commit"),
     QStringLiteral("Ask the remote node to commit the instances of DICOM files and wait for the result."),
     QStringLiteral("AET@HOST:PORT PATH... [--listen PORT] [--wait SECONDS]"), addOptions, run}};

} // namespace

} // namespace Quillon::Cli
