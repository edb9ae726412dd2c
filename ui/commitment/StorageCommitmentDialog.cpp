#include "ui/commitment/StorageCommitmentDialog.h"

#include "config/Tool.h"
#include "tasks/Reporter.h"
#include "ui/common/LogFileLine.h"
#include "ui_StorageCommitmentDialog.h"

namespace Quillon {

StorageCommitmentDialog::StorageCommitmentDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::StorageCommitmentDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    m_ui->gridLayout->addWidget(new LogFileLine(reporter, toolName(Tool::StorageCommitment), this), 1, 0);
}

StorageCommitmentDialog::~StorageCommitmentDialog() = default;

} // namespace Quillon
