#include "tasks/DumpTagsTask.h"

#include "dicom/CharacterSet.h"
#include "dicom/Exception.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"
#include "tasks/FileWalk.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace Quillon {

namespace {

// How many walked entries are read side by side before their lines and rows are handed on: small enough for
// the log and the count to move steadily, large enough to keep both threads busy.
constexpr std::size_t batchSize = 64;

constexpr Uint16 metaHeaderGroup = 0x0002;

std::string text(const fs::path& path)
{
    return path.u8string();
}

// The tag right after the last wanted tag of the data set, where parsing may stop; undefined (read it all)
// when a wanted tag lies at or after the pixel data, whose element is what makes a file large.
DcmTagKey stopTagFor(const std::vector<DcmTag>& tags)
{
    DcmTagKey last(0x0000, 0x0000);
    for (const DcmTag& tag : tags) {
        if (tag.getGroup() != metaHeaderGroup && last < tag) {
            last = tag;
        }
    }
    if (!(last < DCM_PixelData)) {
        return DCM_UndefinedTagKey;
    }
    return last.getElement() < 0xFFFF ? DcmTagKey(last.getGroup(), last.getElement() + 1)
                                      : DcmTagKey(last.getGroup() + 1, 0x0000);
}

} // namespace

// A second thread that reads beside the walking one, kept for the whole job: a thread started for each batch
// would cost a good part of what reading the batch takes.
class DumpTagsTask::SecondReader
{
public:
    SecondReader()
    {
        try {
            m_thread = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            // No second thread to be had: the walking thread reads everything.
        }
    }
    ~SecondReader()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    SecondReader(const SecondReader&) = delete;
    SecondReader& operator=(const SecondReader&) = delete;

    bool running() const { return m_thread.joinable(); }

    // Runs work on the second thread; finish() returns once it has run.
    void start(std::function<void()> work)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_work = std::move(work);
        }
        m_changed.notify_all();
    }
    void finish()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_work; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_quit || m_work; });
            if (m_quit) {
                return;
            }
            lock.unlock();
            m_work();
            lock.lock();
            m_work = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_work;
    bool m_quit = false;
    std::thread m_thread;
};

// What reading one file gave: its log lines, in order, and its row if it has one.
struct DumpTagsTask::FileReading
{
    std::vector<std::pair<MessageCategory, std::string>> messages;
    std::optional<DumpTagsResult> result;
};

// One entry met by the walk: a file to read or a line to log.
struct DumpTagsTask::Step
{
    fs::path path;
    WalkedKind kind = WalkedKind::File;
    // What the walk said instead of handing out a file, and how grave it is.
    std::string walkNote;
    MessageCategory walkNoteCategory = MessageCategory::Warning;
    FileReading reading;
};

DumpTagsTask::DumpTagsTask(std::vector<DcmTag> tags, std::vector<fs::path> paths, Reporter* reporter)
    : m_tags(std::move(tags)), m_paths(std::move(paths)), m_reporter(reporter), m_stopTag(stopTagFor(m_tags))
{
    qRegisterMetaType<DumpTagsResult>("Quillon::DumpTagsResult");
    qRegisterMetaType<std::vector<DumpTagsResult>>("std::vector<DumpTagsResult>");
    for (const DcmTag& tag : m_tags) {
        DcmTag copy(tag);
        m_tagNames.emplace_back(copy.getTagName());
        m_tagKeys.push_back(tag);
    }
}

void DumpTagsTask::run()
{
    if (m_tags.empty()) {
        m_reporter->error("No tags to dump");
        return;
    }
    if (m_paths.empty()) {
        m_reporter->error("No paths to dump");
        return;
    }
    try {
        std::vector<DumpTagsResult> results;
        std::vector<Step> steps;
        int count = 0;
        std::unique_ptr<SecondReader> second;
        // Whatever the walk passes over is named where it was met: in a Warning what it skips on purpose
        // (a pipe, a device, a link to a folder, a link loop), in an Error a folder it cannot read. A chosen
        // entry that is missing or no regular file is handed on, so that its line says why it has no row.
        const bool walked = walkFiles(
            m_paths,
            [&](const fs::path& path, WalkedKind kind) {
                if (isCanceled()) {
                    return false;
                }
                steps.push_back(Step{path, kind, {}, MessageCategory::Warning, {}});
                return steps.size() < batchSize || readSteps(steps, results, count, second);
            },
            [&](const std::string& warning) {
                steps.push_back(Step{{}, WalkedKind::File, warning, MessageCategory::Warning, {}});
            },
            [&](const std::string& error) {
                steps.push_back(Step{{}, WalkedKind::File, error, MessageCategory::Error, {}});
            });
        if (!walked || isCanceled() || !readSteps(steps, results, count, second)) {
            return;
        }
        emit dumpSucceeded(std::move(results));
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Dumping tags failed: {}", e.what()));
    }
}

std::optional<DumpTagsResult> DumpTagsTask::dumpFileTags(const fs::path& path)
{
    FileReading reading = readFile(path, false);
    report(reading);
    return std::move(reading.result);
}

