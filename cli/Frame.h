#pragma once

#include <QString>

#include <optional>

namespace Quillon::Cli {

// Runs "orvane SUBCOMMAND ..." when the first argument names a subcommand: headless, with a QCoreApplication
// and no settings or log files, and returns the exit status. Returns nothing for any other command line,
// which then belongs to the window.
std::optional<int> runSubcommand(int argc, char* argv[]);

// The subcommands with their summaries, one per line, for "orvane --help".
QString subcommandList();

} // namespace Quillon::Cli
