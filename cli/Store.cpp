/*
 * Sends DICOM files to a remote node by C-STORE. run checks the options and opens the report and
 * the journal, then a Selector gathers the files, leaving out those of other shards and those the
 * journal lists. What remains goes to a StoreTask, which runJob carries out. While it runs, a
 * record sink notes confirmed files in the journal and keeps records for the report, under a mutex
 * it shares with the code that writes the report of a job left unfinished. The summary of the
 * finished job becomes the exit status.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/Journal.h"
#include "cli/NetworkOptions.h"
#include "cli/Shard.h"
#include "cli/Subcommand.h"
#include "config/TransferSyntax.h"
#include "tasks/FileWalk.h"
#include "tasks/Reporter.h"
#include "tasks/StoreReport.h"
#include "tasks/StoreTask.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <unordered_set>

namespace Quillon::Cli {

namespace fs = std::filesystem;

namespace {

// The progress line is redrawn at most this often.
constexpr qint64 progressIntervalMs = 100;

// How long a report written for a job left unfinished waits for a record that is being taken.
constexpr std::chrono::milliseconds recordsWaitLimit(500);

// Feeds both the help of --convert and the error for an unknown syntax, so the two list the same
// keywords.
QString syntaxKeywords()
{
    QStringList keywords;
    for (TransferSyntax syntax : transferSyntaxes()) {
        keywords << QString::fromStdString(transferSyntaxKeyword(syntax));
    }
    return keywords.join(QStringLiteral(", "));
}

// What is left to send after the journal and the shard have had their say.
struct Selection
{
    // Absolute, normalised paths in the order in which the arguments and then the list lines were
    // added.
    std::vector<fs::path> paths;
    std::size_t inJournal = 0;
    std::size_t inOtherShards = 0;
};

// Sorts each file into one of three outcomes: to be sent, in another shard, or already in the
// journal. It keeps a reference to the shard and the log and a pointer to the journal, so all of
// them must outlive it. A null journal means that none is in use.
class Selector
{
public:
    Selector(const std::optional<Shard>& shard, const Journal* journal, ConsoleLog& log)
        : m_shard(shard), m_journal(journal), m_log(log)
    {
    }

    // A path argument: a folder is walked, and each file in it is keyed by its path below the folder; any
    // other entry is keyed by its file name.
    void addArgument(const fs::path& argument)
    {
        // With an error code is_directory returns false instead of throwing, so an entry that
        // cannot be examined is handled as a single file below.
        std::error_code error;
        if (fs::is_directory(argument, error)) {
            // Keys are taken relative to this root, so they do not depend on where the folder
            // lies. For the folder /data/in the file /data/in/a/b.dcm has the key a/b.dcm, and a
            // copy of the tree elsewhere is split into the same shards.
            const fs::path root = fs::absolute(argument, error).lexically_normal();
            walkFiles(
                {root},
                [&](const fs::path& path, WalkedKind) {
                    // Below an absolute and normal folder the walk's paths are absolute and normal too.
                    consider(path, [&] { return path.lexically_relative(root).generic_u8string(); });
                    return true;
                },
                [this](const std::string& text) {
                    m_log.write(QString::fromStdString(text), MessageCategory::Warning);
                });
            return;
        }
        consider(absoluteOf(argument), [&] { return argument.filename().u8string(); });
    }

    // A line of --files-from: keyed by the path as the line writes it.
    void addListed(const fs::path& path)
    {
        // The key is not normalised: ./a.dcm and a.dcm may fall into different shards. Runs that
        // share the work have to write their list lines alike.
        consider(absoluteOf(path), [&] { return path.generic_u8string(); });
    }

    // Moves the selection out, so call it once, after the last file was added.
    Selection take() { return std::move(m_selection); }

private:
    static fs::path absoluteOf(const fs::path& path)
    {
        std::error_code error;
        return fs::absolute(path, error).lexically_normal();
    }

    // key gives the shard's key of the file, asked only when there are shards.
    template <typename Key> void consider(const fs::path& absolute, const Key& key)
    {
        if (m_shard && !m_shard->holds(key())) {
            ++m_selection.inOtherShards;
            return;
        }
        // The lookup uses the absolute path in UTF-8, so a relative argument is found again when a
        // later run starts in another folder.
        if (m_journal && m_journal->lists(absolute.u8string())) {
            ++m_selection.inJournal;
            return;
        }
        m_selection.paths.push_back(absolute);
    }

    const std::optional<Shard>& m_shard;
    const Journal* m_journal;
    ConsoleLog& m_log;
    Selection m_selection;
};

// For 50 of 200 files after 10 seconds the rate is 5.0 files/s and the 150 files left take 30
// seconds, which gives "50 of 200 files, 5.0 files/s, 0:30 left". Before any time has passed or
// any file is done the rate is 0 and the time left is omitted.
QString progressText(const StoreProgress& progress)
{
    const double rate = progress.elapsedSeconds > 0 ? progress.filesDone / progress.elapsedSeconds : 0.0;
    QString text = QStringLiteral("%1 of %2 files, %3 files/s")
                       .arg(progress.filesDone)
                       .arg(progress.filesTotal)
                       .arg(rate, 0, 'f', 1);
    // A rate above 0 rules out a division by zero, and the comparison keeps the difference from
    // falling below zero. Adding 0.5 before the cast rounds to the nearest second.
    if (rate > 0 && progress.filesTotal >= progress.filesDone) {
        const auto left = static_cast<long long>((progress.filesTotal - progress.filesDone) / rate + 0.5);
        text += QStringLiteral(", %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    return text;
}

// The report of a job left unfinished after a stop: the records of the files finished so far in the order of
// the walk, then a row for each selected file without one, which was never sent or is still waiting for its
// answer.
StoreRecords unfinishedReport(StoreRecords finished, const std::vector<std::string>& selected)
{
    // Records arrive in the order in which files finish, so they are sorted first; the rows added
    // below carry no order of their own and have to stay behind them. With a, b and c selected and
    // c and a finished, the report lists a, c and then b as not sent.
    finished.sortByOrder();
    std::unordered_set<std::string> done;
    for (const StoreRecord& record : finished) {
        done.insert(record.path);
    }
    for (const std::string& path : selected) {
        // Matches by exact text, so record.path has to be spelled like the UTF-8 paths that run
        // collects in selected.
        if (done.count(path) == 0) {
            StoreRecord record;
            record.path = path;
            record.outcome = StoreOutcome::NotSent;
            record.error = "the store did not end after the stop and was left unfinished: not sent, or sent "
                           "without an answer";
            finished.push_back(record);
        }
    }
    return finished;
}

// Nothing failed and nothing unsent gives Done, even after a stop. With 3 stored and 1 failed it
// is PartlyDone. With 2 failed and none stored it is Failed, unless the job was stopped, which
// makes it PartlyDone.
ExitStatus exitStatus(const StoreSummary& summary, bool stopped)
{
    const std::size_t stored = summary.sent + summary.sentWithWarning;
    if (summary.failed == 0 && summary.notSent == 0) {
        return Done;
    }
    if (stopped || stored > 0) {
        return PartlyDone;
    }
    return Failed;
}

void addOptions(QCommandLineParser& parser)
{
    NetworkOptions::addTo(parser);
    parser.addOption(QCommandLineOption(
        QStringLiteral("files-from"),
        QStringLiteral("Also send the paths listed in FILE, one per line (- reads standard input)."),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("convert"),
        QStringLiteral("Convert every data set to SYNTAX before it goes: %1.").arg(syntaxKeywords()),
        QStringLiteral("SYNTAX")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("single-association"),
        QStringLiteral("Send every file over one association (the default; more only when the negotiation "
                       "needs it).")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("parallel"),
        QStringLiteral("Send N files at once, each on an association of its own."), QStringLiteral("N")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("one-at-a-time"),
                           QStringLiteral("Send each file on an association of its own, in turn.")));
    parser.addOption(QCommandLineOption(QStringLiteral("report"),
                                        QStringLiteral("Write what became of every file to FILE as CSV."),
                                        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("journal"),
        QStringLiteral("Note every confirmed instance in FILE; files it lists already are not sent again."),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("shard"),
        QStringLiteral("Send only the files of shard K of N (0 <= K < N), chosen by a hash of their path."),
        QStringLiteral("K/N")));
    parser.addPositionalArgument(QStringLiteral("AET@HOST:PORT"), QStringLiteral("The remote node."));
    parser.addPositionalArgument(QStringLiteral("PATH"),
                                 QStringLiteral("A DICOM file, or a folder whose files are all sent."),
                                 QStringLiteral("PATH..."));
}

// Works in stages: check the options, open the report and journal, select the files, run the job,
// then write the report. The UsageErrors thrown here all come before options.apply, so a bad
// option is told before anything is sent.
ExitStatus run(const QCommandLineParser& parser)
{
    const NetworkOptions options = NetworkOptions::from(parser);
    StoreTaskConfig config;
    config.ownAet = options.ownAet;
    config.remote = options.remote;

    const int modes = int(parser.isSet(QStringLiteral("single-association"))) +
                      int(parser.isSet(QStringLiteral("parallel"))) +
                      int(parser.isSet(QStringLiteral("one-at-a-time")));
    if (modes > 1) {
        throw UsageError("--single-association, --parallel and --one-at-a-time exclude each other");
    }
    // The single association is also the mode when none of the three options is given. With
    // --one-at-a-time both this flag and config.parallel are left off.
    config.useSingleAssociation = modes == 0 || parser.isSet(QStringLiteral("single-association"));
    if (parser.isSet(QStringLiteral("parallel"))) {
        const QString text = parser.value(QStringLiteral("parallel"));
        // At most four digits keep toInt from failing. 300 passes the pattern and is refused by
        // the limit of 256.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,4}$"));
        if (!digits.match(text).hasMatch() || text.toInt() < 1 || text.toInt() > 256) {
            throw UsageError(
                QStringLiteral("invalid --parallel '%1': a number from 1 to 256").arg(text).toStdString());
        }
        config.parallel = true;
        config.workers = text.toUInt();
    }
    if (parser.isSet(QStringLiteral("convert"))) {
        const QString keyword = parser.value(QStringLiteral("convert"));
        config.target = transferSyntaxFromKeyword(keyword.toStdString());
        // An empty target after the lookup means that the keyword is unknown. Without --convert
        // the target is not touched.
        if (!config.target) {
            throw UsageError(QStringLiteral("unknown syntax '%1': one of %2")
                                 .arg(keyword, syntaxKeywords())
                                 .toStdString());
        }
    }
    std::optional<Shard> shard;
    if (parser.isSet(QStringLiteral("shard"))) {
        shard = Shard::parse(parser.value(QStringLiteral("shard")));
    }

    // The first positional argument is the remote node, the rest are paths; mid(1) of an empty
    // list is empty.
    const QStringList arguments = parser.positionalArguments().mid(1);
    for (const QString& path : arguments) {
        const QFileInfo info(path);
        // exists() follows links and is false for a dangling one. isSymLink lets such a link
        // through, so it is passed on like a file instead of ending the whole run.
        if (!info.exists() && !info.isSymLink()) {
            throw UsageError(QStringLiteral("'%1' does not exist").arg(path).toStdString());
        }
    }
    QStringList listed;
    if (parser.isSet(QStringLiteral("files-from"))) {
        const QString listName = parser.value(QStringLiteral("files-from"));
        QFile list(listName);
        const bool opened = listName == QLatin1String("-") ? list.open(stdin, QIODevice::ReadOnly)
                                                           : list.open(QIODevice::ReadOnly);
        if (!opened) {
            throw UsageError(QStringLiteral("cannot read the list '%1': %2")
                                 .arg(listName, list.errorString())
                                 .toStdString());
        }
        while (!list.atEnd()) {
            QByteArray line = list.readLine();
            // readLine keeps the line end. Taking off carriage returns as well lets lists with
            // Windows line ends work: a.dcm followed by CR LF becomes a.dcm. Lines left empty are
            // skipped.
            while (line.endsWith('\n') || line.endsWith('\r')) {
                line.chop(1);
            }
            if (!line.isEmpty()) {
                listed << QFile::decodeName(line);
            }
        }
    }
    // A list is enough without any PATH, even an empty one, which then ends below with nothing
    // left to send.
    if (arguments.isEmpty() && !parser.isSet(QStringLiteral("files-from"))) {
        throw UsageError("no PATH given");
    }
    std::optional<std::ofstream> report;
    const QString reportName = parser.value(QStringLiteral("report"));
    if (!reportName.isEmpty()) {
        // Opened before anything is sent, so a file that cannot be written is noticed at once and
        // not after a long transfer. Existing content is discarded here.
        report.emplace(QFile::encodeName(reportName).toStdString(), std::ios::binary | std::ios::trunc);
        if (!*report) {
            throw UsageError(QStringLiteral("cannot write the report '%1'").arg(reportName).toStdString());
        }
    }
    Journal journal;
    const bool journaled = parser.isSet(QStringLiteral("journal"));
    if (journaled) {
        // open returns an error text, empty on success. The journal has to be open before the
        // selector asks it which files are done.
        const QString error = journal.open(parser.value(QStringLiteral("journal")));
        if (!error.isEmpty()) {
            throw UsageError(error.toStdString());
        }
    }
    options.apply();

    ConsoleLog log(options.verbosity);
    Selector selector(shard, journaled ? &journal : nullptr, log);
    for (const QString& path : arguments) {
        selector.addArgument(fs::path(QFile::encodeName(path).toStdString()));
    }
    for (const QString& path : listed) {
        selector.addListed(fs::path(QFile::encodeName(path).toStdString()));
    }
    Selection selection = selector.take();
    const QString passedOver = QStringLiteral("%1 already in the journal, %2 in other shards")
                                   .arg(selection.inJournal)
                                   .arg(selection.inOtherShards);
    // Repeating a run that the journal shows as complete ends here with Done. The report is still
    // written, without records, so it does not keep the rows of an earlier run.
    if (selection.paths.empty()) {
        if (report) {
            writeStoreReportCsv({}, *report);
        }
        log.write(QStringLiteral("Store finished: nothing left to send (%1)").arg(passedOver),
                  MessageCategory::Info);
        log.finish();
        return Done;
    }
    if (selection.inJournal > 0 || selection.inOtherShards > 0) {
        log.write(QStringLiteral("Passed over: %1").arg(passedOver), MessageCategory::Info);
    }
    config.paths = std::move(selection.paths);
    // The files the report names should the job have to be left unfinished.
    std::vector<std::string> selected;
    // Copied now because config, with its paths, is moved into the task below.
    if (report) {
        selected.reserve(config.paths.size());
        for (const fs::path& path : config.paths) {
            selected.push_back(path.u8string());
        }
    }

    Reporter reporter;
    log.listen(reporter);
    StoreTask task(std::move(config), &reporter);
    // Stays null unless storeFinished is delivered; after runJob that tells a finished job from
    // one left behind.
    StoreReportPtr result;
    QObject::connect(&task, &StoreTask::storeFinished, &log,
                     [&](const StoreReportPtr& finished) { result = finished; });
    // The progress line is drawn on a terminal only, so standard error redirected to a file does
    // not fill up with it.
    const bool onTerminal = ::isatty(STDERR_FILENO) == 1;
    QElapsedTimer sinceDrawn;
    std::size_t filesDone = 0;
    if (onTerminal) {
        QObject::connect(&task, &StoreTask::progress, &log, [&](const StoreProgress& progress) {
            // A report with a lower count than one already seen is dropped, so the number shown
            // never goes back.
            if (progress.filesDone < filesDone) {
                return;
            }
            filesDone = progress.filesDone;
            // Draws the first report, then one per interval, and in any case the last one. A
            // report 40 ms after the previous drawing is skipped, unless it says 200 of 200.
            if (!sinceDrawn.isValid() || sinceDrawn.elapsed() >= progressIntervalMs ||
                progress.filesDone == progress.filesTotal) {
                sinceDrawn.start();
                log.setStatusLine(progressText(progress));
            }
        });
    }
    // The journal takes each confirmed instance as its file is finished, so a run that is killed leaves at
    // most the files in flight unnoted. With a report, the records are kept as they come too: a job that does
    // not end after a stop is left behind, and its report is written from them.
    std::timed_mutex recordsMutex;
    // Written by the record sink and read after the job, both times under recordsMutex, which also
    // guards finishedSoFar.
    bool journalFailed = false;
    // Kept as compactly as the job keeps its own.
    StoreRecords finishedSoFar;
    if (journaled || report) {
        task.setRecordSink([&](const StoreRecord& record) {
            const std::lock_guard<std::timed_mutex> lock(recordsMutex);
            if (report) {
                finishedSoFar.push_back(record);
            }
            // Only confirmed files are noted, so those that failed or were not sent are tried
            // again by the next run with this journal.
            if (journaled &&
                (record.outcome == StoreOutcome::Sent || record.outcome == StoreOutcome::SentWithWarning)) {
                // append stands left of the ||, so it is called for each confirmed record even
                // after an earlier failure, and a failure once seen is kept.
                journalFailed = !journal.append(record.sopInstanceUid, record.path) || journalFailed;
            }
        });
    }
    // Handed to runJob for a job that does not end after a stop. It moves finishedSoFar away, so
    // it can give a full report only once.
    const auto writeUnfinishedReport = [&] {
        if (!report) {
            return;
        }
        // The sink may be held up while it has the mutex, for instance by a slow journal write. A
        // plain lock could then block for good, so this one gives up after recordsWaitLimit.
        std::unique_lock<std::timed_mutex> lock(recordsMutex, std::defer_lock);
        if (lock.try_lock_for(recordsWaitLimit)) {
            writeStoreReportCsv(unfinishedReport(std::move(finishedSoFar), selected), *report);
            report->flush();
        }
        // Covers both failures: the lock was not obtained in time, or the stream went bad. The
        // flush before it matters, since errors of buffered output show only then.
        if (!lock.owns_lock() || !*report) {
            log.write(QStringLiteral("The report '%1' could not be written").arg(reportName),
                      MessageCategory::Error);
        }
    };
    const bool stopped = runJob(task, log, writeUnfinishedReport);
    log.setStatusLine(QString());
    // Without a result there is no summary to judge by, so the status rests on whether the job was
    // stopped.
    if (!result) {
        log.finish();
        return stopped ? PartlyDone : Failed;
    }
    {
        const std::lock_guard<std::timed_mutex> lock(recordsMutex);
        if (journalFailed) {
            log.write(QStringLiteral("The journal could not be written"), MessageCategory::Error);
        }
    }
    // The finished job brings its own complete records, so the ones kept by the sink are not used
    // here. A report or journal that fails is logged as an error and does not change the exit
    // status.
    if (report) {
        writeStoreReportCsv(result->records, *report);
        report->flush();
        if (!*report) {
            log.write(QStringLiteral("The report '%1' could not be written").arg(reportName),
                      MessageCategory::Error);
        }
    }
    log.finish();
    return exitStatus(result->summary, stopped);
}

// Constructed during static initialisation; the usage text names the options by hand, so a change
// in addOptions has to be repeated here.
const SubcommandRegistration registration{
    {QStringLiteral("store"), QStringLiteral("Send DICOM files and folders with C-STORE."),
     QStringLiteral("AET@HOST:PORT PATH... [--files-from FILE|-] [--convert SYNTAX] [--single-association | "
                    "--parallel N | --one-at-a-time] [--report FILE.csv] [--journal FILE] [--shard K/N]"),
     addOptions, run}};

} // namespace

} // namespace Quillon::Cli
