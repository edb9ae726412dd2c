/*
 * Walks the chosen paths and hands what it finds to a visitor. A chosen path is classified with
 * links followed, while an entry inside a folder is classified by its own kind first, which is how
 * links to folders are told from folders. A false from the visitor passes up through walkFolder
 * and ends walkFiles at once. Counting runs the same walk, so both agree as long as the file
 * system does not change in between.
 */
#include "tasks/FileWalk.h"

#include <fmt/format.h>

#include <system_error>

namespace fs = std::filesystem;

namespace Quillon {

namespace {

std::string text(const fs::path& path)
{
    return path.u8string();
}

void warnUnreadable(const fs::path& folder, const std::error_code& error, const WalkWarning& unreadable)
{
    unreadable(
        fmt::format("Skipping folder '{}' since it cannot be read: {}", text(folder), error.message()));
}

// The entry's own kind (a link as a link). Most file systems give it with the listing, and then no status is
// read for it: a folder of many files costs no call to the system per file.
fs::file_status ownStatus(const fs::directory_entry& entry, std::error_code& error)
{
    // The link test must come first: the two tests below follow links, so a link to a folder would
    // pass for a folder and be walked.
    if (entry.is_symlink(error)) {
        return fs::file_status(fs::file_type::symlink);
    }
    if (entry.is_directory(error)) {
        return fs::file_status(fs::file_type::directory);
    }
    if (entry.is_regular_file(error)) {
        return fs::file_status(fs::file_type::regular);
    }
    return entry.symlink_status(error);
}

// Walks one chosen folder without recursion of the call stack.
bool walkFolder(const fs::path& root, const WalkVisitor& visit, const WalkWarning& warn,
                const WalkWarning& unreadable)
{
    std::vector<fs::directory_iterator> stack;
    std::error_code error;
    stack.emplace_back(root, error);
    // An unreadable root still returns true, since false means that the visitor ended the walk;
    // the next chosen path goes on.
    if (error) {
        warnUnreadable(root, error, unreadable);
        return true;
    }
    // Runs parallel to stack: the last path is the folder that the last iterator lists, so both
    // are pushed and popped together.
    std::vector<fs::path> folders{root};
    while (!stack.empty()) {
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            folders.pop_back();
            continue;
        }
        // A copy, since advancing the iterator below replaces the entry it refers to.
        const fs::path path = it->path();
        std::error_code statusError;
        const fs::file_status own = ownStatus(*it, statusError);
        const fs::file_status target = fs::is_symlink(own) ? it->status(statusError) : own;

        // Advance before a child is pushed: push_back may move the stack's elements and leave the
        // reference dangling. The folder then resumes at its next entry once the child is done.
        it.increment(error);
        if (error) {
            warnUnreadable(folders.back(), error, unreadable);
            // The end iterator makes a later pass pop this folder; the entry read before the
            // failure is still handled below.
            stack.back() = fs::directory_iterator();
        }

        if (fs::is_directory(own)) {
            std::error_code openError;
            fs::directory_iterator child(path, openError);
            if (openError) {
                warnUnreadable(path, openError, unreadable);
            } else {
                stack.push_back(std::move(child));
                folders.push_back(path);
            }
        } else if (fs::is_regular_file(target)) {
            if (!visit(path, WalkedKind::File)) {
                return false;
            }
        } else if (fs::is_directory(target)) {
            warn(fmt::format("Skipping link '{}' to a folder since links inside folders are not followed",
                             text(path)));
        } else {
            warn(fmt::format("Skipping '{}' since it is neither a regular file nor a folder", text(path)));
        }
    }
    return true;
}

} // namespace

bool walkFiles(const std::vector<fs::path>& paths, const WalkVisitor& visit, const WalkWarning& warn,
               const WalkWarning& unreadable)
{
    for (const fs::path& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        bool goOn = true;
        if (fs::is_directory(status)) {
            // Calling an empty std::function throws, so warn stands in for a missing unreadable.
            goOn = walkFolder(path, visit, warn, unreadable ? unreadable : warn);
        } else if (fs::is_regular_file(status)) {
            goOn = visit(path, WalkedKind::File);
        } else if (error || !fs::exists(status)) {
            goOn = visit(path, WalkedKind::Missing);
        } else {
            goOn = visit(path, WalkedKind::Special);
        }
        if (!goOn) {
            return false;
        }
    }
    return true;
}

std::size_t countFiles(const std::vector<fs::path>& paths)
{
    std::size_t count = 0;
    // Missing and special entries count too: a folder with three files plus a path that does not
    // exist give 4.
    walkFiles(
        paths,
        [&count](const fs::path&, WalkedKind) {
            ++count;
            return true;
        },
        [](const std::string&) {});
    return count;
}

} // namespace Quillon
