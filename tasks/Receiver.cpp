/*
 * Runs a storage SCP as a job and turns what it reports into Qt signals and counts. listen()
 * converts the settings, builds the services and opens the port; run() then blocks in serve()
 * until the job is cancelled, and releases the port. Events is called while associations are
 * served, and changes only atomic counters before it emits, so other threads can read the counts
 * meanwhile. The two conversion functions for folders and kept files stand outside the class for
 * other callers.
 */
#include "tasks/Receiver.h"

#include "dicom/Exception.h"
#include "server/StorageScp.h"
#include "server/StorageService.h"
#include "server/VerificationService.h"
#include "tasks/Reporter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <QDir>

namespace Quillon {

namespace {

QString nameOfUid(const std::string& uid)
{
    // The lookup gives null for a UID it does not know; the UID itself is then shown.
    const char* name = dcmFindNameOfUID(uid.c_str(), nullptr);
    return QString::fromStdString(name ? std::string(name) : uid);
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

ReceiverAssociation associationOf(const Dicom::ScpAssociation& association)
{
    ReceiverAssociation result;
    result.id = association.id;
    result.time = QDateTime::currentDateTime();
    result.callingAet = text(association.callingAet);
    result.calledAet = text(association.calledAet);
    result.peerAddress = text(association.peerAddress);
    result.instances = static_cast<qint64>(association.instances);
    result.bytes = static_cast<qint64>(association.bytes);
    return result;
}

} // namespace

QString receiveFolderOf(const QString& typed)
{
    QString folder = QDir::fromNativeSeparators(typed.trimmed());
    // Returned early, because the absolute path of an empty QDir is the current directory and "no
    // folder" would turn into that.
    if (folder.isEmpty()) {
        return folder;
    }
    // mid(1) keeps the slash: with the home folder /home/user, "~/in" becomes "/home/user/in". A
    // form such as "~other/in" is not expanded and counts as a relative path.
    if (folder == "~" || folder.startsWith("~/")) {
        folder = QDir::homePath() + folder.mid(1);
    }
    return QDir::cleanPath(QDir(folder).absolutePath());
}

ReceivedInstance receivedInstanceOf(const Dicom::KeptFile& file, quint64 associationId,
                                    const QString& callingAet)
{
    ReceivedInstance instance;
    instance.time = QDateTime::currentDateTime();
    instance.associationId = associationId;
    instance.callingAet = callingAet;
    instance.patientName = text(file.patientName);
    instance.studyDate = text(file.studyDate);
    instance.modality = text(file.modality);
    instance.sopClassUid = text(file.sopClassUid);
    instance.sopClassName = nameOfUid(file.sopClassUid);
    instance.sopInstanceUid = text(file.sopInstanceUid);
    instance.studyInstanceUid = text(file.studyInstanceUid);
    instance.seriesInstanceUid = text(file.seriesInstanceUid);
    instance.transferSyntaxUid = text(file.transferSyntaxUid);
    instance.transferSyntaxName = nameOfUid(file.transferSyntaxUid);
    instance.size = static_cast<qint64>(file.size);
    instance.path = text(file.path);
    instance.duplicate = file.duplicate;
    return instance;
}

// Turns what the SCP tells into the receiver's signals and counts.
class Receiver::Events : public Dicom::StorageScpEvents
{
public:
    explicit Events(Receiver& receiver) : m_receiver(receiver) {}

    void associationOpened(const Dicom::ScpAssociation& association) override
    {
        // Raised before the signal, so a directly connected slot already finds this association in
        // openAssociations().
        ++m_receiver.m_associations;
        emit m_receiver.associationOpened(associationOf(association));
    }

    void associationClosed(const Dicom::ScpAssociation& association) override
    {
        --m_receiver.m_associations;
        emit m_receiver.associationClosed(associationOf(association));
    }

