#pragma once

#include <optional>

namespace Quillon {

// Answers "--help" and "--version" (also "-h" and "-v") before any window or display is needed: prints the
// answer on standard output and returns the exit code. Returns nothing when the program is to start as usual;
// everything else on the command line, Qt's own options included, is left to the QApplication.
std::optional<int> answerCommandLine(int argc, char* argv[]);

} // namespace Quillon
