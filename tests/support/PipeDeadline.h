#pragma once

// For tests that hand a named pipe to code that must never open it. Code that opened it anyway would wait in
// open() for a writer for ever; the deadline ends that wait, so the test fails instead of hanging.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// While it lives, a thread waits for timeoutMs; if the deadline passes first, it keeps opening the pipe for
// writing without blocking, which succeeds only while a reader waits in open(), and closes it at once: the
// reader then sees an empty stream and goes on. expired() tells whether that was ever needed.
class PipeDeadline
{
public:
    PipeDeadline(const QString& pipePath, int timeoutMs)
        : m_path(QFile::encodeName(pipePath)), m_thread([this, timeoutMs] { watch(timeoutMs); })
    {
    }

    ~PipeDeadline()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    PipeDeadline(const PipeDeadline&) = delete;
    PipeDeadline& operator=(const PipeDeadline&) = delete;

    bool expired() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_expired;
    }

private:
    void watch(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; })) {
            return;
        }
        m_expired = true;
        while (!m_changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; })) {
            const int writer = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
    }

    const QByteArray m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_expired = false;
    std::thread m_thread;
};
