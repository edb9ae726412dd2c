/*
 * Implements the "tags" subcommand, which reads chosen tags from files and writes them as an
 * aligned table or as CSV. The static object at the end registers it with its options and its run
 * function. The run function checks the whole command line first, then starts a task whose success
 * signal delivers all rows at once to a handler that writes the table. A flag set by that handler,
 * the stop result and the log's error count together decide the exit status.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/Subcommand.h"
#include "cli/TagArgument.h"
#include "dicom/TagText.h"
#include "tasks/DumpTagsTable.h"
#include "tasks/DumpTagsTask.h"
#include "tasks/Reporter.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>

namespace Quillon::Cli {

namespace {

// One line per row: control characters in a value would break it.
void makeOneLine(QString& text)
{
    // Each character is replaced by one blank, so the length stays the same.
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) {
            c = QLatin1Char(' ');
        }
    }
}

// The table in columns two spaces apart, each as wide as its widest cell, under a header line. A line of
// nothing but blanks is left empty.
QString alignedTable(const std::vector<DcmTag>& tags, const std::vector<DumpTagsResult>& results)
{
    // The cells lie in one flat list, row after row, the header first. This needs exactly one
    // value per tag in each result, in the order of the tags: with two tags there are three
    // columns, and cell 4 is column 1 of the first file's row.
    const std::size_t columns = tags.size() + 1;
    std::vector<QString> cells;
    cells.reserve((results.size() + 1) * columns);
    cells.emplace_back(QStringLiteral("Path"));
    for (const DcmTag& tag : tags) {
        cells.push_back(tagTitle(tag));
    }
    for (const DumpTagsResult& result : results) {
        cells.push_back(QString::fromStdString(result.sourcePath.u8string()));
        for (const auto& tagValue : result.tagValues) {
            cells.push_back(tagValue.second);
        }
    }
    std::vector<int> widths(columns, 0);
    int lineWidth = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Cleaned before measuring, so that the widths belong to the text that is written.
        makeOneLine(cells[i]);
        widths[i % columns] = std::max(widths[i % columns], cells[i].size());
    }
    for (const int width : widths) {
        lineWidth += width + 2;
    }
    QString text;
    text.reserve(lineWidth * static_cast<int>(results.size() + 1));
    for (std::size_t row = 0; row < cells.size(); row += columns) {
        const int lineStart = text.size();
        bool blank = true;
        for (std::size_t column = 0; column < columns; ++column) {
            const QString& cell = cells[row + column];
            text += cell;
            blank = blank && cell.trimmed().isEmpty();
            if (column + 1 < columns) {
                // Fills up to the column's width plus the two blanks between columns: a cell of 3
                // characters in a column 5 wide gets 5 + 2 - 3 = 4 blanks. The last column is not
                // filled, so it adds no trailing blanks.
                text.resize(text.size() + widths[column] + 2 - cell.size(), QLatin1Char(' '));
            }
        }
        // The padding is already in the text by now, so the line is cut back to its start.
        if (blank) {
            text.truncate(lineStart);
        }
        text += QLatin1Char('\n');
    }
    return text;
}

void addOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(QStringLiteral("csv"),
                                        QStringLiteral("Write the table as CSV, as the window saves it.")));
    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("t"), QStringLiteral("tag")},
        QStringLiteral("A tag to read: a keyword such as PatientName or gggg,eeee. Repeat for more columns."),
        QStringLiteral("TAG")));
    parser.addPositionalArgument(QStringLiteral("PATH"),
                                 QStringLiteral("A DICOM file, or a folder whose files are all read."),
                                 QStringLiteral("PATH..."));
}

ExitStatus run(const QCommandLineParser& parser)
{
    std::vector<DcmTag> tags;
    for (const QString& text : parser.values(QStringLiteral("t"))) {
        tags.push_back(parseTag(text));
    }
    if (tags.empty()) {
        throw UsageError("no tag chosen: give at least one -t TAG");
    }
    std::vector<std::filesystem::path> paths;
    for (const QString& path : parser.positionalArguments()) {
        const QFileInfo info(path);
        // QFileInfo::exists follows links and is false for a link whose target is gone. Such a
        // link is let through to the task instead of being refused as wrong use.
        if (!info.exists() && !info.isSymLink()) {
            throw UsageError(QStringLiteral("'%1' does not exist").arg(path).toStdString());
        }
        // encodeName gives the bytes that the file system uses for the name.
        paths.emplace_back(QFile::encodeName(path).toStdString());
    }
    if (paths.empty()) {
        throw UsageError("no PATH given");
    }

    // The task is declared last and so destroyed first, while the reporter and the log that it is
    // connected to still exist.
    Reporter reporter;
    ConsoleLog log(Verbosity::Quiet);
    log.listen(reporter);
    DumpTagsTask task(tags, paths, &reporter);
    bool written = false;
    const bool csv = parser.isSet(QStringLiteral("csv"));
    // Written by the job's thread as the job ends: the rows are not copied to cross to this one.
    QObject::connect(
        &task, &DumpTagsTask::dumpSucceeded, &log,
        [&](const std::vector<DumpTagsResult>& results) {
            if (csv) {
                // The pointers refer to the signal's own rows and are used only within this call.
                std::vector<const DumpTagsResult*> rows;
                for (const DumpTagsResult& result : results) {
                    rows.push_back(&result);
                }
                writeOutBytes(dumpTagsCsv(tags, rows));
            } else {
                writeOut(alignedTable(tags, results));
            }
            written = true;
        },
        Qt::DirectConnection);
    const bool stopped = runJob(task, log);
    // The handler may have run on the job's thread; its flag is read only after runJob has
    // returned.
    if (!written) {
        log.write(stopped ? QStringLiteral("Stopped before every file was read; no table written")
                          : QStringLiteral("No table written"),
                  stopped ? MessageCategory::Warning : MessageCategory::Error);
        return stopped ? PartlyDone : Failed;
    }
    // The table was written, but errors logged on the way mean that some of the work was not done.
    return log.errorCount() > 0 ? PartlyDone : Done;
}

const SubcommandRegistration registration{
    {QStringLiteral("tags"), QStringLiteral("Write chosen tags of DICOM files as a table, one row per file."),
     QStringLiteral("[--csv] -t TAG [-t TAG]... PATH..."), addOptions, run}};

} // namespace

} // namespace Quillon::Cli
