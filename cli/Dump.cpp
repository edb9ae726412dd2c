/*
 * Writes one DICOM file as text on standard output by running a DumpTask as a job. The task's two
 * signals do the output and set the exit status, and any notice or error goes to standard error
 * through the log.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/Subcommand.h"
#include "tasks/DumpTask.h"

#include <QCommandLineParser>

namespace Quillon::Cli {

namespace {

void addOptions(QCommandLineParser& parser)
{
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The DICOM file to dump."));
}

ExitStatus run(const QCommandLineParser& parser)
{
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1) {
        throw UsageError(files.isEmpty() ? "the FILE to dump is missing" : "dump takes one FILE");
    }
    ConsoleLog log(Verbosity::Quiet);
    DumpTask task(files.front());
    // Remains when neither signal arrives, as when the job is stopped before the dump is ready.
    ExitStatus status = PartlyDone;
    QObject::connect(&task, &DumpTask::dumpSucceeded, &log,
                     [&](const QString& dump, const QString&, const QString& notice) {
                         // Ends the dump with exactly the line break it has, or adds one, so that
                         // what follows on a terminal starts on a new line.
                         writeOut(dump.endsWith(QLatin1Char('\n')) ? dump : dump + QLatin1Char('\n'));
                         if (!notice.isEmpty()) {
                             // Warnings are shown even at Quiet, so the notice is never lost.
                             log.write(notice, MessageCategory::Warning);
                         }
                         status = Done;
                     });
    QObject::connect(&task, &DumpTask::dumpFailed, &log, [&](const QString& message, const QString& path) {
        log.write(QStringLiteral("Dumping '%1' failed: %2").arg(path, message), MessageCategory::Error);
        status = Failed;
    });
    runJob(task, log);
    return status;
}

const SubcommandRegistration registration{
    {QStringLiteral("dump"), QStringLiteral("Write a DICOM file as text, as the Dump tool shows it."),
     QStringLiteral("FILE"), addOptions, run}};

} // namespace

} // namespace Quillon::Cli
