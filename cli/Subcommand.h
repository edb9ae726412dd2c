#pragma once

#include <QString>

#include <stdexcept>
#include <vector>

class QCommandLineParser;

namespace Quillon::Cli {

// How a subcommand ends, as the process's exit status.
enum ExitStatus
{
    Done = 0,      // everything that had to be done was done
    Failed = 1,    // the job failed
    WrongUse = 2,  // the command line is wrong; nothing was done
    PartlyDone = 3 // some of the work was not done, or the job was stopped with work left
};

// A wrong command line, in words ("invalid port '0'"). Thrown before anything is sent; the frame prints it
// with the subcommand's short usage and ends with WrongUse.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One subcommand of "orvane SUBCOMMAND": its name, its line in "orvane --help", its arguments as the usage
// shows them after the options, the options it adds to the parser (beside --help, which the frame adds) and
// what it does. run() is called on the main thread with the parsed command line and a running
// QCoreApplication; it returns the exit status and throws UsageError for a wrong command line.
struct Subcommand
{
    QString name;
    QString summary;
    QString arguments;
    void (*addOptions)(QCommandLineParser& parser);
    ExitStatus (*run)(const QCommandLineParser& parser);
};

// Every registered subcommand, by name.
const std::vector<Subcommand>& subcommands();
const Subcommand* findSubcommand(const QString& name);

// Registers a subcommand when the program starts: each subcommand's file holds one such object.
class SubcommandRegistration
{
public:
    explicit SubcommandRegistration(Subcommand subcommand);
};

} // namespace Quillon::Cli
