#include "tasks/JobRunner.h"

#include "tasks/Task.h"

#include <QThreadPool>
#include <QtConcurrent>

namespace Quillon {

QFuture<void> startJob(Task& task)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    // Only the GUI thread starts jobs, so no other start can take the free thread made here; a job that
    // ends meanwhile only leaves more room.
    if (pool->activeThreadCount() >= pool->maxThreadCount()) {
        pool->setMaxThreadCount(pool->activeThreadCount() + 1);
    }
    return QtConcurrent::run(pool, &task, &Task::run);
}

} // namespace Quillon
