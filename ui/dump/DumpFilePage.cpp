/*
 * Turns a dropped or chosen file into a dump in a window of its own. Both ways in meet in
 * dumpFile, which runs a DumpTask under a busy dialog; the task's signals then lead either to a
 * new DumpDialog or to an error message. Drops are caught by an event filter on the frame, which
 * also switches its highlight on and off.
 */
#include "ui/dump/DumpFilePage.h"

#include "tasks/DumpTask.h"
#include "ui/common/JobStarters.h"
#include "ui/common/Prompts.h"
#include "ui/dump/DumpDialog.h"
#include "ui_DumpFilePage.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace Quillon {

DumpFilePage::DumpFilePage(IDumpSettings* settings, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DumpFilePage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    m_frameStyleSheet = m_ui->frame->styleSheet();
    m_ui->frame->installEventFilter(this);
    connect(m_ui->pushButtonSelectFile, &QPushButton::clicked, this, &DumpFilePage::selectFile);
}

DumpFilePage::~DumpFilePage() = default;

bool DumpFilePage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_ui->frame) {
        return false;
    }
    switch (event->type()) {
    case QEvent::DragEnter:
        // Qt delivers the later Drop event only if the drag was accepted on entering.
        static_cast<QDragEnterEvent*>(event)->acceptProposedAction();
        m_ui->frame->setStyleSheet(m_frameStyleSheet + "#frame{background-color: #e8e8e8;}");
        return true;
    case QEvent::DragLeave:
        m_ui->frame->setStyleSheet(m_frameStyleSheet);
        return true;
    case QEvent::Drop: {
        // Only the first of several files is dumped; the highlight stays until that dump has ended.
        const QList<QUrl> urls = static_cast<QDropEvent*>(event)->mimeData()->urls();
        if (!urls.isEmpty()) {
            dumpFile(urls.first().toLocalFile());
        }
        m_ui->frame->setStyleSheet(m_frameStyleSheet);
        return true;
    }
    default:
        return false;
    }
}

void DumpFilePage::selectFile()
{
    const QString filePath = Prompts::openFileName(this, tr("Choose File"), m_settings->lastDumpPath());
    if (!filePath.isEmpty()) {
        dumpFile(QDir::toNativeSeparators(filePath));
    }
}

void DumpFilePage::dumpFile(const QString& filePath)
{
    // Remembered before the dump starts, so a file whose dump fails is still where the next
    // chooser begins.
    m_settings->setLastDumpPath(filePath);
    DumpTask task(filePath);
    connect(&task, &DumpTask::dumpSucceeded, this, &DumpFilePage::onDumpSucceeded);
    connect(&task, &DumpTask::dumpFailed, this, &DumpFilePage::onDumpFailed);
    runUnderBusyDialog(this, task, tr("Dumping file..."));
}

// Each dump gets its own dialog, which does not block the page, so several can stay open for
// comparison. Nobody waits for it to close, hence the deleteLater on finished.
void DumpFilePage::onDumpSucceeded(QString dump, QString filePath, QString notice)
{
    auto* dialog = new DumpDialog(filePath, dump, this);
    dialog->showNotice(notice);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void DumpFilePage::onDumpFailed(QString msg)
{
    Prompts::critical(this, tr("Dumping Failed"), tr("Dumping failed: %1").arg(msg));
}

} // namespace Quillon
