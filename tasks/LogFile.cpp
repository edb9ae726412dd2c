#include "tasks/LogFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <sys/file.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Quillon {

namespace {

// How long written lines may wait in the buffer.
constexpr int flushDelayMs = 250;

const char* categoryName(MessageCategory category)
{
    switch (category) {
    case MessageCategory::Warning:
        return "Warning";
    case MessageCategory::Error:
        return "Error";
    case MessageCategory::Debug:
        return "Debug";
    default:
        return "Info";
    }
}

// "Storage Commitment" gives "storage-commitment".
QString fileStem(const QString& toolName)
{
    QString stem = toolName.toLower();
    for (QChar& c : stem) {
        if (!c.isLetterOrNumber()) {
            c = QLatin1Char('-');
        }
    }
    return stem.isEmpty() ? QStringLiteral("job") : stem;
}

} // namespace

void pruneLogFiles(const QString& folder, int keep)
{
    QFileInfoList files = QDir(folder).entryInfoList({"*.log"}, QDir::Files | QDir::Hidden, QDir::NoSort);
    if (files.size() <= keep) {
        return;
    }
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime aTime = a.lastModified();
        const QDateTime bTime = b.lastModified();
        return aTime != bTime ? aTime > bTime : a.fileName() > b.fileName();
    });
    for (int i = std::max(0, keep); i < files.size(); ++i) {
        QFile old(files.at(i).filePath());
        // Gone already (another program pruned it), or not ours to read: passed over.
        if (!old.open(QIODevice::ReadOnly)) {
            continue;
        }
        // A job still writing the file holds a lock on it; so does another program removing it right now.
        if (flock(old.handle(), LOCK_EX | LOCK_NB) == 0) {
            QFile::remove(old.fileName());
        }
        old.close();
    }
}

LogFile::LogFile(const QString& folder, const QString& toolName, Reporter* reporter, QObject* parent)
    : QObject(parent), m_reporter(reporter)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(flushDelayMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &LogFile::flush);

    const QString shownFolder = QDir::toNativeSeparators(folder);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::u8path(folder.toStdString()), error);
    if (error) {
        fail(QString("The log file cannot be made in \"%1\": %2.")
                 .arg(shownFolder, QString::fromStdString(error.message())));
        return;
    }
    pruneLogFiles(folder, keptFiles - 1);
    const QString stem =
        QString("%1-%2").arg(fileStem(toolName), QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss"));
    // Two jobs of one tool may start within the same second: the second one gets a number.
    for (int attempt = 1; attempt <= 100 && !m_file.isOpen(); ++attempt) {
        const QString name = attempt == 1 ? stem + ".log" : QString("%1-%2.log").arg(stem).arg(attempt);
        m_file.setFileName(QDir(folder).filePath(name));
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && !m_file.exists()) {
            break;
        }
    }
    if (!m_file.isOpen()) {
        fail(QString("The log file cannot be made in \"%1\": %2.").arg(shownFolder, m_file.errorString()));
        return;
    }
    // Keeps other programs' pruning away from this file while it is written.
    flock(m_file.handle(), LOCK_SH | LOCK_NB);
    m_path = m_file.fileName();
    connect(reporter, &Reporter::newMessage, this, &LogFile::append);
}

LogFile::~LogFile()
{
    // The job has ended, or goes on unseen: a failure here has no one left to read about it.
    if (m_file.isOpen()) {
        m_file.flush();
    }
}

void LogFile::append(const QString& msg, MessageCategory category)
{
    if (!m_file.isOpen()) {
        return;
    }
    const QByteArray line =
        QString("%1 %2: %3\n")
            .arg(QTime::currentTime().toString("HH:mm:ss.zzz"), QLatin1String(categoryName(category)), msg)
            .toUtf8();
    if (m_file.write(line) != line.size()) {
        failWriting();
        return;
    }
    if (!m_flushTimer.isActive()) {
        m_flushTimer.start();
    }
}

void LogFile::flush()
{
    m_flushTimer.stop();
    if (m_file.isOpen() && !m_file.flush()) {
        failWriting();
    }
}

void LogFile::failWriting()
{
    fail(QString("The log file \"%1\" cannot be written further: %2.")
             .arg(QDir::toNativeSeparators(m_path), m_file.errorString()));
}

void LogFile::fail(const QString& sentence)
{
    m_flushTimer.stop();
    if (m_file.isOpen()) {
        // What is still buffered cannot be written either.
        m_file.close();
    }
    if (m_reporter) {
        disconnect(m_reporter, nullptr, this, nullptr);
        m_reporter->warning(
            (sentence + " The job goes on without it; this window still shows its log.").toStdString());
    }
}

} // namespace Quillon
