#pragma once

// The receiver running on a thread of its own for a test, what it told, and the files sent to it.

#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/ElementText.h"
#include "dicom/ReceivedFile.h"
#include "tasks/Receiver.h"
#include "tasks/Reporter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ReceiveTest {

// Generous: the machine may be loaded; a passing test takes a fraction of it.
constexpr int deadlineMs = 60000;

// The receiver's job run on a thread of its own from construction until the object ends (stopped and waited
// for then, however the test ends). Keeps every message, instance and association it told.
class RunningReceiver
{
public:
    explicit RunningReceiver(Quillon::ReceiverSettings settings,
                             std::shared_ptr<Quillon::Dicom::FileWrites> writes = {})
        : m_receiver(std::move(settings), &m_reporter, std::move(writes))
    {
        QObject::connect(
            &m_reporter, &Quillon::Reporter::newMessage, &m_reporter,
            [this](const QString& text, Quillon::MessageCategory category) {
                note([&] { m_messages.push_back({text, category}); });
            },
            Qt::DirectConnection);
        QObject::connect(
            &m_receiver, &Quillon::Receiver::instanceReceived, &m_reporter,
            [this](const Quillon::ReceivedInstance& instance) {
                note([&] { m_instances.push_back(instance); });
            },
            Qt::DirectConnection);
        QObject::connect(
            &m_receiver, &Quillon::Receiver::associationClosed, &m_reporter,
            [this](const Quillon::ReceiverAssociation& association) {
                note([&] { m_closed.push_back(association); });
            },
            Qt::DirectConnection);
        if (m_receiver.listen()) {
            m_thread = std::thread([this] {
                m_receiver.run();
                note([&] { m_ended = true; });
            });
        }
    }

    ~RunningReceiver() { stop(); }

    RunningReceiver(const RunningReceiver&) = delete;
    RunningReceiver& operator=(const RunningReceiver&) = delete;

    int port() const { return m_receiver.port(); }
    Quillon::Receiver& receiver() { return m_receiver; }

    // Asks the job to stop and waits for it to end; true when it ended within timeoutMs (the thread is
    // joined in every case before the object ends).
    bool stopWithin(int timeoutMs)
    {
        m_receiver.cancel();
        const bool ended = waitFor([this] { return m_ended; }, timeoutMs);
        return ended;
    }

    void stop()
    {
        m_receiver.cancel();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Waits until condition holds; false at the deadline. The condition is checked under the object's lock,
    // so it must not call the accessors below.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = deadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
    }

    bool waitForInstances(int count, int timeoutMs = deadlineMs)
    {
        return waitFor([&] { return static_cast<int>(m_instances.size()) >= count; }, timeoutMs);
    }

    bool waitForClosed(int count, int timeoutMs = deadlineMs)
    {
        return waitFor([&] { return static_cast<int>(m_closed.size()) >= count; }, timeoutMs);
    }

    bool waitForMessage(const QString& part, int timeoutMs = deadlineMs)
    {
        return waitFor([&] { return hasMessageUnlocked(part); }, timeoutMs);
    }

    std::vector<Quillon::ReceivedInstance> instances()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_instances;
    }
    std::vector<Quillon::ReceiverAssociation> closedAssociations()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    bool hasMessage(const QString& part)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return hasMessageUnlocked(part);
    }
    QString log()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        QStringList lines;
        for (const auto& message : m_messages) {
            lines << message.first;
        }
        return lines.join('\n');
    }

private:
    void note(const std::function<void()>& change)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        change();
        m_changed.notify_all();
    }

    bool hasMessageUnlocked(const QString& part) const
    {
        for (const auto& message : m_messages) {
            if (message.first.contains(part)) {
                return true;
            }
        }
        return false;
    }

    Quillon::Reporter m_reporter;
    Quillon::Receiver m_receiver;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<QString, Quillon::MessageCategory>> m_messages;
    std::vector<Quillon::ReceivedInstance> m_instances;
    std::vector<Quillon::ReceiverAssociation> m_closed;
    bool m_ended = false;
    std::thread m_thread;
};

// The settings of a receiver on a port the system picks, into folder.
inline Quillon::ReceiverSettings
settingsFor(const QString& folder, Quillon::Dicom::FolderLayout layout = Quillon::Dicom::FolderLayout::Study)
{
    Quillon::ReceiverSettings settings;
    settings.ownAet = QStringLiteral("ORVANE");
    settings.port = 0;
    settings.folder = folder;
    settings.layout = layout;
    return settings;
}

