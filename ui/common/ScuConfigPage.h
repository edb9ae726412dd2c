#pragma once

#include "app/IDicomCommunicationPage.h"
#include "config/ISettings.h"
#include "ui/common/ScuConfigSettings.h"

#include <QGridLayout>

namespace Quillon {

// A network tool's page that so far holds only its SCU configuration, loaded from and saved to the tool's
// settings. The tools grow their own pages from here.
template <class Settings, Tool pageTool> class ScuConfigPage : public IDicomCommunicationPage
{
public:
    explicit ScuConfigPage(Settings* settings) : m_settings(settings), m_scuConfig(new ScuConfig(this))
    {
        m_scuConfig->setObjectName("widgetScuConfig");
        auto* layout = new QGridLayout(this);
        layout->setObjectName("gridLayout");
        layout->addWidget(m_scuConfig, 0, 0);
        layout->setRowStretch(1, 1);
        loadScuConfig(*m_scuConfig, *m_settings);
    }

    Tool tool() const override { return pageTool; }
    void saveSettings() override { saveScuConfig(*m_scuConfig, *m_settings); }
    ScuConfig* scuConfig() const override { return m_scuConfig; }

private:
    Settings* m_settings;
    ScuConfig* m_scuConfig;
};

class StorePage : public ScuConfigPage<IStoreSettings, Tool::Store>
{
public:
    using ScuConfigPage::ScuConfigPage;
};

} // namespace Quillon
