#pragma once

#include <QString>

#include <cstdio>
#include <string>
#include <unordered_set>

namespace Quillon::Cli {

// The store's journal: one line per instance that the peer confirmed, the SOP Instance UID, a tab, the file's
// absolute path in UTF-8 and a newline, written and flushed as it goes. A run with the same journal leaves
// the files it lists alone. A last line without its newline (cut off by a power loss) is not taken, and
// appending starts on a new line.
class Journal
{
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Reads the paths the file lists (a missing file lists none) and opens it for appending. Returns an
    // error in words, empty on success.
    QString open(const QString& fileName);

    bool lists(const std::string& absolutePath) const { return m_paths.count(absolutePath) > 0; }
    std::size_t size() const { return m_paths.size(); }

    // Appends a line and flushes it; false when it could not be written.
    bool append(const std::string& sopInstanceUid, const std::string& absolutePath);

private:
    std::unordered_set<std::string> m_paths;
    std::FILE* m_file = nullptr;
};

} // namespace Quillon::Cli
