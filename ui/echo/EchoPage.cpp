/*
 * Collects the connection settings for an echo and runs each one as a separate job. The button and
 * the Return or Enter key both lead to startEcho, which creates a reporter shared by task and
 * dialog. The settings are loaded on construction and written back by saveSettings.
 */
#include "ui/echo/EchoPage.h"

#include "tasks/EchoTask.h"
#include "tasks/Reporter.h"
#include "ui/common/JobStarters.h"
#include "ui/common/ScuConfigSettings.h"
#include "ui/echo/EchoDialog.h"
#include "ui_EchoPage.h"

#include <QKeyEvent>

namespace Quillon {

EchoPage::EchoPage(IEchoSettings* settings) : m_ui(std::make_unique<Ui::EchoPage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    connect(m_ui->pushButtonEcho, &QPushButton::clicked, this, &EchoPage::startEcho);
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

void EchoPage::keyReleaseEvent(QKeyEvent* event)
{
    // A held key repeats its release; one echo per press is enough.
    if (event->isAutoRepeat()) {
        return;
    }
    // Qt reports the main key as Key_Return and the keypad's as Key_Enter.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        startEcho();
    }
}

void EchoPage::startEcho()
{
    ScuConfig& scu = *m_ui->widgetScuConfig;
    // Checked before anything is allocated, so incomplete settings open no dialog and start no
    // job.
    if (!scu.validateRequired()) {
        return;
    }
    auto* reporter = new Reporter();
    auto* task = new EchoTask(scu.ownAet(), scu.config().remote, reporter);
    auto* dialog = new EchoDialog(reporter, this);
    startLoggedJob(task, reporter, dialog);
}

} // namespace Quillon
