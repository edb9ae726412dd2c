/*
 * Fills the connection fields from the settings once, on construction, and writes edits back only
 * when saveSettings() is called.
 */
#include "ui/EchoPage.h"

#include "ui/ScuSettings.h"
#include "ui_EchoPage.h"

namespace Quillon {

EchoPage::EchoPage(IEchoSettings* settings) : m_ui(std::make_unique<Ui::EchoPage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    loadScuConfig(*m_ui->widgetScuConfig, *m_settings);
}

EchoPage::~EchoPage() = default;

void EchoPage::saveSettings()
{
    saveScuConfig(*m_ui->widgetScuConfig, *m_settings);
}

ScuConfig* EchoPage::scuConfig() const
{
    return m_ui->widgetScuConfig;
}

} // namespace Quillon
