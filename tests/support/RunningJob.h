#pragma once

#include "tasks/JobRunner.h"
#include "tasks/Task.h"

#include <QFutureWatcher>
#include <QSignalSpy>

// A job started on the pool as the window starts it. However the test ends, the job is asked to stop and
// waited for before the objects it uses go.
class RunningJob
{
public:
    explicit RunningJob(Quillon::Task& task)
        : m_task(task), m_finished(&m_watcher, &QFutureWatcher<void>::finished)
    {
        m_watcher.setFuture(Quillon::startJob(task));
    }

    ~RunningJob()
    {
        m_task.cancel();
        m_watcher.waitForFinished();
    }

    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;

    // Whether the job's run() has returned within timeoutMs.
    bool waitForEnd(int timeoutMs) { return !m_finished.isEmpty() || m_finished.wait(timeoutMs); }

private:
    Quillon::Task& m_task;
    QFutureWatcher<void> m_watcher;
    QSignalSpy m_finished;
};
