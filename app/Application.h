#pragma once

#include "app/MainWindow.h"
#include "config/Settings.h"

#include <memory>

namespace Quillon {

class DumpPage;
class EchoPage;
class FindPage;
class StorePage;
class StorageCommitmentPage;

// Owns every tool's settings and builds the pages and the main window. The pages belong to the window.
class Application
{
public:
    Application();
    ~Application();

    MainWindow& mainWindow() { return *m_mainWindow; }

private:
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
    Config::MainWindowSettings m_mainWindowSettings;
    std::unique_ptr<MainWindow> m_mainWindow;
};

} // namespace Quillon
