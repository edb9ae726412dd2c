#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Quillon {

// What a walk hands out.
enum class WalkedKind
{
    File,    // a regular file, or a link to one
    Missing, // a chosen entry that does not exist or whose status cannot be read
    Special  // a chosen entry that is neither a regular file nor a folder (a pipe, a device, a socket)
};

// Receives each entry of a walk; returns false to end the walk early.
using WalkVisitor = std::function<bool(const std::filesystem::path& path, WalkedKind kind)>;

// Receives a sentence about an entry that the walk passes over.
using WalkWarning = std::function<void(const std::string& text)>;

// Walks the chosen entries in order. A chosen folder (or link to one) is walked recursively in the order the
// file system lists it; every regular file found in it is visited. Links to folders inside it are not
// followed, so no file is visited twice through a link and link loops end. Any other chosen entry is visited
// once, as a File, Missing or Special. Nothing is ever opened but folders.
//
// Named and otherwise passed over: entries inside folders that are links to folders or neither regular files
// nor folders (pipes, devices, link loops, dangling links), which are skipped on purpose, go to warn; a
// folder that cannot be listed, whose files are lost to the walk, goes to unreadable, or to warn when that is
// empty. Never throws for file system errors. Returns false when the visitor ended the walk.
bool walkFiles(const std::vector<std::filesystem::path>& paths, const WalkVisitor& visit,
               const WalkWarning& warn, const WalkWarning& unreadable = {});

// The number of entries that walkFiles visits, without warnings.
std::size_t countFiles(const std::vector<std::filesystem::path>& paths);

} // namespace Quillon
