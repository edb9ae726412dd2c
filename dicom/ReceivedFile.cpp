#include "dicom/ReceivedFile.h"

#include "dicom/CharacterSet.h"
#include "dicom/ElementText.h"
#include "dicom/Exception.h"
#include "dicom/FileLoad.h"
#include "dicom/ReceivedDataSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrsh.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcvrul.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

namespace Quillon::Dicom {

namespace {

// Whether a UID may name a file as it stands.
bool digitsAndDotsOnly(const std::string& uid)
{
    return uid.find_first_not_of("0123456789.") == std::string::npos;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// A descriptor closed when the scope ends.
class Descriptor
{
public:
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    ~Descriptor()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

// Flushes a folder's entries to disk.
void syncFolder(const std::string& folder, FileWrites& writes)
{
    const Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() < 0 || writes.fsync(descriptor.get()) != 0) {
        throw KeepFailure(statusOutOfResources, fmt::format("Flushing the folder '{}' to disk failed: {}",
                                                            folder, errorText(errno)));
    }
}

// Makes the folder and those above it that are missing; each new folder's entry is flushed to disk.
void makeFolders(const std::string& folder, FileWrites& writes)
{
    struct stat status
    {
    };
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return;
    }
    const std::string::size_type slash = folder.find_last_of('/');
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    makeFolders(parent, writes);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        throw KeepFailure(statusOutOfResources,
                          fmt::format("Cannot create the folder '{}': {}", folder, errorText(errno)));
    }
    syncFolder(parent, writes);
}

// Where the data set begins in a file whose meta header carries its group length, as ours always does.
std::optional<off_t> dataSetOffset(int descriptor)
{
    std::array<unsigned char, 144> head{};
    if (::pread(descriptor, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
        std::memcmp(head.data() + 128, "DICM", 4) != 0) {
        return std::nullopt;
    }
    const unsigned char groupLengthTag[] = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00};
    if (std::memcmp(head.data() + 132, groupLengthTag, sizeof(groupLengthTag)) != 0) {
        return std::nullopt;
    }
    const std::uint32_t length =
        head[140] | (head[141] << 8) | (head[142] << 16) | (static_cast<std::uint32_t>(head[143]) << 24);
    return static_cast<off_t>(head.size()) + static_cast<off_t>(length);
}

// Whether two files hold the same bytes behind their meta headers.
bool sameDataSet(int received, off_t receivedOffset, const std::string& otherPath)
{
    const Descriptor other(::open(otherPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (other.get() < 0) {
        return false;
    }
    const std::optional<off_t> otherOffset = dataSetOffset(other.get());
    struct stat receivedStatus
    {
    };
    struct stat otherStatus
    {
    };
    if (!otherOffset || ::fstat(received, &receivedStatus) != 0 || ::fstat(other.get(), &otherStatus) != 0 ||
        receivedStatus.st_size - receivedOffset != otherStatus.st_size - *otherOffset) {
        return false;
    }
    std::array<char, 65536> a{};
    std::array<char, 65536> b{};
    off_t left = receivedStatus.st_size - receivedOffset;
    off_t at = 0;
    while (left > 0) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(a.size())));
        if (::pread(received, a.data(), chunk, receivedOffset + at) != static_cast<ssize_t>(chunk) ||
            ::pread(other.get(), b.data(), chunk, *otherOffset + at) != static_cast<ssize_t>(chunk) ||
            std::memcmp(a.data(), b.data(), chunk) != 0) {
            return false;
        }
        left -= static_cast<off_t>(chunk);
        at += static_cast<off_t>(chunk);
    }
    return true;
}

// Renames without replacing: false when the target exists. The target's folder is made when it is missing.
bool renameNoReplace(const std::string& from, const std::string& to, const std::string& folder,
                     FileWrites& writes)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno == ENOENT && ::access(from.c_str(), F_OK) == 0) {
        makeFolders(folder, writes);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == EEXIST) {
            return false;
        }
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throw KeepFailure(statusOutOfResources,
                          fmt::format("Cannot move the received file to '{}': {}", to, errorText(errno)));
    }
    // A file system without the flag: a hard link is made only where no name is, just as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw KeepFailure(statusOutOfResources,
                          fmt::format("Cannot move the received file to '{}': {}", to, errorText(errno)));
    }
    ::unlink(from.c_str());
    return true;
}

