#pragma once

#include "dicom/ReceivedFile.h"
#include "tasks/Task.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace Quillon {

class Reporter;

namespace Dicom {
class StorageScp;
} // namespace Dicom

struct ReceiverSettings
{
    QString ownAet = QStringLiteral("ORVANE");
    // 0 lets the system pick a free port (see Receiver::port()).
    int port = 11112;
    QString folder;
    Dicom::FolderLayout layout = Dicom::FolderLayout::Study;
    // "AET" or "AET@HOST" (a host name or IPv4 address); empty lets every caller in.
    QStringList allowedCallers;
    // Accept associations whatever AE title they call, not only ownAet.
    bool anyCalledAet = false;
    int maxAssociations = 8;
    // Callers connect in TLS, with the TLS settings in force (dicom/Tls.h).
    bool useTls = false;
};

// One instance the receiver has kept (or found kept already: duplicate).
struct ReceivedInstance
{
    QDateTime time;
    quint64 associationId = 0;
    QString callingAet;
    QString patientName;
    QString studyDate;
    QString modality;
    QString sopClassUid;
    QString sopClassName; // the toolkit's name of the class, the UID when it has none
    QString sopInstanceUid;
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString transferSyntaxUid;
    QString transferSyntaxName;
    qint64 size = 0; // of the file, in bytes
    QString path;
    // The same SOP Instance UID with the same data set had arrived before; path names that file.
    bool duplicate = false;
};

// The folder a user typed for the received files, as a clean absolute path: "~" stands for the home folder,
// as in a shell. Empty stays empty (no folder chosen).
QString receiveFolderOf(const QString& typed);

// What the notices tell of a kept file: the instance that came on association associationId from callingAet
// (a C-GET's instances come on the job's own association).
ReceivedInstance receivedInstanceOf(const Dicom::KeptFile& file, quint64 associationId,
                                    const QString& callingAet);

// One association, when it opens (instances and bytes zero) and when it closes (what it brought).
struct ReceiverAssociation
{
    quint64 id = 0;
    QDateTime time;
    QString callingAet;
    QString calledAet;
    QString peerAddress;
    qint64 instances = 0;
    qint64 bytes = 0;
};

// The receiver: a storage SCP that answers C-ECHO and keeps every instance that C-STORE brings in a folder
// (see Dicom::StorageScp and Dicom::ReceivedFileWriter). It runs as a job: listen() opens the port, run()
// serves callers until the job is asked to stop (cancel()), then closes the port at once, lets transfers in
// flight end within the network limit and returns once every association has ended.
//
// Log lines go to the reporter; the signals below tell what arrived. Both are emitted on the threads of the
// associations, so a receiver in another thread gets them queued.
class Receiver : public Task
{
    Q_OBJECT

public:
    // writes replaces the file system writes, for tests that make a disk fail.
    Receiver(ReceiverSettings settings, Reporter* reporter, std::shared_ptr<Dicom::FileWrites> writes = {});
    ~Receiver() override;

    // Prepares the folder (removing what a crash left in its hidden folder for incoming files) and opens the
    // port. Returns false when either cannot be done; the reason is then logged as an Error and kept in
    // failure(). run() calls it when it has not been called.
    bool listen();
    QString failure() const { return m_failure; }
    // The port listened on; 0 before listen() has succeeded.
    int port() const { return m_port.load(); }

    void run() override;

    // Thread-safe counts for a status line.
    int openAssociations() const;
    qint64 instancesReceived() const { return m_instances.load(); }
    qint64 bytesReceived() const { return m_bytes.load(); }

signals:
    void instanceReceived(Quillon::ReceivedInstance instance);
    void associationOpened(Quillon::ReceiverAssociation association);
    void associationClosed(Quillon::ReceiverAssociation association);

private:
    class Events;

    ReceiverSettings m_settings;
    Reporter* m_reporter;
    std::shared_ptr<Dicom::FileWrites> m_writes;
    std::unique_ptr<Events> m_events;
    std::unique_ptr<Dicom::StorageScp> m_scp;
    bool m_listening = false;
    std::atomic<int> m_port{0};
    QString m_failure;
    std::atomic<qint64> m_instances{0};
    std::atomic<qint64> m_bytes{0};
    std::atomic<qint64> m_associations{0};
};

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::ReceivedInstance)
Q_DECLARE_METATYPE(Quillon::ReceiverAssociation)
