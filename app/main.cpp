#include "app/CommandLine.h"
#include "app/WindowMain.h"
#include "cli/Frame.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#ifndef ORVANE_WINDOW_MODULE_FROM_BIN
#error "ORVANE_WINDOW_MODULE_FROM_BIN must name the window module's path relative to the program's folder"
#endif

namespace {

// The folder that holds the running program, with a slash at its end; empty when it cannot be told.
std::string programFolder()
{
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    const std::string program(path.data(), static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/') + 1);
}

// Loads the window's module, beside the program (as built, or a folder that holds both) or where it is
// installed, and runs it.
int runWindow(int argc, char* argv[])
{
    const std::string folder = programFolder();
    std::string failure;
    for (const std::string& candidate :
         {folder + ORVANE_WINDOW_MODULE, folder + ORVANE_WINDOW_MODULE_FROM_BIN}) {
        if (::access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            failure = ::dlerror();
            break;
        }
        const auto entry =
            reinterpret_cast<decltype(&orvaneWindowMain)>(::dlsym(module, ORVANE_WINDOW_ENTRY));
        if (!entry) {
            failure = ::dlerror();
            break;
        }
        return entry(argc, argv, Quillon::Cli::subcommandList().toUtf8().constData());
    }
    if (failure.empty()) {
        failure =
            "the module " ORVANE_WINDOW_MODULE " is neither beside the program nor where it is installed";
    }
    std::fprintf(stderr, "orvane: the window cannot be opened: %s\n", failure.c_str());
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A subcommand as the first argument runs without the window, its settings and its log files.
    if (const std::optional<int> status = Quillon::Cli::runSubcommand(argc, argv)) {
        // Everything the subcommand wrote goes out; the statics (the toolkit's dictionary of several thousand
        // entries among them) need no tearing down at the end of the process.
        std::fflush(nullptr);
        std::_Exit(*status);
    }
    if (const std::optional<int> answered =
            Quillon::ProgramCommandLine(argc, argv, Quillon::Cli::subcommandList()).answer(argc, argv)) {
        return *answered;
    }
    return runWindow(argc, argv);
}
