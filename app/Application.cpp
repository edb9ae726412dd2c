/*
 * Wires the program together: each tool page gets the address of its settings, and the Find and
 * Receive pages share one receiver service. The window then takes all six pages in list order.
 */
#include "app/Application.h"

#include "ui/commitment/StorageCommitmentPage.h"
#include "ui/common/TlsDialog.h"
#include "ui/dump/DumpPage.h"
#include "ui/echo/EchoPage.h"
#include "ui/find/FindPage.h"
#include "ui/receive/ReceivePage.h"
#include "ui/store/StorePage.h"

namespace Quillon {

// Members are built in the order the class declares them, so each settings object exists before
// its page, and the window comes last, when every page pointer is set.
Application::Application()
    : m_dumpPage(new DumpPage(&m_dumpSettings)), m_echoPage(new EchoPage(&m_echoSettings)),
      m_findPage(new FindPage(&m_findSettings, &m_receiveService)),
      m_storePage(new StorePage(&m_storeSettings)),
      m_storageCommitmentPage(new StorageCommitmentPage(&m_storageCommitmentSettings)),
      m_receivePage(new ReceivePage(&m_receiveSettings, &m_receiveService)),
      m_mainWindow(std::make_unique<MainWindow>(
          m_mainWindowSettings, std::vector<IPage*>{m_dumpPage, m_echoPage, m_findPage, m_storePage,
                                                    m_storageCommitmentPage, m_receivePage}))
{
    TlsDialog::applySavedSettings();
    // A received file opens in the Dump tool.
    QObject::connect(m_receivePage, &ReceivePage::dumpRequested, m_dumpPage, [this](const QString& path) {
        m_mainWindow->showTool(Tool::Dump);
        m_dumpPage->dumpFile(path);
    });
}

Application::~Application() = default;

} // namespace Quillon
