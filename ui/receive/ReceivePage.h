#pragma once

#include "app/IPage.h"
#include "config/ISettings.h"
#include "tasks/Receiver.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <vector>

class QSortFilterProxyModel;

namespace Ui {
class ReceivePage;
}

namespace Quillon {

class JobStatus;
class LogFileLine;
class ReceiveService;
class ReceivedModel;

// The Receive tool: the fields of the program's receiver, Start and Stop, and while it runs the instances
// received (newest on top) above its log, with a line of counts. The receiver itself is the application's
// ReceiveService; the page only controls and shows it.
class ReceivePage : public IPage
{
    Q_OBJECT

public:
    // How often the instances that arrived are put into the table, at most.
    static constexpr int flushIntervalMs = 100;

    ReceivePage(IReceiveSettings* settings, ReceiveService* service);
    ~ReceivePage() override;

    Tool tool() const override { return Tool::Receive; }
    void saveSettings() override;

    ReceivedModel* model() const { return m_model; }

signals:
    // A row was double-clicked: the file is to be dumped.
    void dumpRequested(const QString& path);

private:
    void chooseFolder();
    void startReceiving();
    // The receiver's settings from the fields; null after marking the fields that cannot be used.
    std::unique_ptr<ReceiverSettings> settingsFromFields();
    // A fresh outcome line, log file and table for a run; the log view goes on from the runs before.
    void prepareRun();
    void started();
    void stopped();
    void setFieldsEnabled(bool enabled);
    void instanceReceived(const Quillon::ReceivedInstance& instance);
    void flushInstances();
    // Takes the bytes per second since the last measure, about once a second, and shows the counts.
    void measureRate();
    void updateCounts();
    void openRow(const QModelIndex& index);

    std::unique_ptr<Ui::ReceivePage> m_ui;
    IReceiveSettings* m_settings;
    ReceiveService* m_service;
    ReceivedModel* m_model;
    QSortFilterProxyModel* m_sorted;
    JobStatus* m_jobStatus = nullptr;
    LogFileLine* m_logFileLine = nullptr;
    // Set while this page starts the receiver, so started() knows the run is prepared.
    bool m_starting = false;
    std::vector<ReceivedInstance> m_pending;
    QTimer m_flushTimer;
    QTimer m_countsTimer;
    QElapsedTimer m_sinceCounts;
    qint64 m_bytesAtCounts = 0;
    qint64 m_rate = 0;
};

} // namespace Quillon
