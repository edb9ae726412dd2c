#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/Subcommand.h"
#include "tasks/DumpDiff.h"
#include "tasks/DumpTask.h"

#include <QCommandLineParser>

#include <algorithm>
#include <utility>

namespace Quillon::Cli {

namespace {

// Lines first to last (counted from 1) as diff(1) names them: "3", "3,5", or the line before an empty range.
QString lineRange(int first, int last)
{
    if (last < first) {
        return QString::number(first - 1);
    }
    return first == last ? QString::number(first) : QStringLiteral("%1,%2").arg(first).arg(last);
}

// The differing positions as diff(1)'s normal format: each run of neighbouring positions is one hunk that
// changes ("c"), deletes ("d") or adds ("a") lines, followed by the left lines ("< ") and the right ("> ").
QString normalDiff(const QStringList& left, const QStringList& right, const std::vector<int>& positions)
{
    QString text;
    for (std::size_t start = 0; start < positions.size();) {
        std::size_t end = start + 1;
        while (end < positions.size() && positions[end] == positions[end - 1] + 1) {
            ++end;
        }
        const int first = positions[start];
        const int last = positions[end - 1];
        const int leftLast = std::min(last, static_cast<int>(left.size()) - 1);
        const int rightLast = std::min(last, static_cast<int>(right.size()) - 1);
        const bool hasLeft = leftLast >= first;
        const bool hasRight = rightLast >= first;
        const QChar action = hasLeft && hasRight ? QLatin1Char('c')
                             : hasLeft           ? QLatin1Char('d')
                                                 : QLatin1Char('a');
        text += lineRange(first + 1, leftLast + 1) + action + lineRange(first + 1, rightLast + 1) +
                QLatin1Char('\n');
        for (int i = first; i <= leftLast; ++i) {
            text += QStringLiteral("< ") + left[i] + QLatin1Char('\n');
        }
        if (hasLeft && hasRight) {
            text += QStringLiteral("---\n");
        }
        for (int i = first; i <= rightLast; ++i) {
            text += QStringLiteral("> ") + right[i] + QLatin1Char('\n');
        }
        start = end;
    }
    return text;
}

void addOptions(QCommandLineParser& parser)
{
    parser.addPositionalArgument(QStringLiteral("FILE1"), QStringLiteral("The left DICOM file."));
    parser.addPositionalArgument(QStringLiteral("FILE2"), QStringLiteral("The right DICOM file."));
}

// Same 0, different 1, trouble 2, as diff(1) says it.
ExitStatus run(const QCommandLineParser& parser)
{
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2) {
        throw UsageError("diff takes two files, FILE1 and FILE2");
    }
    ConsoleLog log(Verbosity::Quiet);
    DumpTask task(std::vector<QString>{files[0], files[1]});
    ExitStatus status = WrongUse;
    QObject::connect(&task, &DumpTask::dumpSucceeded, &log,
                     [&log](const QString&, const QString&, const QString& notice) {
                         if (!notice.isEmpty()) {
                             log.write(notice, MessageCategory::Warning);
                         }
                     });
    QObject::connect(&task, &DumpTask::dumpsSucceeded, &log,
                     [&](const std::vector<std::pair<QString, QString>>& dumps) {
                         if (dumps.size() != 2) {
                             return;
                         }
                         const QStringList left = dumpLines(dumps[0].second);
                         const QStringList right = dumpLines(dumps[1].second);
                         const std::vector<int> positions = differingLines(left, right);
                         writeOut(normalDiff(left, right, positions));
                         status = positions.empty() ? Done : Failed;
                     });
    QObject::connect(&task, &DumpTask::dumpFailed, &log, [&log](const QString& message, const QString& path) {
        log.write(QStringLiteral("Dumping '%1' failed: %2").arg(path, message), MessageCategory::Error);
    });
    runJob(task, log);
    return status;
}

const SubcommandRegistration registration{
    {QStringLiteral("diff"),
     QStringLiteral(
         "Compare the dumps of two DICOM files line by line; exit 0 same, 1 different, 2 trouble."),
     QStringLiteral("FILE1 FILE2"), addOptions, run}};

} // namespace

} // namespace Quillon::Cli
