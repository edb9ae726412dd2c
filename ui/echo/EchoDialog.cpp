#include "ui/echo/EchoDialog.h"

#include "config/Tool.h"
#include "tasks/Reporter.h"
#include "ui/common/LogFileLine.h"
#include "ui_EchoDialog.h"

namespace Quillon {

EchoDialog::EchoDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::EchoDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, toolName(Tool::Echo), this), 1, 0);
}

EchoDialog::~EchoDialog() = default;

} // namespace Quillon
