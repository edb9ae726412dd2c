#include "app/CommandLine.h"
#include "config/BuildInfo.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace Quillon {

ProgramCommandLine::ProgramCommandLine(int argc, char* argv[], const QString& subcommands)
    : m_help(m_parser.addHelpOption()), m_version(m_parser.addVersionOption())
{
    for (int i = 0; i < argc; ++i) {
        m_arguments << QString::fromLocal8Bit(argv[i]);
    }
    // As the QApplication reads them: "-reverse" is one option, not "-r -e -v ...".
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.setApplicationDescription(
        QCoreApplication::translate(
            "Quillon::CommandLine",
            "DICOM tools: echo, find, retrieve, store and storage commitment against a remote "
            "node; a receiver; dump, tag table and diff of DICOM files.\n"
            "Qt's standard options (-platform, -style, -reverse, ...) are accepted.\n\n"
            "Subcommands, which run without a window (orvane SUBCOMMAND --help shows "
            "the options of one):\n") +
        subcommands);
    // Options the parser does not know belong to Qt or are ignored, as before: not an error here.
    m_parser.parse(m_arguments);
}

std::optional<int> ProgramCommandLine::answer(int argc, char* argv[]) const
{
    if ((!m_parser.isSet(m_help) && !m_parser.isSet(m_version)) || asksForHelpAll()) {
        return std::nullopt;
    }
    // The help text names the program as it was called, which it takes from the application object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Orvane");
    QCoreApplication::setApplicationVersion(BuildInfo::version);
    const QString text = m_parser.isSet(m_help)
                             ? m_parser.helpText()
                             : QString("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                      QCoreApplication::applicationVersion());
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void ProgramCommandLine::answerHelpAll()
{
    // The parser prints the text and ends the process.
    m_parser.process(QStringList{m_arguments.first(), "--help-all"});
    std::exit(0);
}

} // namespace Quillon
