#pragma once

#include "config/TransferSyntax.h"
#include "dicom/RemoteNode.h"
#include "tasks/StoreReport.h"
#include "tasks/Task.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace Quillon {

class Reporter;

// The inputs of a store, as the Store page reads them.
struct StoreTaskConfig
{
    QString ownAet;
    Dicom::RemoteNode remote;
    // Files and folders in the order chosen; folders are walked recursively.
    std::vector<std::filesystem::path> paths;
    // Every dataset is converted to this syntax before it goes; empty: datasets go as they are.
    std::optional<TransferSyntax> target;
    // One association per file, several files at once on worker threads.
    bool parallel = false;
    // All files on one association (more only when their contexts do not fit on one). Ignored when parallel.
    bool useSingleAssociation = false;
    // Worker threads of the parallel mode; empty: one per hardware thread. Never fewer than one, never more
    // than files.
    std::optional<unsigned> workers;
};

// Sends files and folders with C-STORE and reports every step through the Reporter. Stopping (cancel) lets
// the files in flight finish and counts the rest as not sent.
class StoreTask : public Task
{
    Q_OBJECT

public:
    StoreTask(StoreTaskConfig&& config, Reporter* reporter);

    // Hands each file's record to sink as soon as the file is finished (a journal of what the peer confirmed
    // is written from it), on the job's threads: in the parallel mode from several at once. Call before the
    // job starts.
    void setRecordSink(std::function<void(const StoreRecord&)> sink) { m_recordSink = std::move(sink); }

    void run() override;

signals:
    // After the count and after each file; in parallel mode emissions of different workers may arrive out of
    // order, so a receiver keeps the largest filesDone.
    void progress(Quillon::StoreProgress progress);
    // Once, at the very end of run(), also when there was nothing to store; never null.
    void storeFinished(Quillon::StoreReportPtr report);

private:
    StoreTaskConfig m_config;
    Reporter* m_reporter;
    std::function<void(const StoreRecord&)> m_recordSink;
};

} // namespace Quillon
