#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QUrl;

namespace Quillon {

class LogFile;
class Reporter;

// The line below a job's log view that names the job's log file, with a button that opens its folder. It
// makes the file (a LogFile in the logs folder of the settings) for the reporter's job.
class LogFileLine : public QWidget
{
    Q_OBJECT

public:
    LogFileLine(Reporter* reporter, const QString& toolName, QWidget* parent);

    LogFile& logFile() const { return *m_logFile; }

    // Replaces what opens a folder in the desktop's file manager (null restores QDesktopServices::openUrl),
    // so that tests open nothing.
    static void setFolderOpener(std::function<bool(const QUrl&)> opener);

private:
    void openFolder();

    LogFile* m_logFile;
    QLabel* m_path;
    QPushButton* m_openFolder;
};

} // namespace Quillon
