#pragma once

#include "app/IDicomCommunicationPage.h"
#include "config/ISettings.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace Ui {
class StorePage;
}

namespace Quillon {

// Sends chosen files or a folder with C-STORE, optionally converted, one association per file, over one
// association or in parallel; each start opens a dialog of its own.
class StorePage : public IDicomCommunicationPage
{
    Q_OBJECT

public:
    explicit StorePage(IStoreSettings* settings);
    ~StorePage() override;

    Tool tool() const override { return Tool::Store; }
    void saveSettings() override;
    ScuConfig* scuConfig() const override;

private slots:
    void sendFiles();
    void sendFolder();
    void applyParallelRule();

private:
    void startStore(std::vector<std::filesystem::path> paths);

    std::unique_ptr<Ui::StorePage> m_ui;
    IStoreSettings* m_settings;
};

} // namespace Quillon
