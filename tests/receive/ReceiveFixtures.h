#pragma once

// The receiver running on a thread of its own for a test, what it told, and the files sent to it.

#include "dicom/ReceivedFile.h"
#include "tasks/Receiver.h"
#include "tasks/Reporter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtEndian>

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

    // Waits until condition (checked under the lock) holds; false at the deadline.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = deadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
    }

    bool waitForInstances(int count, int timeoutMs = deadlineMs)
    {
        return waitFor([&] { return static_cast<int>(m_instances.size()) >= count; }, timeoutMs);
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
inline Quillon::ReceiverSettings settingsFor(const QString& folder,
                                             Quillon::ReceiveLayout layout = Quillon::ReceiveLayout::Study)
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

} // namespace ReceiveTest
