/*
 * Runs a two-file comparison into two text views and steps through its differences. diffFiles()
 * lets a DiffTask fill both documents, then keeps the aligned dumps, which the next and previous
 * searches consult. Both searches start from m_currentLine, which is set by a step to a difference
 * or by the user moving a cursor. Two flags tell the dialog's own scrolling and cursor moves from
 * the user's, since both raise the same signals.
 */
#include "ui/dump/DiffDialog.h"

#include "ui/common/JobStarters.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScreenFit.h"
#include "ui/dump/DiffTask.h"
#include "ui_DiffDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>

namespace Quillon {

std::pair<QString, QString> sideNames(const QString& leftPath, const QString& rightPath)
{
    // cleanPath() drops a trailing slash, which would otherwise leave fileName() empty:
    // "/data/old/" gives "old". Comparing "/a/ct" with "/b/ct" gives "ct" twice, so both full
    // paths are returned instead.
    const QString left = QFileInfo(QDir::cleanPath(leftPath)).fileName();
    const QString right = QFileInfo(QDir::cleanPath(rightPath)).fileName();
    if (left.isEmpty() || right.isEmpty() || left == right) {
        return {leftPath, rightPath};
    }
    return {left, right};
}

DiffDialog::DiffDialog(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::DiffDialog>())
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    fitToAvailableScreen(this);
    m_ui->labelLeftFile->clear();
    m_ui->labelRightFile->clear();
    m_ui->labelLeftNotice->hide();
    m_ui->labelRightNotice->hide();
    // Line i of one side faces line i of the other only while no line wraps.
    m_ui->textViewerLeft->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_ui->textViewerRight->setLineWrapMode(QPlainTextEdit::NoWrap);

    QScrollBar* left = m_ui->textViewerLeft->verticalScrollBar();
    QScrollBar* right = m_ui->textViewerRight->verticalScrollBar();
    // Makes the handler for one direction. With the left bar at 400 and a right bar that ends at
    // 100, the right one stops at 100 and signals that value; the flag makes the opposite handler
    // ignore it, so the left bar stays at 400.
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

    connect(m_ui->pushButtonNextDifference, &QPushButton::clicked, this, &DiffDialog::nextDifference);
    connect(m_ui->pushButtonPreviousDifference, &QPushButton::clicked, this, &DiffDialog::previousDifference);
    connect(new QShortcut(QKeySequence(Qt::Key_F8), this), &QShortcut::activated, this,
            &DiffDialog::nextDifference);
    connect(new QShortcut(QKeySequence(Qt::SHIFT + Qt::Key_F8), this), &QShortcut::activated, this,
            &DiffDialog::previousDifference);
    // A line clicked on either side is where the next search for a difference starts.
    for (QPlainTextEdit* viewer : {m_ui->textViewerLeft, m_ui->textViewerRight}) {
        connect(viewer, &QPlainTextEdit::cursorPositionChanged, this, [this, viewer] {
            // Moves made by showDifference() and diffFiles() are skipped here, as those set the
            // current line themselves.
            if (!m_movingCursors) {
                m_currentLine = viewer->textCursor().blockNumber();
                updateDifferenceButtons();
            }
        });
    }
    updateDifferenceButtons();
}

DiffDialog::~DiffDialog() = default;

bool DiffDialog::diffFiles(const QString& leftPath, const QString& rightPath, const DiffIgnoreList& ignore)
{
    m_ui->labelLeftFile->setText(leftPath);
    m_ui->labelRightFile->setText(rightPath);
    DiffTask task(leftPath, m_ui->textViewerLeft->document(), rightPath, m_ui->textViewerRight->document(),
                  ignore);
    // Only the job's success makes the diff a success; a job that ends without a word has failed.
    bool succeeded = false;
    // Stays in place as the message when the job ends with neither signal; diffFailed replaces it
    // with the actual reason.
    QString failure = tr("The comparison ended without a result.");
    connect(&task, &DiffTask::diffSucceeded, this,
            [this, &succeeded](const QString& leftNotice, const QString& rightNotice) {
                succeeded = true;
                m_ui->labelLeftNotice->setText(leftNotice);
                m_ui->labelLeftNotice->setVisible(!leftNotice.isEmpty());
                m_ui->labelRightNotice->setText(rightNotice);
                m_ui->labelRightNotice->setVisible(!rightNotice.isEmpty());
            });
    connect(&task, &DiffTask::diffFailed, this, [&failure](const QString& msg) { failure = msg; });
    // The outcome is read right after this call, so the job has to be over and its signals handled
    // by the time it returns.
    runUnderBusyDialog(this, task, tr("Diffing files..."));
    if (!succeeded) {
        Prompts::critical(this, tr("Failed to Diff Files"), tr("Failed to diff files: %1").arg(failure));
        return false;
    }
    const auto [leftName, rightName] = sideNames(leftPath, rightPath);
    m_ui->labelSummary->setText(diffSummary(task.result().counts, leftName, rightName));
    m_dumps = task.result().dumps;
    m_movingCursors = true;
    m_ui->textViewerLeft->moveCursor(QTextCursor::Start);
    m_ui->textViewerRight->moveCursor(QTextCursor::Start);
    m_movingCursors = false;
    m_currentLine = -1;
    updateDifferenceButtons();
    return true;
}

void DiffDialog::nextDifference()
{
    showDifference(m_dumps.nextDifference(m_currentLine));
}

void DiffDialog::previousDifference()
{
    showDifference(m_dumps.previousDifference(m_currentLine));
}

// Puts the cursor of both views on the line, in the middle of the view where the text allows.
void DiffDialog::showDifference(int line)
{
    // A negative line means that there is no difference in that direction. F8 can still arrive
    // here while the button is disabled, and the views then stay where they are.
    if (line < 0) {
        return;
    }
    m_currentLine = line;
    m_movingCursors = true;
    // The same block number fits both documents because the dumps are aligned line by line.
    for (QPlainTextEdit* viewer : {m_ui->textViewerLeft, m_ui->textViewerRight}) {
        viewer->setTextCursor(QTextCursor(viewer->document()->findBlockByNumber(line)));
        viewer->centerCursor();
    }
    m_movingCursors = false;
    updateDifferenceButtons();
}

void DiffDialog::updateDifferenceButtons()
{
    // Asks the same question as the step itself, so a button is enabled exactly when its step
    // would find a line. This has to run after each change of m_currentLine or m_dumps.
    m_ui->pushButtonNextDifference->setEnabled(m_dumps.nextDifference(m_currentLine) >= 0);
    m_ui->pushButtonPreviousDifference->setEnabled(m_dumps.previousDifference(m_currentLine) >= 0);
}

} // namespace Quillon
