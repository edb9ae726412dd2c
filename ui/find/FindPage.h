#pragma once

#include "app/IDicomCommunicationPage.h"
#include "config/ISettings.h"
#include "dicom/RemoteNode.h"
#include "tasks/FindTable.h"

#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class FindPage;
}

namespace Quillon {

class ReceiveService;

// Sends one C-FIND at the chosen level with the identifier laid out in the editor; each start opens a dialog
// of its own with the log and the responses. The tree of each level is remembered across level changes and
// restarts. The rows of a dialog are retrieved from the node that answered, into the program's receiver.
class FindPage : public IDicomCommunicationPage
{
    Q_OBJECT

public:
    // receiver is the program's receiver, which keeps what is retrieved; it must outlive the page.
    FindPage(IFindSettings* settings, ReceiveService* receiver);
    ~FindPage() override;

    Tool tool() const override { return Tool::Find; }
    void saveSettings() override;
    ScuConfig* scuConfig() const override;

protected:
    // Return and Enter start a query when the key is pressed.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void queryLevelChanged();
    void findClicked();

private:
    int currentLevel() const;
    // Starts a query at level with the identifier and opens its dialog.
    void startFind(int level, DcmDataset query, std::vector<std::string> warnings);
    // The query of the level below a response: the level's layout as the user last had it, with the keys
    // of the response.
    void queryOneLevelDown(int level, const ResponseKeys& keys);
    // Asks how to retrieve the rows of a query at level that went from ownAet to remote, then starts the
    // retrieve with a dialog of its own.
    void retrieve(QWidget* findDialog, int level, const QString& ownAet, const Dicom::RemoteNode& remote,
                  const std::vector<ResponseKeys>& rows);

    std::unique_ptr<Ui::FindPage> m_ui;
    IFindSettings* m_settings;
    ReceiveService* m_receiver;
    // The tree of every level the user has had on the page, as the editor writes it.
    std::map<int, QString> m_layouts;
    bool m_editorFilled = false;
};

} // namespace Quillon