// A process's end within a deadline.
struct ToolRun
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// Runs one of the toolkit's programs to its end (killed at the deadline).
inline ToolRun runTool(const QString& program, const QStringList& arguments, int timeoutMs = deadlineMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    run.finished = process.waitForStarted(timeoutMs) && process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

// storescu from callingAet to the receiver's port, sending files on one association.
inline ToolRun storescu(int port, const QStringList& files,
                        const QString& callingAet = QStringLiteral("SENDER"),
                        const QString& calledAet = QStringLiteral("ORVANE"), const QStringList& options = {})
{
    return runTool(QStringLiteral("storescu"), options +
                                                   QStringList{"-aet", callingAet, "-aec", calledAet,
                                                               "127.0.0.1", QString::number(port)} +
                                                   files);
}

// The bytes of a DICOM file after its meta header; empty when it cannot be read.
inline QByteArray dataSetBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray all = file.readAll();
    if (all.size() < 144 || all.mid(128, 4) != "DICM") {
        return {};
    }
    const quint32 groupLength = qFromLittleEndian<quint32>(all.constData() + 140);
    return all.mid(144 + static_cast<int>(groupLength));
}

// The Transfer Syntax UID in a file's meta header.
inline QString transferSyntaxOf(const QString& path)
{
    DcmFileFormat format;
    OFString uid;
    if (format.loadFile(path.toUtf8().constData()).bad() ||
        format.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid).bad()) {
        return {};
    }
    return QString::fromLatin1(uid.c_str());
}

// Every regular file below folder, hidden folders included, relative to it and sorted.
inline QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(folder).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

// A small Secondary Capture instance without pixels, written as a file in Explicit VR Little Endian.
struct Instance
{
    std::string study = "1.2.826.0.1.5550199.9.1";
    std::string series = "1.2.826.0.1.5550199.9.1.1";
    std::string sop = "1.2.826.0.1.5550199.9.1.1.1";
    std::string patientName = "Doe^Jane";
    std::string studyDate = "20260102";
    std::string modality = "OT";
    // Extra bytes in a private-free long text, to make the data set larger or different.
    std::string comment;
};

inline bool writeInstance(const Instance& instance, const QString& path)
{
    DcmFileFormat format;
    DcmDataset& dataset = *format.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, instance.sop.c_str());
    dataset.putAndInsertString(DCM_StudyInstanceUID, instance.study.c_str());
    dataset.putAndInsertString(DCM_SeriesInstanceUID, instance.series.c_str());
    dataset.putAndInsertString(DCM_PatientName, instance.patientName.c_str());
    dataset.putAndInsertString(DCM_PatientID, "R1");
    dataset.putAndInsertString(DCM_StudyDate, instance.studyDate.c_str());
    dataset.putAndInsertString(DCM_Modality, instance.modality.c_str());
    if (!instance.comment.empty()) {
        dataset.putAndInsertString(DCM_ImageComments, instance.comment.c_str());
    }
    return format.saveFile(path.toUtf8().constData(), EXS_LittleEndianExplicit).good();
}

// What became of a C-STORE sent from the test itself.
struct SentStore
{
    // The association came about and a response arrived.
    bool answered = false;
    unsigned short status = 0;
    QString error;
};

