#pragma once

#include "LoopbackPort.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs DCMTK's storescp on a loopback port while the object lives; it answers C-ECHO and stores what it
// receives in a temporary folder.
class StoreScp
{
public:
    explicit StoreScp(const QString& aet = "STORESCP",
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // storescp binds the port it is told, and the number can only be one that was free a moment ago.
        // When another process has taken it meanwhile, storescp cannot listen and ends; it is then started
        // again on another port.
        const QDeadlineTimer deadline(20000);
        for (int attempt = 0; attempt < 10 && m_port == 0 && !deadline.hasExpired(); ++attempt) {
            if (!startOn(candidatePort(), aet, deadline)) {
                break;
            }
        }
    }

    ~StoreScp() { stop(); }

    StoreScp(const StoreScp&) = delete;
    StoreScp& operator=(const StoreScp&) = delete;

    // Zero when storescp did not start listening.
    int port() const { return m_port; }
    QString folder() const { return m_folder.path(); }

private:
    // A port on which nothing was bound at the moment of the call.
    static int candidatePort()
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int port = 0;
        if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            port = boundPort(socket);
        }
        if (socket >= 0) {
            ::close(socket);
        }
        return port;
    }

    // Starts storescp on port and waits until it listens there itself; sets m_port then. Returns false when
    // another attempt is of no use (storescp does not start at all, or the time is up).
    bool startOn(int port, const QString& aet, const QDeadlineTimer& deadline)
    {
        if (port == 0) {
            return false;
        }
        m_process.start("storescp",
                        {"--aetitle", aet, "--output-directory", m_folder.path(), QString::number(port)});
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

    QTemporaryDir m_folder;
    QProcess m_process;
    int m_port = 0;
};
