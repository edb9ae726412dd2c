#include "tasks/LogFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace Quillon {

namespace {

// How long written lines may wait in the buffer, and how much of them at most.
constexpr int flushDelayMs = 250;
constexpr int bufferBytes = 1 << 20;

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

// Writes what it is handed to a file descriptor on a thread of its own, in order. After a failed write it
// writes nothing more and keeps the reason.
class LogFile::Writer
{
public:
    explicit Writer(int descriptor) : m_descriptor(descriptor), m_thread([this] { run(); }) {}

    // Writes what was handed over, then ends the thread.
    ~Writer()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void hand(QByteArray bytes)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(bytes));
        }
        m_wake.notify_all();
    }

    // Waits until everything handed over is written; the reason of a failed write, empty when none failed.
    QString waitWritten()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_queue.empty() && !m_writing; });
        return m_failure;
    }

    QString failure()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_failure;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            const QByteArray bytes = std::move(m_queue.front());
            m_queue.pop_front();
            m_writing = true;
            const bool failedBefore = !m_failure.isEmpty();
            lock.unlock();
            const QString failure = failedBefore ? QString() : write(bytes);
            lock.lock();
            if (!failure.isEmpty()) {
                m_failure = failure;
            }
            m_writing = false;
            m_idle.notify_all();
        }
    }

    QString write(const QByteArray& bytes) const
    {
        const char* data = bytes.constData();
        std::size_t left = std::size_t(bytes.size());
        while (left > 0) {
            const ssize_t written = ::write(m_descriptor, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return QString::fromLocal8Bit(std::strerror(errno));
            }
            data += written;
            left -= std::size_t(written);
        }
        return {};
    }

    const int m_descriptor;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<QByteArray> m_queue;
    bool m_writing = false;
    bool m_stop = false;
    QString m_failure;
    std::thread m_thread;
};

LogFile::LogFile(const QString& folder, const QString& toolName, Reporter* reporter, QObject* parent)
    : QObject(parent), m_reporter(reporter)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(flushDelayMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &LogFile::handOver);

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
    m_writer = std::make_unique<Writer>(m_file.handle());
    connect(reporter, &Reporter::newMessage, this, &LogFile::append);
}

LogFile::~LogFile()
{
    // The job has ended, or goes on unseen: a failure here has no one left to read about it.
    if (m_file.isOpen()) {
        if (!m_buffer.isEmpty()) {
            m_writer->hand(std::move(m_buffer));
        }
        m_writer.reset();
    }
}

void LogFile::append(const QString& msg, MessageCategory category)
{
    if (!m_file.isOpen()) {
        return;
    }
    // The local time of day is worked out once a second: a query logs thousands of lines a second, and the
    // time zone would be looked up (a file read) for each.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now / 1000;
    if (second != m_stampSecond) {
        m_stampSecond = second;
        m_stampPrefix = QDateTime::fromMSecsSinceEpoch(second * 1000).toString("HH:mm:ss.").toLatin1();
    }
    const int millisecond = int(now % 1000);
    m_buffer += m_stampPrefix;
    m_buffer += char('0' + millisecond / 100);
    m_buffer += char('0' + millisecond / 10 % 10);
    m_buffer += char('0' + millisecond % 10);
    m_buffer += ' ';
    m_buffer += categoryName(category);
    m_buffer += ": ";
    m_buffer += msg.toUtf8();
    m_buffer += '\n';
    if (m_buffer.size() >= bufferBytes) {
        handOver();
    } else if (!m_flushTimer.isActive()) {
        m_flushTimer.start();
    }
}

void LogFile::handOver()
{
    m_flushTimer.stop();
    if (!m_file.isOpen()) {
        return;
    }
    if (!m_buffer.isEmpty()) {
        m_writer->hand(std::move(m_buffer));
        m_buffer = QByteArray();
    }
    const QString failure = m_writer->failure();
    if (!failure.isEmpty()) {
        failWriting(failure);
    }
}

void LogFile::flush()
{
    handOver();
    if (!m_file.isOpen()) {
        return;
    }
    const QString failure = m_writer->waitWritten();
    if (!failure.isEmpty()) {
        failWriting(failure);
    }
}

void LogFile::failWriting(const QString& reason)
{
    fail(QString("The log file \"%1\" cannot be written further: %2.")
             .arg(QDir::toNativeSeparators(m_path), reason));
}

void LogFile::fail(const QString& sentence)
{
    m_flushTimer.stop();
    if (m_file.isOpen()) {
        // What is still buffered cannot be written either.
        m_buffer.clear();
        m_writer.reset();
        m_file.close();
    }
    if (m_reporter) {
        disconnect(m_reporter, nullptr, this, nullptr);
        m_reporter->warning(
            (sentence + " The job goes on without it; this window still shows its log.").toStdString());
    }
}

} // namespace Quillon
