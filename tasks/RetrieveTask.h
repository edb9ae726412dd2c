#pragma once

#include "dicom/RemoteNode.h"
#include "dicom/Retrieve.h"
#include "tasks/Receiver.h"
#include "tasks/Task.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quillon {

class Reporter;

// Retrieves instances from a peer by C-MOVE or C-GET: one association, one request per identifier (one per
// selected row, say). A C-GET keeps what comes in a folder through the receiver's writer; a C-MOVE to our own
// AE title can start a receiver of its own for the time of the move. Progress goes to the log and to the
// progress signal; every instance kept is told as the receiver tells its own.
class RetrieveTask : public Task
{
    Q_OBJECT

public:
    struct Parameters
    {
        QString ownAet;
        Dicom::RemoteNode remote;
        Dicom::RetrieveLevel level = Dicom::RetrieveLevel::Study;
        Dicom::RetrieveMethod method = Dicom::RetrieveMethod::Move;
        // C-MOVE: where the peer sends the instances.
        QString moveDestination;
        // The unique keys of what is retrieved, one request each.
        std::vector<std::unique_ptr<DcmDataset>> identifiers;
        // C-GET: the SOP classes of what comes, where known; empty for the common classes.
        std::vector<std::string> storageClasses;
        // C-GET: where and how the instances are kept.
        QString folder;
        Dicom::FolderLayout layout = Dicom::FolderLayout::Study;
        // C-MOVE: a receiver to run for the time of the move (Orvane's own, when the program's one receiver
        // is not running); its own AE title should be the destination. It accepts associations from the
        // remote's AE title and from its own allowed callers, from no one else.
        std::optional<ReceiverSettings> receiver;
    };

    // How the job ended, for a caller that runs it to its end.
    enum class Result
    {
        Done,       // every request ended in success
        SomeFailed, // every request ended, some sub-operations failed or gave warnings
        Failed,     // a request or the association failed
        Stopped     // the user stopped it
    };

    RetrieveTask(Parameters parameters, Reporter* reporter);
    ~RetrieveTask() override;

    void run() override;

    // Set when run() has returned.
    Result result() const { return m_result; }

    // Something has arrived for the move at our own receiver (an association, an instance): the wait for the
    // C-MOVE's next response goes on for another network limit. The receiver the job runs itself tells it;
    // a caller whose running receiver takes the move tells it from that receiver's signals. Thread-safe.
    void noteMoveArrival() { ++m_moveArrivals; }

signals:
    // The sub-operations of the request under way, as its last response counts them (-1: not given).
    void progress(int remaining, int completed, int failed, int warning);
    // An instance kept, by the C-GET or by the move's receiver; emitted on the job's or the receiver's
    // threads.
    void instanceReceived(Quillon::ReceivedInstance instance);

private:
    class Observer;
    void runRetrieve();
    void logResult(std::size_t index, const Dicom::RetrieveResult& result);

    Parameters m_parameters;
    Reporter* m_reporter;
    Result m_result = Result::Failed;
    std::atomic<std::uint64_t> m_moveArrivals{0};
};

} // namespace Quillon
