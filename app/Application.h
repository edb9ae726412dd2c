#pragma once

#include "app/MainWindow.h"
#include "config/Settings.h"
#include "tasks/ReceiveService.h"

#include <memory>

namespace Quillon {

class DumpPage;
class EchoPage;
class FindPage;
class ReceivePage;
class StorePage;
class StorageCommitmentPage;

// Owns every tool's settings and the receiver service, and builds the pages and the main window. The pages
// belong to the window; the service outlives them.
class Application
{
public:
    Application();
    ~Application();

    MainWindow& mainWindow() { return *m_mainWindow; }
    ReceiveService& receiveService() { return m_receiveService; }

private:
    // The Receive tool's settings come before the service, which reads them.
    Config::ReceiveSettings m_receiveSettings;
    // Declared before the pages: it is destroyed after the window and the pages that use it.
    ReceiveService m_receiveService{&m_receiveSettings};
    Config::DumpSettings m_dumpSettings;
    DumpPage* m_dumpPage;
    Config::EchoSettings m_echoSettings;
    EchoPage* m_echoPage;
    Config::FindSettings m_findSettings;
    FindPage* m_findPage;
    Config::StoreSettings m_storeSettings;
    StorePage* m_storePage;
    Config::StorageCommitmentSettings m_storageCommitmentSettings;
    StorageCommitmentPage* m_storageCommitmentPage;
    ReceivePage* m_receivePage;
    Config::MainWindowSettings m_mainWindowSettings;
    std::unique_ptr<MainWindow> m_mainWindow;
};

} // namespace Quillon
