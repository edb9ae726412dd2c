#pragma once

#include "dicom/RemoteNode.h"
#include "dicom/StorageCommitment.h"
#include "tasks/Task.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace Quillon {

class Reporter;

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

private:
    // The SOP Class and Instance UIDs of the chosen files, and of the files in the chosen folders, that can
    // be read; the others are skipped with a Warning.
    std::vector<Dicom::SopReference> readInstances();
    void reportResult(const std::vector<Dicom::SopReference>& instances,
                      const Dicom::StorageCommitmentOutcome& outcome);

    QString m_ownAet;
    Dicom::RemoteNode m_remote;
    QStringList m_files;
    StorageCommitmentResultSettings m_resultSettings;
    Reporter* m_reporter;
};

} // namespace Quillon