// Locks the temporary file for its writer and checks that its name still leads to it: false when another
// writer's clean-up removed it before the lock was taken.
bool lockedInPlace(int descriptor, const std::string& path)
{
    int locked = 0;
    do {
        locked = ::flock(descriptor, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat opened
    {
    };
    struct stat named
    {
    };
    return locked == 0 && ::fstat(descriptor, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The process's umask, read without changing it (umask() itself would change it for every thread for a
// moment): from the kernel's status of the process, 022 when it does not say.
mode_t processUmask()
{
    static const mode_t mask = [] {
        FILE* status = std::fopen("/proc/self/status", "re");
        unsigned int value = 022;
        if (status) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    break;
                }
            }
            std::fclose(status);
        }
        return static_cast<mode_t>(value & 0777);
    }();
    return mask;
}

// The raw value of a UID attribute, padding removed; empty when missing.
std::string uidOf(DcmItem& item, const DcmTagKey& tag)
{
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad()) {
        return {};
    }
    return std::string(value.c_str(), value.length());
}

// The file name part of a UID of the layout, or the failure that refuses the data set.
std::string nameOf(const std::string& uid, const char* what, std::vector<std::string>& warnings)
{
    const std::optional<std::string> name = uidFileName(uid);
    if (!name) {
        throw KeepFailure(
            statusCannotUnderstand,
            fmt::format("The {} '{}' cannot name a file (empty, '.', '..' or over 64 characters)", what,
                        uid));
    }
    if (*name != uid) {
        warnings.push_back(fmt::format("The {} '{}' holds characters other than digits and dots; its file "
                                       "name is '{}'",
                                       what, uid, *name));
    }
    return *name;
}

} // namespace

ssize_t FileWrites::write(int descriptor, const void* data, size_t size)
{
    return ::write(descriptor, data, size);
}

int FileWrites::fsync(int descriptor)
{
    return ::fsync(descriptor);
}

int FileWrites::fdatasync(int descriptor)
{
    return ::fdatasync(descriptor);
}

const char* const incomingFolderName = ".orvane-incoming";