    void instanceKept(const Dicom::ScpAssociation& association, const Dicom::KeptFile& file) override
    {
        // Counts every instance reported, without looking at file.duplicate, and before the signal
        // as above.
        ++m_receiver.m_instances;
        m_receiver.m_bytes += static_cast<qint64>(file.size);
        const ReceivedInstance instance =
            receivedInstanceOf(file, association.id, text(association.callingAet));
        emit m_receiver.instanceReceived(instance);
    }

private:
    Receiver& m_receiver;
};

// Events only stores the reference here, so it may be given the receiver while that is still being
// built. m_events is declared before m_scp, hence destroyed after it: the SCP's raw pointer to it
// stays valid.
Receiver::Receiver(ReceiverSettings settings, Reporter* reporter, std::shared_ptr<Dicom::FileWrites> writes)
    : m_settings(std::move(settings)), m_reporter(reporter), m_writes(std::move(writes)),
      m_events(std::make_unique<Events>(*this))
{
    // Queued connections can carry these types only once they are registered, under the names the
    // signals spell.
    qRegisterMetaType<ReceivedInstance>("Quillon::ReceivedInstance");
    qRegisterMetaType<ReceiverAssociation>("Quillon::ReceiverAssociation");
}

Receiver::~Receiver() = default;

bool Receiver::listen()
{
    // ReceiveService calls listen() first to learn of a failure at once; the call in run() then
    // ends here.
    if (m_listening) {
        return true;
    }
    try {
        Dicom::StorageScpSettings settings;
        settings.ownAet = m_settings.ownAet.trimmed().toStdString();
        settings.port = m_settings.port;
        // Absolute, so that every path told names its file wherever the reader stands.
        if (!m_settings.folder.isEmpty()) {
            // Written back to m_settings, so the log line in run() names the same absolute folder
            // as the storage service uses.
            m_settings.folder = QDir(m_settings.folder).absolutePath();
        }
        for (const QString& caller : m_settings.allowedCallers) {
            settings.allowedCallers.push_back(Dicom::parseAllowedCaller(caller.toStdString()));
        }
        settings.anyCalledAet = m_settings.anyCalledAet;
        // At least one association is allowed: 0 or a negative number becomes 1.
        settings.maxAssociations = std::max(1, m_settings.maxAssociations);
        settings.useTls = m_settings.useTls;
        Dicom::ScpServices services;
        services.push_back(std::make_unique<Dicom::VerificationService>());
        services.push_back(std::make_unique<Dicom::StorageService>(m_settings.folder.toStdString(),
                                                                   m_settings.layout, m_writes));
        auto scp =
            std::make_unique<Dicom::StorageScp>(settings, std::move(services), m_reporter, m_events.get());
        // open() may throw. m_scp and m_listening are set only after it, so a failed listen() can
        // be tried again.
        scp->open();
        m_scp = std::move(scp);
        // Asked of the SCP, because the port in the settings may be 0.
        m_port.store(m_scp->port());
    } catch (const Dicom::Exception& e) {
        m_failure = QString::fromStdString(e.what());
        m_reporter->error(e.what());
        return false;
    }
    m_listening = true;
    return true;
}

int Receiver::openAssociations() const
{
    return static_cast<int>(m_associations.load());
}

void Receiver::run()
{
    // listen() has logged the reason already.
    if (!listen()) {
        return;
    }
    m_reporter->info(fmt::format("Receiving as '{}' on port {} into '{}'", m_settings.ownAet.toStdString(),
                                 m_scp->port(), m_settings.folder.toStdString()));
    // Blocks for the whole run; this function is how a cancel() from another thread reaches the
    // SCP.
    m_scp->serve([this] { return isCanceled(); });
    m_reporter->info(fmt::format("Receiver stopped after {} instances", m_instances.load()));
    // The port is free again once the job has ended; a new receiver may take it.
    m_scp.reset();
    // The port and the flag go back to their first state, but the counts stay, because
    // ReceiveService::finished() reads them after the job has ended.
    m_listening = false;
    m_port.store(0);
}

} // namespace Quillon