// Sends the dataset with C-STORE from callingAet on an association of its own, in its current transfer
// syntax. progress, if given, is called after each fragment that went out with the bytes sent so far and the
// open association; it may end the connection under the sender to cut the data set short.
inline SentStore sendDataset(int port, DcmDataset& dataset, const std::string& callingAet = "SENDER",
                             const std::string& calledAet = "ORVANE",
                             const std::function<void(unsigned long, T_ASC_Association*)>& progress = {})
{
    SentStore result;
    Quillon::Reporter reporter;
    const std::string sopClass = Quillon::Dicom::stringOf(dataset, DCM_SOPClassUID);
    const std::string sopInstance = Quillon::Dicom::stringOf(dataset, DCM_SOPInstanceUID);
    const std::string syntax = DcmXfer(dataset.getCurrentXfer()).getXferID();
    try {
        Quillon::Dicom::Association association(callingAet, {calledAet, "127.0.0.1", port},
                                                {{sopClass, {syntax}}}, &reporter);
        const T_ASC_PresentationContextID context =
            ASC_findAcceptedPresentationContextID(association.get(), sopClass.c_str());
        if (context == 0) {
            result.error = QStringLiteral("no accepted presentation context");
            return result;
        }
        T_DIMSE_C_StoreRQ request{};
        request.MessageID = association.nextMessageId();
        OFStandard::strlcpy(request.AffectedSOPClassUID, sopClass.c_str(),
                            sizeof(request.AffectedSOPClassUID));
        OFStandard::strlcpy(request.AffectedSOPInstanceUID, sopInstance.c_str(),
                            sizeof(request.AffectedSOPInstanceUID));
        request.DataSetType = DIMSE_DATASET_PRESENT;
        request.Priority = DIMSE_PRIORITY_MEDIUM;
        struct Progress
        {
            const std::function<void(unsigned long, T_ASC_Association*)>& call;
            T_ASC_Association* association;
        } sending{progress, association.get()};
        const auto callback = [](void* data, T_DIMSE_StoreProgress* state, T_DIMSE_C_StoreRQ*) {
            auto* progress = static_cast<Progress*>(data);
            if (progress->call && state->state == DIMSE_StoreProgressing) {
                progress->call(state->progressBytes, progress->association);
            }
        };
        T_DIMSE_C_StoreRSP response{};
        DcmDataset* detail = nullptr;
        const OFCondition cond =
            DIMSE_storeUser(association.get(), context, &request, nullptr, &dataset, callback, &sending,
                            DIMSE_BLOCKING, 0, &response, &detail, nullptr, 0);
        delete detail;
        if (cond.bad()) {
            result.error = QString::fromLatin1(cond.text());
            association.abort();
            return result;
        }
        result.answered = true;
        result.status = response.DimseStatus;
    } catch (const Quillon::Dicom::Exception& e) {
        result.error = QString::fromStdString(e.what());
    }
    return result;
}

// Sends a C-STORE-RQ for the SOP class and instance whose data set is the bytes given as they are (in
// Explicit VR Little Endian), to test what the receiver makes of bytes the toolkit would never send.
inline SentStore sendRawDataSet(int port, const std::string& sopClass, const std::string& sopInstance,
                                QByteArray bytes)
{
    SentStore result;
    Quillon::Reporter reporter;
    // Implicit VR Little Endian, as every command: tag, 32-bit length, value padded to even length.
    const auto element = [](quint16 tag, QByteArray value, char pad) {
        if (value.size() % 2) {
            value.append(pad);
        }
        QByteArray out(8, '\0');
        qToLittleEndian<quint16>(0x0000, out.data());
        qToLittleEndian<quint16>(tag, out.data() + 2);
        qToLittleEndian<quint32>(static_cast<quint32>(value.size()), out.data() + 4);
        return out + value;
    };
    const auto us = [](quint16 value) {
        QByteArray out(2, '\0');
        qToLittleEndian<quint16>(value, out.data());
        return out;
    };
    const QByteArray body = element(0x0002, QByteArray::fromStdString(sopClass), '\0') +
                            element(0x0100, us(0x0001), 0) + element(0x0110, us(1), 0) +
                            element(0x0700, us(0), 0) + element(0x0800, us(0x0000), 0) +
                            element(0x1000, QByteArray::fromStdString(sopInstance), '\0');
    QByteArray length(4, '\0');
    qToLittleEndian<quint32>(static_cast<quint32>(body.size()), length.data());
    QByteArray command = element(0x0000, length, 0) + body;
    if (bytes.size() % 2) {
        bytes.append('\0');
    }
    try {
        Quillon::Dicom::Association association("SENDER", {"ORVANE", "127.0.0.1", port},
                                                {{sopClass, {UID_LittleEndianExplicitTransferSyntax}}},
                                                &reporter);
        const T_ASC_PresentationContextID context =
            ASC_findAcceptedPresentationContextID(association.get(), sopClass.c_str());
        DUL_PDV pdvs[2] = {
            {static_cast<unsigned long>(command.size()), context, DUL_COMMANDPDV, OFTrue, command.data()},
            {static_cast<unsigned long>(bytes.size()), context, DUL_DATASETPDV, OFTrue, bytes.data()}};
        for (DUL_PDV& pdv : pdvs) {
            DUL_PDVLIST list{};
            list.count = 1;
            list.pdv = &pdv;
            if (DUL_WritePDVs(&association.get()->DULassociation, &list).bad()) {
                result.error = QStringLiteral("sending failed");
                return result;
            }
        }
        T_DIMSE_Message response{};
        T_ASC_PresentationContextID responseContext = 0;
        const OFCondition cond =
            Quillon::Dicom::receiveCommand(association.get(), &responseContext, &response);
        if (cond.bad() || response.CommandField != DIMSE_C_STORE_RSP) {
            result.error = QString::fromLatin1(cond.text());
            association.abort();
            return result;
        }
        result.answered = true;
        result.status = response.msg.CStoreRSP.DimseStatus;
    } catch (const Quillon::Dicom::Exception& e) {
        result.error = QString::fromStdString(e.what());
    }
    return result;
}

