#pragma once

#include "LoopbackPort.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

// Runs one of DCMTK's servers (storescp, wlmscpfs, dcmqrscp, ...) on a loopback port while the object lives.
//
// These programs bind the port they are told, and that number can only be one that was free a moment ago.
// When another process has taken it meanwhile, the server cannot listen and ends; it is then started again on
// another port. It counts as started only when the kernel shows that this very process listens on the port,
// so a stranger on the port is never mistaken for it.
class DcmtkServer
{
public:
    // arguments gives the command line for a port.
    DcmtkServer(const QString& program, const std::function<QStringList(int port)>& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        const QDeadlineTimer deadline(20000);
        for (int attempt = 0; attempt < 10 && m_port == 0 && !deadline.hasExpired(); ++attempt) {
            if (!startOn(program, arguments, candidatePort(), deadline)) {
                break;
            }
        }
    }

    ~DcmtkServer() { stop(); }

    DcmtkServer(const DcmtkServer&) = delete;
    DcmtkServer& operator=(const DcmtkServer&) = delete;

    // Zero when the server did not start listening.
    int port() const { return m_port; }

private:
    // A port on which nothing was bound at the moment of the call.
    static int candidatePort() { return ClosedLoopbackPort().port(); }

    // Starts the server on port and waits until it listens there itself; sets m_port then. Returns false when
    // another attempt is of no use (the server does not start at all, or the time is up).
    bool startOn(const QString& program, const std::function<QStringList(int port)>& arguments, int port,
                 const QDeadlineTimer& deadline)
    {
        if (port == 0) {
            return false;
        }
        m_process.start(program, arguments(port));
        if (!m_process.waitForStarted(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
            stop();
            return false;
        }
        while (!deadline.hasExpired()) {
            if (processListensOn(m_process.processId(), port)) {
                m_port = port;
                return true;
            }
            // Ended: the port was taken; try another one.
            if (m_process.waitForFinished(20)) {
                return true;
            }
        }
        stop();
        return false;
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess m_process;
    int m_port = 0;
};
