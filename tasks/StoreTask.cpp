/*
 * Runs a StoreJob on the thread that calls run() and turns its progress into signals. The job gets
 * the cancel flag as a callback, and a std::exception from it ends as an error in the Reporter.
 */
#include "tasks/StoreTask.h"

#include "tasks/Reporter.h"
#include "tasks/StoreJob.h"

#include <fmt/format.h>

#include <exception>

namespace Quillon {

StoreTask::StoreTask(StoreTaskConfig&& config, Reporter* reporter)
    : m_config(std::move(config)), m_reporter(reporter)
{
    qRegisterMetaType<StoreProgress>("Quillon::StoreProgress");
    qRegisterMetaType<StoreReport>("Quillon::StoreReport");
    qRegisterMetaType<StoreReportPtr>("Quillon::StoreReportPtr");
}

void StoreTask::run()
{
    // Made before the try, so storeFinished carries a default-constructed report, not null, when
    // the job throws.
    auto report = std::make_shared<StoreReport>();
    try {
        StoreJob job(
            m_config, m_reporter, [this] { return isCanceled(); },
            [this](const StoreProgress& progress) { emit this->progress(progress); });
        job.setRecordSink(m_recordSink);
        *report = job.run();
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
    }
    emit storeFinished(std::move(report));
}

} // namespace Quillon
