#pragma once

#include "LoopbackPort.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs DCMTK's storescp on a free loopback port while the object lives; it answers C-ECHO and stores what it
// receives in a temporary folder.
class StoreScp
{
public:
    explicit StoreScp(const QString& aet = "STORESCP",
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_port = freeLoopbackPort();
        m_process.setProcessEnvironment(environment);
        // Its complaints about the connects that probe whether it listens are of no interest.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start("storescp",
                        {"--aetitle", aet, "--output-directory", m_folder.path(), QString::number(m_port)});
        if (!m_process.waitForStarted(5000) || !waitUntilListening(m_port, 10000)) {
            m_port = 0;
        }
    }

    ~StoreScp()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    StoreScp(const StoreScp&) = delete;
    StoreScp& operator=(const StoreScp&) = delete;

    // Zero when storescp did not start listening.
    int port() const { return m_port; }
    QString folder() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    int m_port = 0;
};
