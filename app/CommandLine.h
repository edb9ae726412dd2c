#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>

namespace Quillon {

// The program's own options, read before any window or display is needed: --help, --help-all and --version
// (also -h and -v), with the subcommands (one per line) in the help text. Everything else on the command
// line, Qt's own options included, is left to the QApplication.
class ProgramCommandLine
{
public:
    ProgramCommandLine(int argc, char* argv[], const QString& subcommands);

    // Answers "--help" and "--version" on standard output and returns the exit code. Returns nothing when the
    // program is to start as usual, and for "--help-all".
    std::optional<int> answer(int argc, char* argv[]) const;

    // "--help-all" lists Qt's own options as well, which only a running QApplication knows.
    bool asksForHelpAll() const { return m_parser.isSet(QStringLiteral("help-all")); }
    // Prints that help and ends the process; call with the QApplication running.
    [[noreturn]] void answerHelpAll();

private:
    QStringList m_arguments;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
};

} // namespace Quillon
