#include "cli/Frame.h"

#include "cli/ConsoleLog.h"
#include "cli/Subcommand.h"
#include "config/BuildInfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/oflog/oflog.h>

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace Quillon::Cli {

namespace {

QString shortUsage(const Subcommand& subcommand)
{
    return QStringLiteral("Usage: orvane %1 [options] %2\nTry 'orvane %1 --help' for more.\n")
        .arg(subcommand.name, subcommand.arguments);
}

int wrongUse(const Subcommand& subcommand, const QString& message)
{
    writeError(QStringLiteral("orvane %1: %2\n%3").arg(subcommand.name, message, shortUsage(subcommand)));
    return WrongUse;
}

} // namespace

QString subcommandList()
{
    QString list;
    for (const Subcommand& subcommand : subcommands()) {
        list += QStringLiteral("  %1  %2\n").arg(subcommand.name, -8).arg(subcommand.summary);
    }
    return list;
}

std::optional<int> runSubcommand(int argc, char* argv[])
{
    if (argc < 2) {
        return std::nullopt;
    }
    const Subcommand* subcommand = findSubcommand(QString::fromLocal8Bit(argv[1]));
    if (!subcommand) {
        return std::nullopt;
    }
    // The toolkit's own logger would write its lines to standard error beside the job's, in a look of its
    // own: what matters of them reaches the job's log as its messages.
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    // Every subcommand needs the toolkit's dictionary, whose loading (text files of some thousand entries)
    // is the longest part of the start: it is loaded on a thread of its own while the command line is read
    // and the job is set up. The toolkit's lock makes whoever needs the dictionary first wait for it.
    try {
        std::thread([] {
            dcmDataDict.rdlock();
            dcmDataDict.rdunlock();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the dictionary is loaded when it is first needed.
    }

    // The application sees "orvane SUBCOMMAND" as the program's name, which the help's usage line shows.
    QByteArray programName = QStringLiteral("orvane %1").arg(subcommand->name).toLocal8Bit();
    std::vector<char*> arguments{programName.data()};
    for (int i = 2; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    int count = argc - 1;
    QCoreApplication app(count, arguments.data());
    QCoreApplication::setApplicationName(QStringLiteral("orvane"));
    QCoreApplication::setApplicationVersion(BuildInfo::version);

    QCommandLineParser parser;
    parser.setApplicationDescription(subcommand->summary);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOption(help);
    subcommand->addOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        return wrongUse(*subcommand, parser.errorText());
    }
    if (parser.isSet(help)) {
        writeOut(parser.helpText());
        return Done;
    }
    try {
        return subcommand->run(parser);
    } catch (const UsageError& e) {
        return wrongUse(*subcommand, QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        writeError(QStringLiteral("E: %1\n").arg(QString::fromStdString(e.what())));
        return Failed;
    }
}

} // namespace Quillon::Cli
