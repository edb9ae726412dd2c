#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

class DcmOutputStream;

namespace Quillon::Dicom {

// How received instances are sorted into the folder.
enum class FolderLayout
{
    Study, // FOLDER/<StudyInstanceUID>/<SeriesInstanceUID>/<SOPInstanceUID>.dcm
    Flat   // FOLDER/<SOPInstanceUID>.dcm
};

// The writes that make a received file durable. The writer does all its writing and flushing through one of
// these; a test hands it one that fails (with ENOSPC, say) at a chosen moment. All follow the system calls:
// they return -1 and set errno on failure.
class FileWrites
{
public:
    virtual ~FileWrites() = default;
    virtual ssize_t write(int descriptor, const void* data, size_t size);
    // A folder's entries to disk.
    virtual int fsync(int descriptor);
    // A file's data to disk, with its size and whatever else reading it back needs (fdatasync): its times
    // are left to the system.
    virtual int fdatasync(int descriptor);
};

// The name of the hidden folder inside the receiving folder where data sets arrive before they are kept.
extern const char* const incomingFolderName;

// The file name of a UID: the UID itself when it is digits and dots only; else every byte that is not a
// digit or a dot is written as %XX (upper-case hex), so no UID names a path outside its folder. Nothing when
// the UID cannot name a file at all: empty, "." or "..", or longer than 64 characters.
std::optional<std::string> uidFileName(const std::string& uid);

// What a kept file holds and where it went.
struct KeptFile
{
    std::string path;
    // The same SOP Instance UID had arrived before with the same data set; path names that earlier file.
    bool duplicate = false;
    std::uint64_t size = 0;
    std::string sopClassUid;
    std::string sopInstanceUid;
    std::string studyInstanceUid;
    std::string seriesInstanceUid;
    std::string transferSyntaxUid;
    std::string patientName; // UTF-8
    std::string studyDate;
    std::string modality;
    // Said about the file on the way, for the log as Warnings: a UID that had to be encoded, a data set kept
    // beside another one of the same UID.
    std::vector<std::string> warnings;
};

// The Error Comment of a failure status in words, for a failure that gives none of its own.
std::string keepFailureComment(unsigned short status);

// Why a received data set was not kept, and the status that answers its C-STORE. The reason (what()) is for
// the log and may name folders and files; the comment goes to the caller as the Error Comment and names
// neither: at most 64 characters saying what failed, never where (the status in words when none is given).
class KeepFailure : public std::runtime_error
{
public:
    KeepFailure(unsigned short status, const std::string& reason, const std::string& comment = {})
        : std::runtime_error(reason), status(status),
          comment((comment.empty() ? keepFailureComment(status) : comment).substr(0, 64))
    {
    }
    const unsigned short status;
    const std::string comment;
};

// C-STORE failure statuses.
constexpr unsigned short statusOutOfResources = 0xA700;
constexpr unsigned short statusProcessingFailure = 0x0110;
constexpr unsigned short statusCannotUnderstand = 0xC000;
constexpr unsigned short statusDataSetDoesNotMatch = 0xA900;

class ReceivedFileWriter;

// Removes the temporary files of every data set that is still arriving in this process, for a process that
// must end at once (it will not answer their senders); returns how many it removed. Thread-safe.
std::size_t removeFilesInFlight();

// One data set on its way into a temporary file of the hidden folder. The file meta header is written at
// once; stream() takes the data set's bytes exactly as they arrive. Destroyed without having been kept, the
// temporary file is removed.
class IncomingFile
{
public:
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    DcmOutputStream& stream();
    // The reason in words when a write has failed, such as "No space left on device"; empty before.
    std::string writeError() const;

private:
    friend class ReceivedFileWriter;

    // Removes the temporary files of every data set that is still arriving in this process, for a process
    // that must end at once (it will not answer their senders); returns how many it removed. Thread-safe.
    std::size_t removeFilesInFlight();
    IncomingFile() = default;

    class Consumer;
    // The temporary file's name, known to removeFilesInFlight() while it is set; empty once the file has
    // been kept or removed.
    void setPath(std::string path);
    std::string m_path;
    int m_descriptor = -1;
    std::uint64_t m_metaLength = 0;
    // What the meta header says.
    std::string m_sopClassUid;
    std::string m_sopInstanceUid;
    std::string m_transferSyntaxUid;
    std::unique_ptr<Consumer> m_consumer;
    std::unique_ptr<DcmOutputStream> m_stream;
};

// Keeps received data sets as DICOM files in a folder: the data set exactly as it arrived behind a file meta
// header of ours, sorted by the layout, never replacing a file. Thread-safe: several associations may write
// through one writer at once.
class ReceivedFileWriter
{
public:
    ReceivedFileWriter(std::string folder, FolderLayout layout, std::shared_ptr<FileWrites> writes = {});

    // Creates the folder and its hidden folder for incoming files when missing, and removes the temporary
    // files that a crash or a kill left there (those no running writer holds). Throws Exception with the
    // reason when the folder cannot be made or written.
    void prepare();

    const std::string& folder() const { return m_folder; }

    // A new temporary file for the data set of one C-STORE; the meta header names the SOP class and instance
    // of the request, the transfer syntax it arrives in and the calling AE title. A folder removed meanwhile
    // is made again. Throws KeepFailure (out of resources) when the file cannot be made.
    std::unique_ptr<IncomingFile> create(const std::string& sopClassUid, const std::string& sopInstanceUid,
                                         const std::string& transferSyntaxUid, const std::string& sourceAet);

    // Makes the whole received data set durable and puts it in its place: the file is flushed to disk, read
    // for its UIDs, renamed into the layout without replacing anything and the folder is flushed. A file
    // whose SOP Instance UID is there with the same data set (compared after the meta header) is not kept
    // twice; with another data set it is kept beside it as <UID>-2.dcm, -3, ... Throws KeepFailure: out of
    // resources when the disk or folder fails; cannot understand when the data set cannot be read, nests
    // sequences deeper than maxSequenceDepth, or a UID cannot name a file; data set does not match when its
    // SOP Instance or Class UID is not the request's. The temporary file is gone afterwards in every case.
    KeptFile keep(IncomingFile& file);

private:
    std::string m_folder;
    std::string m_incoming;
    FolderLayout m_layout;
    std::shared_ptr<FileWrites> m_writes;
};

} // namespace Quillon::Dicom
