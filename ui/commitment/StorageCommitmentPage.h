#pragma once

#include "app/IDicomCommunicationPage.h"
#include "config/ISettings.h"
#include "dicom/StorageCommitment.h"

#include <QStringList>

#include <memory>

namespace Ui {
class StorageCommitmentPage;
}

namespace Quillon {

// Asks the remote node to commit the instances of chosen files or of a folder's files and waits for the
// result on the same or on a new association; each run opens a log dialog of its own.
class StorageCommitmentPage : public IDicomCommunicationPage
{
    Q_OBJECT

public:
    explicit StorageCommitmentPage(IStorageCommitmentSettings* settings);
    ~StorageCommitmentPage() override;

    Tool tool() const override { return Tool::StorageCommitment; }
    void saveSettings() override;
    ScuConfig* scuConfig() const override;

private slots:
    void sendClicked();
    // Commits the instances of every DICOM file in a chosen folder and its sub-folders.
    void sendFolderClicked();
    void resultChannelChanged();

private:
    // Marks the fields that a run cannot start with; true when there is none.
    bool validateRequired();
    StorageCommitmentResultSettings readResultSettings() const;
    void startCommitment(const QStringList& paths, const StorageCommitmentResultSettings& resultSettings);

    std::unique_ptr<Ui::StorageCommitmentPage> m_ui;
    IStorageCommitmentSettings* m_settings;
};

} // namespace Quillon
