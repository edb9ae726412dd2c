/*
 * Keeps the program's subcommands in one list ordered by name. Static registration objects fill it
 * through their constructor at program start; listing and lookup then read it.
 */
#include "cli/Subcommand.h"

#include <algorithm>
#include <utility>

namespace Quillon::Cli {

namespace {

std::vector<Subcommand>& registry()
{
    // Built at the first call, so registrations in other files may run before this file's globals
    // are initialised.
    static std::vector<Subcommand> all;
    return all;
}

} // namespace

const std::vector<Subcommand>& subcommands()
{
    return registry();
}

const Subcommand* findSubcommand(const QString& name)
{
    const std::vector<Subcommand>& all = registry();
    const auto found =
        std::find_if(all.begin(), all.end(), [&name](const Subcommand& entry) { return entry.name == name; });
    return found == all.end() ? nullptr : &*found;
}

SubcommandRegistration::SubcommandRegistration(Subcommand subcommand)
{
    std::vector<Subcommand>& all = registry();
    const auto place = std::find_if(all.begin(), all.end(), [&subcommand](const Subcommand& entry) {
        return entry.name > subcommand.name;
    });
    // Inserting moves entries, so pointers from findSubcommand hold only until the next
    // registration.
    all.insert(place, std::move(subcommand));
}

} // namespace Quillon::Cli
