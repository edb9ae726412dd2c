#pragma once

#include "tasks/Reporter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace Quillon {

// The whole log of one job, written to a file of its own while the job runs.
//
// The object lives on the GUI thread and takes every message of the job's Reporter as it is delivered there,
// of every category (the log view shows them all), so the worker never waits for the disk. Each line starts
// with the time it arrived and its category. Lines go through a buffer that is handed a moment after the
// last one to a thread of the file's own, which writes them: a job that logs megabytes (a query logs every
// response) keeps the window waiting for no disk either. flush() and the end of the object wait until all
// is written, so the tail of a job that has ended is always in the file.
//
// A file that cannot be made or written does not stop the job: the reason goes once, as a Warning, to the
// job's log, and the job runs on without a file.
class LogFile : public QObject
{
    Q_OBJECT

public:
    // How many log files the folder keeps: the newest, the new one included.
    static constexpr int keptFiles = 50;

    // Makes the folder if needed, removes the older files beyond the kept ones and opens a new file named by
    // the tool and the start time, e.g. "storage-commitment-20250131-142501.log". Follows the reporter.
    LogFile(const QString& folder, const QString& toolName, Reporter* reporter, QObject* parent = nullptr);
    ~LogFile() override;

    bool isOpen() const { return m_file.isOpen(); }
    // The file's path; empty when there is no file.
    QString path() const { return m_path; }

    void append(const QString& msg, Quillon::MessageCategory category);
    // Writes out what is buffered and waits until it is written.
    void flush();

private:
    class Writer;

    // Hands the buffered lines to the writer.
    void handOver();
    void failWriting(const QString& reason);
    // Closes the file and tells the job's log why, in a Warning.
    void fail(const QString& sentence);

    QPointer<Reporter> m_reporter;
    QFile m_file;
    QString m_path;
    QTimer m_flushTimer;
    QByteArray m_buffer;
    // The time stamp of the second last written ("HH:mm:ss."), and that second since the epoch.
    qint64 m_stampSecond = -1;
    QByteArray m_stampPrefix;
    std::unique_ptr<Writer> m_writer;
};

// Removes the oldest "*.log" files of the folder until at most keep remain. Several programs may prune the
// same folder at once: a file that another job is still writing is never removed (each LogFile holds a lock
// on its own file), and one that is already gone is passed over.
void pruneLogFiles(const QString& folder, int keep);

} // namespace Quillon