// A Secondary Capture data set with pixel data of about size bytes (8-bit grey), in Explicit VR Little
// Endian.
inline std::unique_ptr<DcmDataset> bigDataset(const Instance& instance, unsigned long size)
{
    auto dataset = std::make_unique<DcmDataset>();
    dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, instance.sop.c_str());
    dataset->putAndInsertString(DCM_StudyInstanceUID, instance.study.c_str());
    dataset->putAndInsertString(DCM_SeriesInstanceUID, instance.series.c_str());
    dataset->putAndInsertString(DCM_PatientName, instance.patientName.c_str());
    dataset->putAndInsertString(DCM_Modality, instance.modality.c_str());
    const Uint16 columns = 1024;
    const Uint16 rows = static_cast<Uint16>(std::max<unsigned long>(1, size / columns));
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset->putAndInsertUint16(DCM_Rows, rows);
    dataset->putAndInsertUint16(DCM_Columns, columns);
    dataset->putAndInsertUint16(DCM_BitsAllocated, 8);
    dataset->putAndInsertUint16(DCM_BitsStored, 8);
    dataset->putAndInsertUint16(DCM_HighBit, 7);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint8> pixels(static_cast<size_t>(rows) * columns);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<Uint8>(i * 7);
    }
    dataset->putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    return dataset;
}

// File system writes that fail once with an error: the write that goes beyond a number of bytes (all files
// counted), or the first fsync after that many bytes have been written.
class FailingWrites : public Quillon::Dicom::FileWrites
{
public:
    enum class Fail
    {
        Write,
        Fsync
    };
    FailingWrites(Fail what, qint64 afterBytes, int error)
        : m_what(what), m_afterBytes(afterBytes), m_error(error)
    {
    }

    ssize_t write(int descriptor, const void* data, size_t size) override
    {
        if (m_what == Fail::Write && armed() && m_written + static_cast<qint64>(size) > m_afterBytes) {
            m_fired = true;
            errno = m_error;
            return -1;
        }
        m_written += static_cast<qint64>(size);
        return FileWrites::write(descriptor, data, size);
    }
    int fsync(int descriptor) override { return syncFails() ? -1 : FileWrites::fsync(descriptor); }
    int fdatasync(int descriptor) override { return syncFails() ? -1 : FileWrites::fdatasync(descriptor); }

    bool fired() const { return m_fired; }

private:
    bool armed() const { return !m_fired; }
    bool syncFails()
    {
        if (m_what == Fail::Fsync && armed() && m_written > m_afterBytes) {
            m_fired = true;
            errno = m_error;
            return true;
        }
        return false;
    }

    const Fail m_what;
    const qint64 m_afterBytes;
    const int m_error;
    std::atomic<qint64> m_written{0};
    std::atomic<bool> m_fired{false};
};

// A sender's progress callback that holds the sender after its first fragment until released.
class HeldSender
{
public:
    std::function<void(unsigned long, T_ASC_Association*)> callback()
    {
        return [this](unsigned long, T_ASC_Association*) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_held) {
                return;
            }
            m_held = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::milliseconds(deadlineMs), [this] { return m_released; });
        };
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(deadlineMs), [this] { return m_held; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

// Releases a held sender and joins its thread when the scope ends.
struct JoinReleased
{
    std::thread& thread;
    HeldSender& held;
    ~JoinReleased()
    {
        held.release();
        thread.join();
    }
};

} // namespace ReceiveTest
