#include "tasks/JobRunner.h"

#include "tasks/Task.h"

#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <vector>

namespace Quillon {

namespace {

// Every job started so far whose object still exists. Touched by the GUI thread only.
std::vector<QPointer<Task>>& startedJobs()
{
    static std::vector<QPointer<Task>> jobs;
    return jobs;
}

} // namespace

QFuture<void> startJob(Task& task)
{
    std::vector<QPointer<Task>>& jobs = startedJobs();
    jobs.erase(
        std::remove_if(jobs.begin(), jobs.end(), [](const QPointer<Task>& job) { return job.isNull(); }),
        jobs.end());
    jobs.emplace_back(&task);

    QThreadPool* pool = QThreadPool::globalInstance();
    // Only the GUI thread starts jobs, so no other start can take the free thread made here; a job that
    // ends meanwhile only leaves more room.
    if (pool->activeThreadCount() >= pool->maxThreadCount()) {
        pool->setMaxThreadCount(pool->activeThreadCount() + 1);
    }
    return QtConcurrent::run(pool, &task, &Task::run);
}

bool stopAllJobs(int timeoutMs)
{
    for (const QPointer<Task>& job : startedJobs()) {
        if (job) {
            job->cancel();
        }
    }
    return QThreadPool::globalInstance()->waitForDone(timeoutMs);
}

} // namespace Quillon
