/*
 * Sends a C-FIND and writes the responses as text, JSON or CSV. run() builds the query from the
 * level's default layout, merges the -k keys into it and turns it into a dataset, from which the
 * table for the responses is made. During the job a sink collects one row per response, and output
 * starts only once the job has ended.
 */
#include "cli/ConsoleLog.h"
#include "cli/FindKey.h"
#include "cli/JobRun.h"
#include "cli/NetworkOptions.h"
#include "cli/Subcommand.h"
#include "cli/TagArgument.h"
#include "dicom/QueryLayouts.h"
#include "dicom/QueryModel.h"
#include "tasks/FindTable.h"
#include "tasks/FindTask.h"
#include "tasks/Reporter.h"

#include <QCommandLineParser>

#include <memory>
#include <mutex>
#include <vector>

namespace Quillon::Cli {

namespace {

// Matches the lower-case names exactly, so "Study" is refused with a UsageError.
QueryLevel parseLevel(const QString& text)
{
    if (text == QLatin1String("worklist")) {
        return QueryLevel::Worklist;
    }
    if (text == QLatin1String("patient")) {
        return QueryLevel::Patient;
    }
    if (text == QLatin1String("study")) {
        return QueryLevel::Study;
    }
    if (text == QLatin1String("series")) {
        return QueryLevel::Series;
    }
    if (text == QLatin1String("image")) {
        return QueryLevel::Image;
    }
    throw UsageError(
        QStringLiteral("invalid level '%1': the level is worklist, patient, study, series or image")
            .arg(text)
            .toStdString());
}

void addOptions(QCommandLineParser& parser)
{
    NetworkOptions::addTo(parser);
    parser.addOption(QCommandLineOption(
        QStringLiteral("level"),
        QStringLiteral("worklist, patient (Patient Root), study (Study Root, the default), series or image "
                       "(Study Root)."),
        QStringLiteral("LEVEL"), QStringLiteral("study")));
    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("k"), QStringLiteral("key")},
        QStringLiteral(
            "A key to add to the level's built-in identifier, or to give a value to one that is there: "
            "a keyword or gggg,eeee, Sequence.Key inside a sequence; without a value it asks for the "
            "attribute. Values are UTF-8."),
        QStringLiteral("KEY[=VALUE]")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("json"), QStringLiteral("Write the responses as one JSON array (DICOM JSON model).")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("csv"),
        QStringLiteral(
            "Write the responses as CSV, a row per response and a column per top-level key, as the "
            "Find window's table shows them (a sequence's values joined by \" | \").")));
    parser.addPositionalArgument(QStringLiteral("AET@HOST:PORT"), QStringLiteral("The remote node."));
}

ExitStatus run(const QCommandLineParser& parser)
{
    const NetworkOptions options = NetworkOptions::from(parser);
    if (parser.positionalArguments().size() > 1) {
        throw UsageError("find takes one remote and nothing more");
    }
    const bool json = parser.isSet(QStringLiteral("json"));
    const bool csv = parser.isSet(QStringLiteral("csv"));
    if (json && csv) {
        throw UsageError("--json and --csv exclude each other");
    }
    const QueryLevel level = parseLevel(parser.value(QStringLiteral("level")));
    QueryModel layout;
    // An invalid index stands for the root of the model, the node that the default keys and the -k
    // keys are attached to.
    QueryModelItem& root = *layout.itemFromIndex(QModelIndex());
    for (std::unique_ptr<QueryModelItem>& node : defaultQueryLayout(level)) {
        root.appendChild(std::move(node));
    }
    // Asking for "k" also returns values given as --key, since both name one option. Keys are
    // merged in the order given and addKey() replaces a key already there, so "-k PatientName=A -k
    // PatientName=B" asks for B.
    for (const QString& key : parser.values(QStringLiteral("k"))) {
        addKey(root, key);
    }
    options.apply();

    FindTask::Parameters parameters;
    parameters.ownAet = options.ownAet;
    parameters.remote = options.remote;
    parameters.queryLevel = static_cast<int>(level);
    parameters.query = buildQueryDataset(layout, &parameters.warnings);
    // Has to be made before parameters is moved into the task, because the query is gone from here
    // afterwards.
    const FindTable table(parameters.query);
    std::mutex rowsMutex;
    std::vector<FindTableRow> rows;

    Reporter reporter;
    ConsoleLog log(options.verbosity);
    log.listen(reporter);
    FindTask task(std::move(parameters), &reporter);
    // The row is made before the lock is taken, so the mutex is held only while the row is added.
    // The lambda captures locals by reference, so they must outlive the job.
    task.setResponseSink([&](DcmDataset& identifier) {
        FindTableRow row = table.makeRow(identifier);
        const std::lock_guard<std::mutex> lock(rowsMutex);
        rows.push_back(std::move(row));
    });
    // Stays PartlyDone when the job is stopped before either signal arrives.
    ExitStatus status = PartlyDone;
    QObject::connect(&task, &FindTask::findSucceeded, &log, [&] { status = Done; });
    QObject::connect(&task, &FindTask::findFailed, &log, [&] { status = Failed; });
    runJob(task, log);
    // The rows are written whatever the status, so responses received before a failure or a stop
    // still come out; the exit status tells whether the list is complete.
    const std::lock_guard<std::mutex> lock(rowsMutex);
    if (json) {
        writeOutBytes(findTableJson(rows, allRows(int(rows.size()))));
    } else if (csv) {
        writeOutBytes(findTableCsv(table.header(), rows, allRows(int(rows.size()))));
    } else {
        // Joined into one string first, so standard output is written and flushed once and not per
        // response.
        std::string text;
        for (const FindTableRow& row : rows) {
            text += row.text;
        }
        writeOutBytes(text);
    }
    // Comes after the responses, so that a held-back outcome line appears below them on a
    // terminal.
    log.finish();
    return status;
}

const SubcommandRegistration registration{
    {QStringLiteral("find"), QStringLiteral("Send a C-FIND and write the responses."),
     QStringLiteral(
         "AET@HOST:PORT [--level worklist|patient|study|series|image] [-k KEY[=VALUE]]... [--json | --csv]"),
     addOptions, run}};

} // namespace

} // namespace Quillon::Cli
