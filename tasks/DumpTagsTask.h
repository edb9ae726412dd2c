#pragma once

#include "tasks/Task.h"

#include <QMetaType>
#include <QString>

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/ofstd/ofcond.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DcmFileFormat;

namespace Quillon {

class Reporter;

// The chosen tags of one file.
struct DumpTagsResult
{
    // As the job reached it: a chosen file as chosen, a file in a chosen folder as the folder joined with the
    // entry's relative path.
    std::filesystem::path sourcePath;
    // One pair per tag of the job, in the job's order; the text is empty when the tag could not be read.
    std::vector<std::pair<DcmTag, QString>> tagValues;
};

// Reads chosen tags from chosen files and from every regular file in chosen folders, and logs what it does.
//
// Files are read two at a time on two threads while the rows keep the order in which the walk met the files,
// and their log lines stay in that order too. Of a plain file only the wanted elements are parsed, found by a
// scan of its start; any other file is parsed only up to the last wanted tag when every wanted tag of the
// data set lies before the pixel data and the file has a meta header, otherwise whole; a small file, and the
// start of a larger one that holds all the job needs, are parsed in memory.
class DumpTagsTask : public Task
{
    Q_OBJECT

public:
    DumpTagsTask(std::vector<DcmTag> tags, std::vector<std::filesystem::path> paths, Reporter* reporter);

    void run() override;

    // Reads the job's tags from one file and logs it. Nothing when the file cannot be loaded (or is no
    // regular file): it gets no row.
    std::optional<DumpTagsResult> dumpFileTags(const std::filesystem::path& path);

signals:
    // Every file has been read; one result per loadable file, in walk order.
    void dumpSucceeded(std::vector<DumpTagsResult> result);
    // How many files have been read so far, loadable or not; sent now and then while the job runs.
    void filesRead(int count);

private:
    struct FileReading;
    struct Step;
    class SecondReader;

    // knownRegular: the walk found a regular file there, so its kind need not be looked up again.
    FileReading readFile(const std::filesystem::path& path, bool knownRegular) const;
    OFCondition load(const std::filesystem::path& path, std::unique_ptr<DcmFileFormat>& file) const;
    void report(const FileReading& reading);
    bool readSteps(std::vector<Step>& steps, std::vector<DumpTagsResult>& results, int& count,
                   std::unique_ptr<SecondReader>& second);

    const std::vector<DcmTag> m_tags;
    const std::vector<std::filesystem::path> m_paths;
    Reporter* const m_reporter;
    // The dictionary names of the tags, looked up once: a DcmTag caches its name on first use, which two
    // reading threads must not do at the same time.
    std::vector<std::string> m_tagNames;
    std::vector<DcmTagKey> m_tagKeys;
    // Where parsing a data set may stop: the tag after the last wanted one, or undefined to read it all.
    DcmTagKey m_stopTag;
};

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::DumpTagsResult)
Q_DECLARE_METATYPE(std::vector<Quillon::DumpTagsResult>)