std::optional<std::string> uidFileName(const std::string& uid)
{
    if (uid.empty() || uid == "." || uid == ".." || uid.size() > 64) {
        return std::nullopt;
    }
    if (digitsAndDotsOnly(uid)) {
        return uid;
    }
    std::string name;
    for (const char c : uid) {
        if ((c >= '0' && c <= '9') || c == '.') {
            name += c;
        } else {
            name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return name;
}

// Writes what the stream hands it to the temporary file through the writer's FileWrites, in pieces of a
// buffer's size (a data set arrives in many small fragments). The first failed write is kept, and nothing
// more is written after it; a failure may thus show only at the next write or at flush().
class IncomingFile::Consumer : public DcmConsumer
{
public:
    Consumer(int descriptor, FileWrites& writes) : m_descriptor(descriptor), m_writes(writes)
    {
        m_buffer.reserve(bufferSize);
    }

    OFBool good() const override { return m_error == 0; }
    OFCondition status() const override
    {
        return good() ? EC_Normal : makeOFCondition(OFM_dcmdata, 901, OF_error, errorText(m_error).c_str());
    }
    OFBool isFlushed() const override { return m_buffer.empty(); }
    offile_off_t avail() const override { return good() ? std::numeric_limits<offile_off_t>::max() / 2 : 0; }
    offile_off_t write(const void* buffer, offile_off_t length) override
    {
        if (!good()) {
            return 0;
        }
        const char* data = static_cast<const char*>(buffer);
        const size_t size = static_cast<size_t>(length);
        if (m_buffer.size() + size > bufferSize) {
            flush();
        }
        if (size >= bufferSize) {
            writeOut(data, size);
        } else {
            m_buffer.insert(m_buffer.end(), data, data + size);
        }
        if (!good()) {
            return 0;
        }
        m_accepted += size;
        return length;
    }
    void flush() override
    {
        writeOut(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

    int error() const { return m_error; }
    // The bytes taken so far, written or still in the buffer.
    std::uint64_t accepted() const { return m_accepted; }

private:
    static constexpr size_t bufferSize = 256 * 1024;

    void writeOut(const char* data, size_t size)
    {
        size_t done = 0;
        while (good() && done < size) {
            const ssize_t written = m_writes.write(m_descriptor, data + done, size - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                m_error = written < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<size_t>(written);
        }
    }

    int m_descriptor;
    FileWrites& m_writes;
    std::vector<char> m_buffer;
    int m_error = 0;
    std::uint64_t m_accepted = 0;
};

namespace {

class ConsumerStream : public DcmOutputStream
{
public:
    explicit ConsumerStream(DcmConsumer* consumer) : DcmOutputStream(consumer) {}
};

} // namespace

namespace {

// The names of the temporary files of the data sets arriving in this process.
std::mutex filesInFlightMutex;
std::set<std::string> filesInFlight;

} // namespace

std::size_t removeFilesInFlight()
{
    const std::lock_guard<std::mutex> lock(filesInFlightMutex);
    std::size_t removed = 0;
    for (const std::string& path : filesInFlight) {
        removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
    }
    filesInFlight.clear();
    return removed;
}

void IncomingFile::setPath(std::string path)
{
    const std::lock_guard<std::mutex> lock(filesInFlightMutex);
    if (!m_path.empty()) {
        filesInFlight.erase(m_path);
    }
    m_path = std::move(path);
    if (!m_path.empty()) {
        filesInFlight.insert(m_path);
    }
}

IncomingFile::~IncomingFile()
{
    m_stream.reset();
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
        setPath({});
    }
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
}

DcmOutputStream& IncomingFile::stream()
{
    return *m_stream;
}

std::string IncomingFile::writeError() const
{
    return m_consumer->error() == 0 ? std::string() : errorText(m_consumer->error());
}

ReceivedFileWriter::ReceivedFileWriter(std::string folder, FolderLayout layout,
                                       std::shared_ptr<FileWrites> writes)
    : m_folder(std::move(folder)), m_layout(layout), m_writes(std::move(writes))
{
    while (m_folder.size() > 1 && m_folder.back() == '/') {
        m_folder.pop_back();
    }
    m_incoming = m_folder + "/" + incomingFolderName;
    if (!m_writes) {
        m_writes = std::make_shared<FileWrites>();
    }
}

void ReceivedFileWriter::prepare()
{
    try {
        makeFolders(m_folder, *m_writes);
        makeFolders(m_incoming, *m_writes);
    } catch (const KeepFailure& e) {
        throw Exception(e.what());
    }
    DIR* folder = ::opendir(m_incoming.c_str());
    if (!folder) {
        throw Exception(fmt::format("Cannot read the folder '{}': {}", m_incoming, errorText(errno)));
    }
    // A temporary file is locked while its data set arrives; one that nobody holds was left by a crash.
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = m_incoming + "/" + name;
        const Descriptor leftover(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (leftover.get() >= 0 && ::flock(leftover.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(path.c_str());
        }
    }
    ::closedir(folder);
    // The folder must take files: a probe is made and removed again.
    std::string probe = m_incoming + "/probe-XXXXXX";
    const Descriptor probeFile(::mkostemp(probe.data(), O_CLOEXEC));
    if (probeFile.get() < 0) {
        throw Exception(fmt::format("Cannot write in the folder '{}': {}", m_folder, errorText(errno)));
    }
    ::unlink(probe.c_str());
}

std::unique_ptr<IncomingFile> ReceivedFileWriter::create(const std::string& sopClassUid,
                                                         const std::string& sopInstanceUid,
                                                         const std::string& transferSyntaxUid,
                                                         const std::string& sourceAet)
{
    std::unique_ptr<IncomingFile> file(new IncomingFile);
    std::string path = m_incoming + "/XXXXXX.part";
    file->m_descriptor = ::mkostemps(path.data(), 5, O_CLOEXEC);
    if (file->m_descriptor < 0 && errno == ENOENT) {
        // The folder was removed while the receiver runs: it is made again.
        makeFolders(m_incoming, *m_writes);
        path = m_incoming + "/XXXXXX.part";
        file->m_descriptor = ::mkostemps(path.data(), 5, O_CLOEXEC);
    }
    if (file->m_descriptor < 0) {
        throw KeepFailure(statusOutOfResources, fmt::format("Cannot create a file in the folder '{}': {}",
                                                            m_incoming, errorText(errno)));
    }
    file->setPath(path);
    // Another writer's clean-up (prepare()) removes the temporary files that it can lock. It may have taken
    // this one between its creation and the lock: once the lock is ours, the name must still be this file's,
    // else the file is made anew. Nothing is removed while the lock is held.
    for (int attempt = 0;; ++attempt) {
        if (lockedInPlace(file->m_descriptor, file->m_path)) {
            break;
        }
        ::close(file->m_descriptor);
        file->m_descriptor = -1;
        file->setPath({});
        path = m_incoming + "/XXXXXX.part";
        if (attempt == 10 || (file->m_descriptor = ::mkostemps(path.data(), 5, O_CLOEXEC)) < 0) {
            throw KeepFailure(statusOutOfResources,
                              fmt::format("Cannot create and lock a file in the folder '{}': {}", m_incoming,
                                          errorText(errno)));
        }
        file->setPath(path);
    }
    // Kept files are readable as the umask allows, as other programs' saved files are.
    ::fchmod(file->m_descriptor, 0666 & ~processUmask());
    file->m_consumer = std::make_unique<IncomingFile::Consumer>(file->m_descriptor, *m_writes);
    file->m_stream = std::make_unique<ConsumerStream>(file->m_consumer.get());

    DcmMetaInfo meta;
    const Uint8 version[2] = {0, 1};
    meta.putAndInsertUint32(DCM_FileMetaInformationGroupLength, 0);
    meta.putAndInsertUint8Array(DCM_FileMetaInformationVersion, version, 2);
    meta.putAndInsertString(DCM_MediaStorageSOPClassUID, sopClassUid.c_str());
    meta.putAndInsertString(DCM_MediaStorageSOPInstanceUID, sopInstanceUid.c_str());
    meta.putAndInsertString(DCM_TransferSyntaxUID, transferSyntaxUid.c_str());
    meta.putAndInsertString(DCM_ImplementationClassUID, OFFIS_IMPLEMENTATION_CLASS_UID);
    meta.putAndInsertString(DCM_ImplementationVersionName, OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
    if (!sourceAet.empty()) {
        meta.putAndInsertString(DCM_SourceApplicationEntityTitle, sourceAet.c_str());
    }
    meta.computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit,
                                      EET_UndefinedLength);
    meta.transferInit();
    const OFCondition written =
        meta.write(*file->m_stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    meta.transferEnd();
    if (written.bad() || !file->m_consumer->good()) {
        throw KeepFailure(statusOutOfResources,
                          fmt::format("Cannot write the file '{}': {}", path,
                                      file->m_consumer->good() ? written.text() : file->writeError()));
    }
    file->m_metaLength = file->m_consumer->accepted();
    file->m_sopClassUid = sopClassUid;
    file->m_sopInstanceUid = sopInstanceUid;
    file->m_transferSyntaxUid = transferSyntaxUid;
    return file;
}

KeptFile ReceivedFileWriter::keep(IncomingFile& file)
{
    // Whatever happens below, the temporary file does not stay.
    struct RemoveOnFailure
    {
        IncomingFile& file;
        ~RemoveOnFailure()
        {
            if (!file.m_path.empty()) {
                ::unlink(file.m_path.c_str());
                file.setPath({});
            }
        }
    } removeOnFailure{file};

    file.m_consumer->flush();
    if (!file.m_consumer->good()) {
        throw KeepFailure(statusOutOfResources,
                          fmt::format("Writing the received file failed: {}", file.writeError()));
    }
    if (m_writes->fdatasync(file.m_descriptor) != 0) {
        throw KeepFailure(statusOutOfResources,
                          fmt::format("Flushing the received file to disk failed: {}", errorText(errno)));
    }

    KeptFile kept;
    {
        // The data set came from outside: it is walked by the scanner, which measures its nesting without
        // recursion and passes over long values, and the toolkit parses only the bytes of the attributes kept
        // here. A data set of gigabytes is read without loading its pixels.
        static const std::vector<DcmTagKey> wanted{
            DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_StudyInstanceUID, DCM_SeriesInstanceUID,
            DCM_PatientName, DCM_StudyDate,      DCM_Modality};
        DcmDataset dataset;
        readReceivedElements(file.m_descriptor, file.m_transferSyntaxUid, wanted, dataset);
        kept.transferSyntaxUid = file.m_transferSyntaxUid;
        // The file is named by the request's UIDs, which its meta header carries: a data set that says
        // otherwise is not kept.
        kept.sopInstanceUid = uidOf(dataset, DCM_SOPInstanceUID);
        if (kept.sopInstanceUid.empty()) {
            kept.sopInstanceUid = file.m_sopInstanceUid;
        } else if (kept.sopInstanceUid != file.m_sopInstanceUid) {
            throw KeepFailure(statusDataSetDoesNotMatch,
                              fmt::format("The data set's SOP Instance UID '{}' differs from the request's '{}'",
                                          kept.sopInstanceUid, file.m_sopInstanceUid),
                              "SOP Instance UID differs from the request");
        }
        kept.sopClassUid = uidOf(dataset, DCM_SOPClassUID);
        if (kept.sopClassUid.empty()) {
            kept.sopClassUid = file.m_sopClassUid;
        } else if (kept.sopClassUid != file.m_sopClassUid) {
            throw KeepFailure(statusDataSetDoesNotMatch,
                              fmt::format("The data set's SOP Class UID '{}' differs from the request's '{}'",
                                          kept.sopClassUid, file.m_sopClassUid),
                              "SOP Class UID differs from the request");
        }
        kept.studyInstanceUid = uidOf(dataset, DCM_StudyInstanceUID);
        kept.seriesInstanceUid = uidOf(dataset, DCM_SeriesInstanceUID);
        if (!stringOf(dataset, DCM_SpecificCharacterSet).empty()) {
            convertToUtf8KeepingDeclaration(dataset);
        }
        kept.patientName = stringOf(dataset, DCM_PatientName);
        kept.studyDate = stringOf(dataset, DCM_StudyDate);
        kept.modality = stringOf(dataset, DCM_Modality);
    }

    std::string folder = m_folder;
    if (m_layout == FolderLayout::Study) {
        folder += "/" + nameOf(kept.studyInstanceUid, "Study Instance UID", kept.warnings);
        folder += "/" + nameOf(kept.seriesInstanceUid, "Series Instance UID", kept.warnings);
    }
    const std::string base = folder + "/" + nameOf(kept.sopInstanceUid, "SOP Instance UID", kept.warnings);

    for (int number = 1;; ++number) {
        const std::string target = number == 1 ? base + ".dcm" : fmt::format("{}-{}.dcm", base, number);
        if (renameNoReplace(file.m_path, target, folder, *m_writes)) {
            file.setPath({});
            kept.path = target;
            if (number > 1) {
                kept.warnings.push_back(
                    fmt::format("An instance with the SOP Instance UID '{}' but another data "
                                "set is there already; this one is kept as '{}'",
                                kept.sopInstanceUid, target));
            }
            break;
        }
        if (sameDataSet(file.m_descriptor, static_cast<off_t>(file.m_metaLength), target)) {
            kept.path = target;
            kept.duplicate = true;
            break;
        }
    }
    if (kept.duplicate) {
        // The copy there may not be durable yet: its own writer may be between its rename and the folder's
        // flush, or that flush failed and its sender was told so. This copy is answered success only once
        // that one and its folder are on disk.
        const Descriptor existing(::open(kept.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status
        {
        };
        if (existing.get() < 0 || m_writes->fdatasync(existing.get()) != 0 ||
            ::fstat(existing.get(), &status) != 0) {
            throw KeepFailure(statusOutOfResources,
                              fmt::format("Flushing the earlier copy '{}' to disk failed: {}", kept.path,
                                          errorText(errno)));
        }
        kept.size = static_cast<std::uint64_t>(status.st_size);
        syncFolder(folder, *m_writes);
    } else {
        // Every byte taken has been written to the file: its size, without asking the file system.
        kept.size = file.m_consumer->accepted();
        syncFolder(folder, *m_writes);
    }
    return kept;
}

} // namespace Quillon::Dicom
