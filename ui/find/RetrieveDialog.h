#pragma once

#include "dicom/RemoteNode.h"
#include "dicom/Retrieve.h"
#include "tasks/FindTable.h"
#include "tasks/Receiver.h"
#include "tasks/RetrieveTask.h"

#include <QDialog>

#include <memory>
#include <vector>

namespace Ui {
class RetrieveDialog;
}

namespace Quillon {

class ReceiveService;

// Asks how the selected rows of a find are retrieved from the node that answered it: by C-MOVE to a
// destination AE title (by default the program's own receiver, which is started for the time of the move
// when it is not running) or by C-GET into the receiver's folder and layout. One request per row that holds
// the keys of the level. Beside the remote node: whether the retrieve uses TLS (as the find did, at first)
// and the button to the shared TLS settings.
class RetrieveDialog : public QDialog
{
    Q_OBJECT

public:
    RetrieveDialog(const QString& ownAet, const Dicom::RemoteNode& remote, Dicom::RetrieveLevel level,
                   const std::vector<ResponseKeys>& rows, const ReceiveService& receiver, QWidget* parent);
    ~RetrieveDialog() override;

    // The retrieve as chosen; call once, after the dialog was accepted.
    RetrieveTask::Parameters takeParameters();
    // Whether the job keeps the instances itself (a C-GET, or a move to a receiver of the job's own), so
    // that they are to be told to the program's receiver to show with its own.
    static bool keepsInstancesItself(const RetrieveTask::Parameters& parameters);

    void accept() override;

private:
    bool moveToOwnReceiver() const;
    void updateNotes();
    // What keeps the dialog from retrieving as chosen; empty when nothing does.
    QString problem() const;

    std::unique_ptr<Ui::RetrieveDialog> m_ui;
    RetrieveTask::Parameters m_parameters;
    ReceiverSettings m_receiver;
    bool m_receiverRunning;
};

} // namespace Quillon
