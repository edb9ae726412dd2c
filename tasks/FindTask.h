#pragma once

#include "dicom/Find.h"
#include "dicom/RemoteNode.h"
#include "tasks/Task.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Quillon {

class Reporter;

// Sends one C-FIND and turns the response identifiers into text. The identifiers are converted to UTF-8 as
// they arrive, the query values are encoded in the character set the query declares.
class FindTask : public Task
{
    Q_OBJECT

public:
    struct Parameters
    {
        QString ownAet;
        Dicom::RemoteNode remote;
        int queryLevel = 0;
        DcmDataset query;
        // What building the query had to say (keys left out, ...); logged when the job starts.
        std::vector<std::string> warnings;
    };

    FindTask(Parameters parameters, Reporter* reporter);

    // Hands each response identifier, in UTF-8 as it is shown, to sink on the job's thread as soon as it has
    // arrived: for front ends that show or write the identifiers in a form of their own. With a sink the
    // signals below carry no text: the sink has had every identifier. Call before the job starts.
    void setResponseSink(std::function<void(DcmDataset&)> sink) { m_responseSink = std::move(sink); }

    void run() override;

signals:
    // The final response was a success, or a cancel: every identifier that arrived, as text.
    void findSucceeded(QString resultDump);
    // The exchange failed or the final status was a failure; the identifiers that arrived before, as text.
    void findFailed(QString resultDump);

private:
    // Says that the user stopped the query, how many responses had arrived and, if the peer sent one, the
    // final status.
    void logStopped(const Dicom::FindOutcome& outcome);

    Parameters m_parameters;
    Reporter* m_reporter;
    std::function<void(DcmDataset&)> m_responseSink;
};

} // namespace Quillon
