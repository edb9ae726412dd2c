#pragma once

#include "app/IDicomCommunicationPage.h"
#include "config/ISettings.h"

#include <memory>

namespace Ui {
class EchoPage;
}

namespace Quillon {

// Sends a C-ECHO to the configured remote node; each start opens a log dialog of its own.
class EchoPage : public IDicomCommunicationPage
{
public:
    explicit EchoPage(IEchoSettings* settings);
    ~EchoPage() override;

    Tool tool() const override { return Tool::Echo; }
    void saveSettings() override;
    ScuConfig* scuConfig() const override;

protected:
    // Return and Enter start an echo when the key is released.
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void startEcho();

    std::unique_ptr<Ui::EchoPage> m_ui;
    IEchoSettings* m_settings;
};

} // namespace Quillon
