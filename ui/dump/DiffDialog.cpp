#include "ui/dump/DiffDialog.h"

#include "ui/common/JobStarters.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScreenFit.h"
#include "ui/dump/DiffTask.h"
#include "ui_DiffDialog.h"

#include <QScrollBar>

namespace Quillon {

DiffDialog::DiffDialog(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::DiffDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    fitToAvailableScreen(this);
    m_ui->labelLeftFile->clear();
    m_ui->labelRightFile->clear();
    m_ui->labelLeftNotice->hide();
    m_ui->labelRightNotice->hide();

    QScrollBar* left = m_ui->textViewerLeft->verticalScrollBar();
    QScrollBar* right = m_ui->textViewerRight->verticalScrollBar();
    const auto follow = [this](QScrollBar* follower) {
        return [this, follower](int value) {
            if (m_followingScroll) {
                return;
            }
            m_followingScroll = true;
            follower->setValue(value);
            m_followingScroll = false;
        };
    };
    connect(left, &QScrollBar::valueChanged, this, follow(right));
    connect(right, &QScrollBar::valueChanged, this, follow(left));
}

DiffDialog::~DiffDialog() = default;

bool DiffDialog::diffFiles(const QString& leftPath, const QString& rightPath)
{
    m_ui->labelLeftFile->setText(leftPath);
    m_ui->labelRightFile->setText(rightPath);
    DiffTask task(leftPath, m_ui->textViewerLeft->document(), rightPath, m_ui->textViewerRight->document());
    // Only the job's success makes the diff a success; a job that ends without a word has failed.
    bool succeeded = false;
    QString failure = tr("The comparison ended without a result.");
    connect(&task, &DiffTask::diffSucceeded, this,
            [this, &succeeded](const QString& leftNotice, const QString& rightNotice) {
                succeeded = true;
                m_ui->labelLeftNotice->setText(leftNotice);
                m_ui->labelLeftNotice->setVisible(!leftNotice.isEmpty());
                m_ui->labelRightNotice->setText(rightNotice);
                m_ui->labelRightNotice->setVisible(!rightNotice.isEmpty());
                m_ui->textViewerLeft->moveCursor(QTextCursor::Start);
                m_ui->textViewerRight->moveCursor(QTextCursor::Start);
            });
    connect(&task, &DiffTask::diffFailed, this, [&failure](const QString& msg) { failure = msg; });
    runUnderBusyDialog(this, task, tr("Diffing files..."));
    if (!succeeded) {
        Prompts::critical(this, tr("Failed to Diff Files"), tr("Failed to diff files: %1").arg(failure));
    }
    return succeeded;
}

} // namespace Quillon
