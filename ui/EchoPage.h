/*
 * Page of the echo tool, a form over settings that it does not own.
 */
#pragma once

#include "app/IDicomCommunicationPage.h"
#include "config/ISettings.h"

#include <memory>

namespace Ui {
class EchoPage;
}

namespace Quillon {

class EchoPage : public IDicomCommunicationPage
{
public:
    explicit EchoPage(IEchoSettings* settings);
    // Defined in the source file, where the form's type is complete for unique_ptr.
    ~EchoPage() override;

    Tool tool() const override { return Tool::Echo; }
    void saveSettings() override;
    ScuConfig* scuConfig() const override;

private:
    std::unique_ptr<Ui::EchoPage> m_ui;
    IEchoSettings* m_settings;
};

} // namespace Quillon
