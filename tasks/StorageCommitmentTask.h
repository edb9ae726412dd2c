#pragma once

#include "dicom/RemoteNode.h"
#include "dicom/StorageCommitment.h"
#include "tasks/Task.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <ostream>
#include <string>
#include <vector>

namespace Quillon {

class Reporter;

// What became of one requested instance, with the file it came from: a line of the commitment report.
struct CommitmentRow
{
    std::string path;
    std::string sopClassUid;
    std::string sopInstanceUid;
    // "committed", "failed" or "not reported".
    std::string result;
    // For a failed instance with a reason: "0x112: No such object instance".
    std::string failureReason;
};
using CommitmentRows = std::vector<CommitmentRow>;

// The report as CSV (UTF-8 with a byte order mark): a header, then one record per row.
void writeCommitmentReportCsv(const CommitmentRows& rows, std::ostream& out);

// Asks the remote node to commit the instances of the chosen files and folders and waits for the result. The
// log ends with what became of every instance; success means that the exchange completed, whatever the remote
// node could commit.
class StorageCommitmentTask : public Task
{
    Q_OBJECT

public:
    StorageCommitmentTask(QString ownAet, Dicom::RemoteNode remote, QStringList files,
                          StorageCommitmentResultSettings resultSettings, Reporter* reporter);

    void run() override;

signals:
    void storageCommitmentSucceeded();
    void storageCommitmentFailed();
    // The result's counts, sent once before storageCommitmentSucceeded: of the instances requested, how many
    // the remote node committed.
    void storageCommitmentResult(int committed, int requested);
    // Every requested instance with its file and result, sent with storageCommitmentResult.
    void storageCommitmentReport(Quillon::CommitmentRows rows);

private:
    // The SOP Class and Instance UIDs of the chosen files, and of the files in the chosen folders, that can
    // be read; the others are skipped with a Warning.
    std::vector<Dicom::SopReference> readInstances();
    // The file of each instance that readInstances returned, in the same order.
    std::vector<std::string> m_instancePaths;
    void reportResult(const std::vector<Dicom::SopReference>& instances,
                      const Dicom::StorageCommitmentOutcome& outcome);

    QString m_ownAet;
    Dicom::RemoteNode m_remote;
    QStringList m_files;
    StorageCommitmentResultSettings m_resultSettings;
    Reporter* m_reporter;
};

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::CommitmentRows)
