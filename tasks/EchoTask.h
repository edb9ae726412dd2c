#pragma once

#include "dicom/RemoteNode.h"
#include "tasks/Task.h"

#include <QString>

namespace Quillon {

class Reporter;

// Sends one C-ECHO to a remote node and logs the exchange. A stop ends every wait of it, also the one for the
// association, and is logged as the user's.
class EchoTask : public Task
{
    Q_OBJECT

public:
    EchoTask(QString ownAet, Dicom::RemoteNode remote, Reporter* reporter);

    void run() override;

signals:
    void echoSucceeded();
    void echoFailed();

private:
    QString ownAet;
    Dicom::RemoteNode remote;
    Reporter* reporter;
};

} // namespace Quillon
