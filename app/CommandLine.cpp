#include "app/CommandLine.h"
#include "cli/Frame.h"
#include "config/BuildInfo.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

namespace Quillon {

std::optional<int> answerCommandLine(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    // As the QApplication reads them: "-reverse" is one option, not "-r -e -v ...".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QCoreApplication::translate(
            "Quillon::CommandLine",
            "DICOM tools: echo, find, store and storage commitment against a remote "
            "node; dump, tag table and diff of DICOM files.\n"
            "Qt's standard options (-platform, -style, -reverse, ...) are accepted.\n\n"
            "Subcommands, which run without a window (orvane SUBCOMMAND --help shows "
            "the options of one):\n") +
        Cli::subcommandList());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // Options the parser does not know belong to Qt or are ignored, as before: not an error here.
    parser.parse(arguments);
    const bool helpAll = parser.isSet("help-all");
    if (!parser.isSet(help) && !parser.isSet(version) && !helpAll) {
        return std::nullopt;
    }
    if (helpAll) {
        // Qt lists its own options only with its application object running; the offscreen platform needs no
        // display. The parser prints the text and ends the process.
        char platformOption[] = "-platform";
        char offscreen[] = "offscreen";
        char* qtArgv[] = {argv[0], platformOption, offscreen, nullptr};
        int qtArgc = 3;
        QApplication app(qtArgc, qtArgv);
        parser.process(QStringList{arguments.first(), "--help-all"});
    }
    // The help text names the program as it was called, which it takes from the application object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Orvane");
    QCoreApplication::setApplicationVersion(BuildInfo::version);
    const QString answer = parser.isSet(help)
                               ? parser.helpText()
                               : QString("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                        QCoreApplication::applicationVersion());
    std::fputs(answer.toLocal8Bit().constData(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace Quillon
