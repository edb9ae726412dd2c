#pragma once

#include "config/ISettings.h"
#include "tasks/Receiver.h"

#include <QFutureWatcher>
#include <QObject>

#include <memory>

namespace Quillon {

class Reporter;

// The program's one receiver: at most one Receiver job at a time, started and stopped on request. The
// application owns it; the Receive page controls it and other tools may use what it receives while it runs.
// Lives on the GUI thread: every call and every signal is there.
//
// Its reporter lasts as long as the service, so a log view can follow every run; the receiver's signals are
// passed on queued, on this object's thread.
class ReceiveService : public QObject
{
    Q_OBJECT

public:
    // remembered holds the Receive tool's settings as they were last saved; it must outlive the service.
    explicit ReceiveService(const IReceiveSettings* remembered = nullptr, QObject* parent = nullptr);
    // Stops a running receiver and waits for it (at most the network limit for a transfer in flight).
    ~ReceiveService() override;

    Reporter* reporter() const { return m_reporter.get(); }

    // Opens the port and the folder and starts serving. False when a receiver runs already or when the port
    // or the folder cannot be had: failure() then says why in words (the log has it as an Error too).
    bool start(const ReceiverSettings& settings);
    QString failure() const { return m_failure; }

    // Asks the running receiver to stop; stopped() follows once it has. Does nothing when none runs.
    void stop();

    // From a successful start until stopped() (also while stopping).
    bool isRunning() const { return m_receiver != nullptr; }
    bool isStopping() const { return m_receiver != nullptr && m_receiver->isCanceled(); }
    // The settings of the current (or last) run, with the port actually listened on.
    const ReceiverSettings& settings() const { return m_settings; }
    // The settings the program's receiver goes by now, for a tool that has instances sent to it: the current
    // (or last) run's; before the first run the Receive tool's remembered ones.
    ReceiverSettings currentSettings() const;

    // Counts of the current run, or of the last one once it has stopped.
    int openAssociations() const;
    qint64 instancesReceived() const;
    qint64 bytesReceived() const;

    // An instance kept for the program elsewhere than by the running receiver (a C-GET, a move's receiver of
    // its own): told on as instanceReceived, so that it shows with the receiver's own.
    void tellReceived(const Quillon::ReceivedInstance& instance);

signals:
    void started();
    void stopped();
    void instanceReceived(Quillon::ReceivedInstance instance);
    void associationOpened(Quillon::ReceiverAssociation association);
    void associationClosed(Quillon::ReceiverAssociation association);

private:
    void finished();

    const IReceiveSettings* m_remembered;
    std::unique_ptr<Reporter> m_reporter;
    Receiver* m_receiver = nullptr;
    QFutureWatcher<void> m_watcher;
    ReceiverSettings m_settings;
    bool m_hasRun = false;
    QString m_failure;
    qint64 m_lastInstances = 0;
    qint64 m_lastBytes = 0;
};

} // namespace Quillon
