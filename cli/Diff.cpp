/*
 * Compares two DICOM files element by element, or two folders instance by instance, and writes the
 * result as text or as one JSON object. run() checks the arguments, then hands two files to
 * diffFiles(), which compares them directly, or two folders to diffFolders(), which runs a job
 * that can be stopped. Both share the helpers that turn element differences and counts into JSON.
 * Results go to standard output while notices, errors and progress go to standard error, so the
 * output can be piped into another program.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/Subcommand.h"
#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"
#include "tasks/FolderDiff.h"

#include <dcmtk/dcmdata/dctag.h>

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>

namespace Quillon::Cli {

namespace {

QString quoted(const QString& value, bool isText)
{
    return isText ? QLatin1Char('"') + value + QLatin1Char('"') : value;
}

// "changed (0010,0010) PatientName: "A" -> "B"", "only in a.dcm (0008,1030) StudyDescription: "CT"",
// "only in b.dcm (0008,1115) ReferencedSeriesSequence item 2".
QString differenceLine(const ElementDifference& difference, const QString& leftName, const QString& rightName)
{
    switch (difference.kind) {
    case DifferenceKind::Changed:
        return QStringLiteral("changed %1: %2 -> %3")
            .arg(difference.path, quoted(difference.leftValue, difference.valuesAreText),
                 quoted(difference.rightValue, difference.valuesAreText));
    // Both one-sided kinds share the code after the switch, which picks the name and value of the
    // side that has the element.
    case DifferenceKind::OnlyLeft:
    case DifferenceKind::OnlyRight:
        break;
    }
    const bool left = difference.kind == DifferenceKind::OnlyLeft;
    QString line = QStringLiteral("only in %1 %2").arg(left ? leftName : rightName, difference.path);
    // A nonzero item means that a whole sequence item is on one side only. It has no single value
    // to print, so the line ends with the path.
    if (difference.item == 0) {
        line += QStringLiteral(": ") +
                quoted(left ? difference.leftValue : difference.rightValue, difference.valuesAreText);
    }
    return line;
}

QString kindName(DifferenceKind kind)
{
    switch (kind) {
    case DifferenceKind::OnlyLeft:
        return QStringLiteral("only-left");
    case DifferenceKind::OnlyRight:
        return QStringLiteral("only-right");
    case DifferenceKind::Changed:
        break;
    }
    return QStringLiteral("changed");
}

// The differences that count, as JSON objects.
QJsonArray differencesJson(const std::vector<ElementDifference>& differences)
{
    QJsonArray array;
    for (const ElementDifference& difference : differences) {
        // Ignored differences are left out of this list but still appear as a number in the
        // summary, so the two need not add up to the same total.
        if (difference.ignored) {
            continue;
        }
        QJsonObject object{
            {QStringLiteral("kind"), kindName(difference.kind)},
            {QStringLiteral("tag"), QString::fromLatin1(DcmTag(difference.tag).toString().c_str())},
            {QStringLiteral("keyword"), difference.keyword},
            {QStringLiteral("path"), difference.path}};
        // Item numbers count from 1, and 0 stands for a difference that is not a whole item, so
        // the key is left out then.
        if (difference.item > 0) {
            object.insert(QStringLiteral("item"), difference.item);
        }
        // A changed element gets both "left" and "right", a one-sided one only the key of its own
        // side. A reader can thus tell an absent element from one with an empty value.
        if (difference.kind != DifferenceKind::OnlyRight) {
            object.insert(QStringLiteral("left"), difference.leftValue);
        }
        if (difference.kind != DifferenceKind::OnlyLeft) {
            object.insert(QStringLiteral("right"), difference.rightValue);
        }
        array.append(object);
    }
    return array;
}

QJsonObject countsJson(const DiffCounts& counts)
{
    return QJsonObject{{QStringLiteral("identical"), counts.identical()},
                       {QStringLiteral("changed"), counts.changed},
                       {QStringLiteral("onlyLeft"), counts.onlyLeft},
                       {QStringLiteral("onlyRight"), counts.onlyRight},
                       {QStringLiteral("ignored"), counts.ignored}};
}

void writeJson(const QJsonObject& object)
{
    writeOut(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)));
}

ExitStatus diffFiles(const QString& left, const QString& right, const DiffIgnoreList& ignore, bool json)
{
    // encodeName() turns the paths into the bytes the file system uses, which need not be what
    // toStdString() on the QString would give.
    const FileDiff diff = compareFiles(QFile::encodeName(left).toStdString(),
                                       QFile::encodeName(right).toStdString(), ignore, false);
    // Notices go to standard error in both modes, so that they never end up inside the JSON.
    for (const QString& notice : {diff.leftNotice, diff.rightNotice}) {
        if (!notice.isEmpty()) {
            writeError(QStringLiteral("W: ") + notice + QLatin1Char('\n'));
        }
    }
    if (json) {
        writeJson(QJsonObject{{QStringLiteral("left"), left},
                              {QStringLiteral("right"), right},
                              {QStringLiteral("summary"), countsJson(diff.counts)},
                              {QStringLiteral("differences"), differencesJson(diff.differences)}});
    } else {
        QString text;
        for (const ElementDifference& difference : diff.differences) {
            if (!difference.ignored) {
                text += differenceLine(difference, left, right) + QLatin1Char('\n');
            }
        }
        // The summary line is written even when no difference counts, so text output is never
        // empty.
        text += diffSummary(diff.counts, left, right) + QLatin1Char('\n');
        writeOut(text);
    }
    // Failed here only means that the files differ; real trouble is thrown and becomes WrongUse in
    // run().
    return diff.counts.identical() ? Done : Failed;
}

QString elements(int count)
{
    return count == 1 ? QStringLiteral("1 element") : QStringLiteral("%1 elements").arg(count);
}

// "only in a only-here.dcm ...": one line per entry on standard output; unreadable files go to standard
// error.
QString folderEntryLine(const FolderDiffEntry& entry, const QString& leftName, const QString& rightName)
{
    switch (entry.kind) {
    case FolderDiffEntry::Kind::OnlyLeft:
        return QStringLiteral("only in %1 %2 %3").arg(leftName, entry.sopInstanceUid, entry.leftFile);
    case FolderDiffEntry::Kind::OnlyRight:
        return QStringLiteral("only in %1 %2 %3").arg(rightName, entry.sopInstanceUid, entry.rightFile);
    case FolderDiffEntry::Kind::Changed:
        return QStringLiteral("changed %1: %2").arg(entry.sopInstanceUid, elements(entry.counts.total()));
    case FolderDiffEntry::Kind::DuplicateLeft:
        return QStringLiteral("duplicate in %1 %2 %3").arg(leftName, entry.sopInstanceUid, entry.leftFile);
    case FolderDiffEntry::Kind::DuplicateRight:
        return QStringLiteral("duplicate in %1 %2 %3").arg(rightName, entry.sopInstanceUid, entry.rightFile);
    // Has no line of its own: the empty string would print as a blank line, so diffFolders() skips
    // these entries before calling.
    case FolderDiffEntry::Kind::Unreadable:
        break;
    }
    return QString();
}

QString entryKindName(FolderDiffEntry::Kind kind)
{
    switch (kind) {
    case FolderDiffEntry::Kind::OnlyLeft:
        return QStringLiteral("only-left");
    case FolderDiffEntry::Kind::OnlyRight:
        return QStringLiteral("only-right");
    case FolderDiffEntry::Kind::Changed:
        return QStringLiteral("changed");
    case FolderDiffEntry::Kind::DuplicateLeft:
        return QStringLiteral("duplicate-left");
    case FolderDiffEntry::Kind::DuplicateRight:
        return QStringLiteral("duplicate-right");
    case FolderDiffEntry::Kind::Unreadable:
        break;
    }
    return QStringLiteral("unreadable");
}

QJsonObject folderJson(const FolderDiff& diff, const QString& left, const QString& right)
{
    QJsonArray entries;
    for (const FolderDiffEntry& entry : diff.entries) {
        QJsonObject object{{QStringLiteral("kind"), entryKindName(entry.kind)}};
        // Fields that do not apply to an entry are left out instead of being written as empty
        // strings. An instance found only on the left, for example, has no "rightFile" unless the
        // entry carries one.
        if (!entry.sopInstanceUid.isEmpty()) {
            object.insert(QStringLiteral("sopInstanceUid"), entry.sopInstanceUid);
        }
        if (!entry.leftFile.isEmpty()) {
            object.insert(QStringLiteral("leftFile"), entry.leftFile);
        }
        if (!entry.rightFile.isEmpty()) {
            object.insert(QStringLiteral("rightFile"), entry.rightFile);
        }
        if (!entry.message.isEmpty()) {
            object.insert(QStringLiteral("message"), entry.message);
        }
        // Only a changed pair has element results, so its object carries a nested summary and list
        // in the same form as a comparison of two files.
        if (entry.kind == FolderDiffEntry::Kind::Changed) {
            object.insert(QStringLiteral("summary"), countsJson(entry.counts));
            object.insert(QStringLiteral("differences"), differencesJson(entry.differences));
        }
        entries.append(object);
    }
    const FolderDiffCounts& counts = diff.counts;
    const QJsonObject summary{
        {QStringLiteral("identical"), counts.identical},   {QStringLiteral("different"), counts.different},
        {QStringLiteral("onlyLeft"), counts.onlyLeft},     {QStringLiteral("onlyRight"), counts.onlyRight},
        {QStringLiteral("duplicates"), counts.duplicates}, {QStringLiteral("unreadable"), counts.unreadable}};
    // The top-level keys match those of the file comparison, but "differences" holds one object
    // per folder entry here, not one per element, and the summary counts instances.
    return QJsonObject{{QStringLiteral("left"), left},
                       {QStringLiteral("right"), right},
                       {QStringLiteral("summary"), summary},
                       {QStringLiteral("differences"), entries}};
}

// Runs the folder comparison as a job, so that SIGINT and SIGTERM stop it; a progress line on a terminal.
ExitStatus diffFolders(const QString& left, const QString& right, const DiffIgnoreList& ignore, bool json)
{
    // This log listens to no Reporter; it serves for write() and for the status line. Quiet still
    // shows Errors, the one category written here.
    ConsoleLog log(Verbosity::Quiet);
    FolderDiffTask task(QFile::encodeName(left).toStdString(), QFile::encodeName(right).toStdString(), ignore,
                        json);
    // Shared ownership keeps the result alive after the signal that delivered it, until the output
    // below has been written.
    std::shared_ptr<const FolderDiff> diff;
    QString failure;
    // Naming log as the receiver makes Qt run these lambdas on the log's thread, so the locals
    // they capture are not written from a worker thread.
    QObject::connect(&task, &FolderDiffTask::diffSucceeded, &log,
                     [&diff](const std::shared_ptr<const FolderDiff>& result) { diff = result; });
    QObject::connect(&task, &FolderDiffTask::diffFailed, &log,
                     [&failure](const QString& message) { failure = message; });
    // The progress line is redrawn with escape sequences, so it is connected only when standard
    // error is a terminal.
    if (::isatty(STDERR_FILENO) == 1) {
        QObject::connect(&task, &FolderDiffTask::progress, &log, [&log](int phase, int done, int total) {
            if (phase == FolderDiffTask::Reading) {
                // While the files are still being found the total is 0 and only the running count
                // is shown: 120 and 0 give "Finding files: 120", 40 and 120 give "Reading UIDs: 40
                // of 120 files".
                log.setStatusLine(total == 0
                                      ? QStringLiteral("Finding files: %1").arg(done)
                                      : QStringLiteral("Reading UIDs: %1 of %2 files").arg(done).arg(total));
            } else {
                log.setStatusLine(QStringLiteral("Comparing: %1 of %2 pairs").arg(done).arg(total));
            }
        });
    }
    const bool stopped = runJob(task, log);
    // Must come before any further output, because write() would draw the progress line again
    // below its message.
    log.setStatusLine(QString());
    // No result means that the job was stopped or failed. The test is on the result and not on
    // stopped, so a stop that comes after the comparison finished does not throw its result away.
    if (!diff) {
        log.write(stopped ? QStringLiteral("Diff stopped by the user") : failure, MessageCategory::Error);
        return WrongUse;
    }
    // Unreadable files are reported on standard error in both modes; with --json they are also
    // listed among the entries.
    for (const FolderDiffEntry& entry : diff->entries) {
        if (entry.kind == FolderDiffEntry::Kind::Unreadable) {
            log.write(entry.message, MessageCategory::Error);
        }
    }
    if (json) {
        writeJson(folderJson(*diff, left, right));
    } else {
        QString text;
        for (const FolderDiffEntry& entry : diff->entries) {
            if (entry.kind != FolderDiffEntry::Kind::Unreadable) {
                text += folderEntryLine(entry, left, right) + QLatin1Char('\n');
            }
        }
        text += folderDiffSummary(diff->counts, left, right) + QLatin1Char('\n');
        writeOut(text);
    }
    // Unreadable files outrank differences: with three changed instances and one unreadable file
    // the status is WrongUse, since the comparison is incomplete. The result has been written all
    // the same.
    if (diff->counts.unreadable > 0) {
        return WrongUse;
    }
    return diff->counts.identicalTrees() ? Done : Failed;
}

void addOptions(QCommandLineParser& parser)
{
    parser.addPositionalArgument(QStringLiteral("PATH1"), QStringLiteral("The left DICOM file or folder."));
    parser.addPositionalArgument(QStringLiteral("PATH2"), QStringLiteral("The right DICOM file or folder."));
    parser.addOption(QCommandLineOption(
        QStringLiteral("ignore"),
        QStringLiteral("Count the differences of a tag (gggg,eeee), a group (gggg,xxxx) or every private "
                       "element (private) apart; may be given more than once."),
        QStringLiteral("TAG|GROUP|private")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("json"), QStringLiteral("Write the summary and the differences as one JSON object.")));
}

// Same 0, different 1, trouble 2, as diff(1) says it.
ExitStatus run(const QCommandLineParser& parser)
{
    const QStringList paths = parser.positionalArguments();
    if (paths.size() != 2) {
        throw UsageError("diff takes two paths, PATH1 and PATH2 (two files or two folders)");
    }
    QString error;
    const std::optional<DiffIgnoreList> ignore =
        DiffIgnoreList::parse(parser.values(QStringLiteral("ignore")), &error);
    // Thrown outside the try block below, so it reaches the caller as a UsageError instead of
    // being printed here as a failed comparison.
    if (!ignore) {
        throw UsageError(("invalid --ignore: " + error).toStdString());
    }
    const bool json = parser.isSet(QStringLiteral("json"));
    try {
        // isDir() follows symbolic links, so a link to a folder counts as a folder. It is false
        // for a path that does not exist, which is therefore treated as a file.
        const bool leftIsFolder = QFileInfo(paths[0]).isDir();
        const bool rightIsFolder = QFileInfo(paths[1]).isDir();
        if (leftIsFolder != rightIsFolder) {
            // A plain runtime_error, caught at the end of this function, so a mixed pair gets an
            // "E: " line and WrongUse.
            throw std::runtime_error(
                QStringLiteral("'%1' is a %2 and '%3' a %4: give two files or two folders")
                    .arg(paths[0], leftIsFolder ? "folder" : "file", paths[1],
                         rightIsFolder ? "folder" : "file")
                    .toStdString());
        }
        if (leftIsFolder) {
            return diffFolders(paths[0], paths[1], *ignore, json);
        }
        return diffFiles(paths[0], paths[1], *ignore, json);
    } catch (const std::exception& e) {
        // Without this handler an exception from a comparison would leave run(), and the promise
        // that trouble gives 2 and not 1 would rest on the caller.
        writeError(QStringLiteral("E: ") + QString::fromUtf8(e.what()) + QLatin1Char('\n'));
        return WrongUse;
    }
}

// A namespace-scope object whose constructor runs during static initialization; it carries the
// name, the help texts and the two functions above.
const SubcommandRegistration registration{
    {QStringLiteral("diff"),
     QStringLiteral("Compare two DICOM files element by element, or two folders instance by instance; exit 0 "
                    "same, 1 different, 2 trouble."),
     QStringLiteral("PATH1 PATH2 [--ignore TAG|GROUP|private]... [--json]"), addOptions, run}};

} // namespace

} // namespace Quillon::Cli
