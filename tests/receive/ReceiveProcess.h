#pragma once

// "orvane receive" as a process of its own, for the tests that run the built executable.

#include "ReceiveFixtures.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

#ifndef ORVANE_EXECUTABLE
#error "ORVANE_EXECUTABLE must name the orvane executable"
#endif

namespace ReceiveTest {

// "orvane receive" running with -v on a port the system picks; the port is read from its Info line.
class ReceiveProcess
{
public:
    explicit ReceiveProcess(const QStringList& arguments, const QString& workingDirectory = QString())
    {
        m_process.setWorkingDirectory(workingDirectory);
        m_process.start(ORVANE_EXECUTABLE, QStringList{"receive", "-v"} + arguments);
        m_process.waitForStarted(deadlineMs);
    }
    ~ReceiveProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(deadlineMs);
        }
    }

    ReceiveProcess(const ReceiveProcess&) = delete;
    ReceiveProcess& operator=(const ReceiveProcess&) = delete;

    // The port from "Receiving as ... on port N"; 0 when the line did not come before the deadline or the
    // end.
    int waitForPort()
    {
        static const QRegularExpression line(QStringLiteral("on port (\\d+) into"));
        QDeadlineTimer deadline(deadlineMs);
        // waitForReadyRead() waits for the channel being read.
        m_process.setReadChannel(QProcess::StandardError);
        while (!deadline.hasExpired()) {
            m_err += m_process.readAllStandardError();
            const QRegularExpressionMatch match = line.match(QString::fromUtf8(m_err));
            if (match.hasMatch()) {
                return match.captured(1).toInt();
            }
            if (m_process.state() == QProcess::NotRunning) {
                return 0;
            }
            m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
        return 0;
    }

    // The first count lines of standard output; fewer at the deadline.
    QStringList waitForLines(int count)
    {
        QDeadlineTimer deadline(deadlineMs);
        m_process.setReadChannel(QProcess::StandardOutput);
        for (;;) {
            m_out += m_process.readAllStandardOutput();
            const QStringList lines = QString::fromUtf8(m_out).split('\n', Qt::SkipEmptyParts);
            if (lines.size() >= count || deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                return lines;
            }
            m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    qint64 pid() const { return m_process.processId(); }
    void signal(int number) { ::kill(static_cast<pid_t>(m_process.processId()), number); }

    // Ends the process at once, as a crash would.
    void killNow()
    {
        m_process.kill();
        m_process.waitForFinished(deadlineMs);
    }

    // Sends the signal and waits for the end; the exit code, or -1 for a crash or no end.
    int stopWith(int signal)
    {
        ::kill(static_cast<pid_t>(m_process.processId()), signal);
        if (!m_process.waitForFinished(deadlineMs) || m_process.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return m_process.exitCode();
    }

    bool endsWithin(int timeoutMs) { return m_process.waitForFinished(timeoutMs); }

    // Waits for the end by itself; the exit code, or -1.
    int waitForExit()
    {
        if (!m_process.waitForFinished(deadlineMs) || m_process.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return m_process.exitCode();
    }

    QString errorOutput()
    {
        m_err += m_process.readAllStandardError();
        return QString::fromUtf8(m_err);
    }
    QString output()
    {
        m_out += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_out);
    }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

} // namespace ReceiveTest
