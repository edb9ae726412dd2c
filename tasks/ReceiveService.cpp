/*
 * Keeps one Receiver job and what is known of it once it has ended. start() opens the port on the
 * calling thread, then hands the receiver to startJob() and lets the watcher follow the future.
 * When that future finishes, finished() saves the counts, deletes the receiver and emits
 * stopped(). m_receiver doubles as the running state: while it is set the getters read the live
 * job, afterwards the saved values.
 */
#include "tasks/ReceiveService.h"

#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"

namespace Quillon {

ReceiveService::ReceiveService(const IReceiveSettings* remembered, QObject* parent)
    : QObject(parent), m_remembered(remembered), m_reporter(std::make_unique<Reporter>())
{
    // The receiver says a few lines per instance, thousands a minute, to the window's thread.
    m_reporter->deliverInBatches();
    connect(&m_watcher, &QFutureWatcher<void>::finished, this, &ReceiveService::finished);
}

ReceiveService::~ReceiveService()
{
    // The wait must come before the delete, since the job still uses the receiver on its own
    // thread.
    if (m_receiver) {
        m_receiver->cancel();
        m_watcher.waitForFinished();
        delete m_receiver;
    }
}

bool ReceiveService::start(const ReceiverSettings& settings)
{
    if (m_receiver) {
        m_failure = tr("The receiver is running already.");
        return false;
    }
    m_failure.clear();
    // Held by the unique_ptr until listen() succeeds, so a failed start leaves the last run's
    // settings and counts as they were.
    auto receiver = std::make_unique<Receiver>(settings, m_reporter.get());
    if (!receiver->listen()) {
        m_failure = receiver->failure();
        return false;
    }
    m_settings = settings;
    // With port 0 asked for, this is the port the system picked.
    m_settings.port = receiver->port();
    m_hasRun = true;
    m_lastInstances = 0;
    m_lastBytes = 0;
    m_receiver = receiver.release();
    // Connected before the job starts, so that no early association is missed.
    connect(m_receiver, &Receiver::instanceReceived, this, &ReceiveService::instanceReceived);
    connect(m_receiver, &Receiver::associationOpened, this, &ReceiveService::associationOpened);
    connect(m_receiver, &Receiver::associationClosed, this, &ReceiveService::associationClosed);
    m_watcher.setFuture(startJob(*m_receiver));
    emit started();
    return true;
}

void ReceiveService::stop()
{
    if (m_receiver) {
        // The pointer stays set until finished(), so a start() right after this is refused.
        m_receiver->cancel();
    }
}

void ReceiveService::finished()
{
    if (!m_receiver) {
        return;
    }
    m_lastInstances = m_receiver->instancesReceived();
    m_lastBytes = m_receiver->bytesReceived();
    delete m_receiver;
    // Cleared before stopped() goes out, so a slot on it sees isRunning() false.
    m_receiver = nullptr;
    emit stopped();
}

ReceiverSettings ReceiveService::currentSettings() const
{
    if (m_hasRun || !m_remembered) {
        return m_settings;
    }
    ReceiverSettings settings;
    settings.ownAet = m_remembered->ownAet();
    settings.port = m_remembered->port();
    settings.folder = receiveFolderOf(m_remembered->folder());
    settings.layout = m_remembered->flatLayout() ? Dicom::FolderLayout::Flat : Dicom::FolderLayout::Study;
    settings.allowedCallers = m_remembered->allowedCallers();
    settings.anyCalledAet = m_remembered->anyCalledAet();
    settings.maxAssociations = m_remembered->maxAssociations();
    return settings;
}

void ReceiveService::tellReceived(const ReceivedInstance& instance)
{
    emit instanceReceived(instance);
}

int ReceiveService::openAssociations() const
{
    return m_receiver ? m_receiver->openAssociations() : 0;
}

qint64 ReceiveService::instancesReceived() const
{
    return m_receiver ? m_receiver->instancesReceived() : m_lastInstances;
}

qint64 ReceiveService::bytesReceived() const
{
    return m_receiver ? m_receiver->bytesReceived() : m_lastBytes;
}

} // namespace Quillon
