/*
 * Creates a job's log file together with the row of widgets that shows its path and opens its
 * folder. Whether the file could be opened is asked once, in the constructor, and decides both the
 * text and whether the button works. A click leads to openFolder, which uses the replaceable
 * opener shared by all instances, or the desktop's.
 */
#include "ui/common/LogFileLine.h"

#include "config/Settings.h"
#include "tasks/LogFile.h"
#include "ui/common/Prompts.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace Quillon {

namespace {

std::function<bool(const QUrl&)>& folderOpener()
{
    // One opener for the whole process, made on first use; the returned reference lets
    // setFolderOpener overwrite it.
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

} // namespace

void LogFileLine::setFolderOpener(std::function<bool(const QUrl&)> opener)
{
    folderOpener() = std::move(opener);
}

LogFileLine::LogFileLine(Reporter* reporter, const QString& toolName, QWidget* parent)
    : QWidget(parent), m_logFile(new LogFile(Config::logFolderPath(), toolName, reporter, this)),
      m_path(new QLabel(this)), m_openFolder(new QPushButton(tr("Open &folder"), this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(tr("Log file:"), this);
    layout->addWidget(caption);
    m_path->setObjectName("labelLogFile");
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // With the Ignored policy a long path cannot widen the dialog; the tooltip shows what the
    // label cuts off.
    m_path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(m_path, 1);
    m_openFolder->setObjectName("pushButtonOpenLogFolder");
    layout->addWidget(m_openFolder);

    if (m_logFile->isOpen()) {
        const QString shown = QDir::toNativeSeparators(m_logFile->path());
        m_path->setText(shown);
        m_path->setToolTip(shown);
    } else {
        m_path->setText(tr("none (the log says why)"));
        m_openFolder->setEnabled(false);
    }
    connect(m_openFolder, &QPushButton::clicked, this, &LogFileLine::openFolder);
}

void LogFileLine::openFolder()
{
    const QString folder = QFileInfo(m_logFile->path()).absolutePath();
    const QUrl url = QUrl::fromLocalFile(folder);
    // An empty std::function tests false, which selects the desktop's own opener.
    const bool opened = folderOpener() ? folderOpener()(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        Prompts::critical(this, tr("Opening the Folder Failed"),
                          tr("No program could open the folder '%1'.").arg(QDir::toNativeSeparators(folder)));
    }
}

} // namespace Quillon