// Reads the steps' files on this thread and, where there is more than one file, on a second one (started
// the first time it is needed); then logs every step and collects the rows in walk order. False when the job
// was asked to stop meanwhile.
bool DumpTagsTask::readSteps(std::vector<Step>& steps, std::vector<DumpTagsResult>& results, int& count,
                             std::unique_ptr<SecondReader>& second)
{
    std::atomic<std::size_t> next{0};
    const auto readSome = [this, &steps, &next] {
        for (std::size_t i = next++; i < steps.size() && !isCanceled(); i = next++) {
            if (!steps[i].walkNote.empty()) {
                continue;
            }
            // Nothing may leave the second thread: a failure (out of memory, say) stays with its file.
            try {
                steps[i].reading = readFile(steps[i].path, steps[i].kind == WalkedKind::File);
            } catch (const std::exception& e) {
                steps[i].reading = FileReading{};
                steps[i].reading.messages.emplace_back(MessageCategory::Error, "Dumping tags for file '" +
                                                                                   text(steps[i].path) +
                                                                                   "' failed: " + e.what());
            }
        }
    };
    const auto files =
        std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.walkNote.empty(); });
    if (files > 1 && !second && std::thread::hardware_concurrency() > 1) {
        second = std::make_unique<SecondReader>();
    }
    const bool shared = files > 1 && second && second->running();
    if (shared) {
        second->start(readSome);
    }
    readSome();
    if (shared) {
        second->finish();
    }
    if (isCanceled()) {
        return false;
    }
    for (Step& step : steps) {
        if (!step.walkNote.empty()) {
            if (step.walkNoteCategory == MessageCategory::Error) {
                m_reporter->error(step.walkNote);
            } else {
                m_reporter->warning(step.walkNote);
            }
            continue;
        }
        report(step.reading);
        ++count;
        if (step.reading.result) {
            results.push_back(std::move(*step.reading.result));
        }
    }
    steps.clear();
    emit filesRead(count);
    return true;
}

void DumpTagsTask::report(const FileReading& reading)
{
    for (const auto& [category, message] : reading.messages) {
        switch (category) {
        case MessageCategory::Error:
            m_reporter->error(message);
            break;
        case MessageCategory::Warning:
            m_reporter->warning(message);
            break;
        default:
            m_reporter->info(message);
            break;
        }
    }
}

// Loads the file as far as the job needs it: of a plain file only the wanted elements, found by a scan of its
// start; of any other up to the stop tag (from memory where the file is small or what the job needs lies at
// its start), leaving long values on disk.
OFCondition DumpTagsTask::load(const fs::path& path, std::unique_ptr<DcmFileFormat>& file) const
{
    file = std::make_unique<DcmFileFormat>();
    if (Dicom::loadElements(*file->getDataset(), path, m_tagKeys, DCM_MaxReadLength)) {
        return EC_Normal;
    }
    OFCondition loaded = Dicom::loadFileUntilTag(*file, path, DCM_MaxReadLength, m_stopTag);
    if (loaded.good() && m_stopTag != DCM_UndefinedTagKey && file->getMetaInfo()->card() == 0) {
        // Without a meta header the toolkit guesses the encoding from the first bytes, and any other file
        // passes for a data set whose first tag lies past the stop. Only a complete parse tells them apart.
        loaded = Dicom::loadFileUntilTag(*file, path, DCM_MaxReadLength);
    }
    return loaded;
}

DumpTagsTask::FileReading DumpTagsTask::readFile(const fs::path& path, bool knownRegular) const
{
    FileReading reading;
    const std::string pathText = text(path);
    reading.messages.emplace_back(MessageCategory::Info, fmt::format("Dumping tags for file '{}'", pathText));
    try {
        if (!knownRegular) {
            Dicom::requireRegularFile(path);
        }
    } catch (const Dicom::Exception& e) {
        // A pipe or a device is skipped on purpose, never opened: nothing is lost.
        reading.messages.emplace_back(
            MessageCategory::Warning,
            fmt::format("Dumping tags for file '{}' skipped: {}.", pathText, e.what()));
        return reading;
    }

    std::unique_ptr<DcmFileFormat> file;
    const OFCondition loaded = load(path, file);
    if (loaded.bad()) {
        reading.messages.emplace_back(MessageCategory::Error,
                                      fmt::format("Dumping tags for file '{}' failed: {}.", pathText,
                                                  Dicom::loadFailureText(path, loaded)));
        return reading;
    }
    // (0008,0005) keeps what the file declares. A wanted value that could not be wholly decoded shows U+FFFD
    // where its bytes were, and the log says so.
    const std::vector<Dicom::UndecodedValue> undecoded =
        Dicom::convertToUtf8KeepingDeclaration(*file->getDataset());
    for (const Dicom::UndecodedValue& value : undecoded) {
        const bool wanted = std::any_of(m_tags.begin(), m_tags.end(), [&value](const DcmTag& tag) {
            return value.element.rfind(tag.toString().c_str(), 0) == 0 &&
                   value.element.find(" > ") == std::string::npos;
        });
        if (wanted) {
            reading.messages.emplace_back(
                MessageCategory::Warning,
                fmt::format("File '{}': {}", pathText, Dicom::undecodedMessage(value)));
        }
    }

    DumpTagsResult result{path, {}};
    result.tagValues.reserve(m_tags.size());
    for (std::size_t i = 0; i < m_tags.size(); ++i) {
        const DcmTag& tag = m_tags[i];
        DcmItem* item = tag.getGroup() == metaHeaderGroup ? static_cast<DcmItem*>(file->getMetaInfo())
                                                          : static_cast<DcmItem*>(file->getDataset());
        DcmElement* element = nullptr;
        OFString value;
        OFCondition read = item->findAndGetElement(tag, element, OFFalse);
        if (read.good()) {
            // Every value, backslash-separated as DICOM writes them.
            read = element->getOFStringArray(value, OFTrue);
        }
        if (read.bad()) {
            reading.messages.emplace_back(MessageCategory::Error,
                                          fmt::format("Failed to read tag '{}' from file '{}': {}",
                                                      m_tagNames[i], pathText, read.text()));
            result.tagValues.emplace_back(tag, QString());
        } else {
            result.tagValues.emplace_back(tag,
                                          QString::fromUtf8(value.c_str(), static_cast<int>(value.length())));
        }
    }
    reading.result = std::move(result);
    return reading;
}

} // namespace Quillon
