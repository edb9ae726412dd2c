#pragma once

// DCMTK's worklist and query/retrieve servers with data made by the test, for the find tests.

#include "DcmtkServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// Writes a DICOM file from the text form that dump2dcm reads; the text is taken as bytes, so values may be in
// any character set. Returns dump2dcm's complaint, empty on success.
inline QString dumpToDicom(const QByteArray& dump, const QString& target, const QStringList& options = {})
{
    const QString dumpPath = target + ".dump";
    QFile file(dumpPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(dump) != dump.size()) {
        return "cannot write " + dumpPath;
    }
    file.close();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("dump2dcm", options + QStringList{dumpPath, target});
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        return "dump2dcm did not end";
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QString::fromLocal8Bit(process.readAll());
    }
    return {};
}

// A DCMTK server over a folder of data the test made; failure() says why it did not start.
class ServedFolder
{
public:
    int port() const { return m_server ? m_server->port() : 0; }
    QString failure() const { return m_failure; }

protected:
    QTemporaryDir m_folder;
    QString m_failure;
    std::optional<DcmtkServer> m_server;
};

// wlmscpfs serving the worklist files it is given under the called AE title "WLM". It returns (0008,0005) as
// the files declare it.
class WorklistScp : public ServedFolder
{
public:
    // Each entry is the dump2dcm text of one worklist file.
    explicit WorklistScp(const QList<QByteArray>& entries)
    {
        QDir(m_folder.path()).mkdir("WLM");
        const QString aeFolder = m_folder.filePath("WLM");
        QFile lock(aeFolder + "/lockfile");
        lock.open(QIODevice::WriteOnly);
        for (int i = 0; i < entries.size(); ++i) {
            const QString failure = dumpToDicom(entries[i], QString("%1/entry%2.wl").arg(aeFolder).arg(i));
            if (!failure.isEmpty()) {
                m_failure = failure;
                return;
            }
        }
        m_server.emplace("wlmscpfs", [this](int port) {
            return QStringList{"--keep-char-set", "--data-files-path", m_folder.path(),
                               QString::number(port)};
        });
    }
};

// dcmqrscp answering patient and study root queries over the files it is given, under the AE title "QRSCP".
class QueryRetrieveScp : public ServedFolder
{
public:
    explicit QueryRetrieveScp(const QList<QByteArray>& files)
    {
        const QString storage = m_folder.filePath("storage");
        QDir(m_folder.path()).mkdir("storage");
        QStringList paths;
        for (int i = 0; i < files.size(); ++i) {
            const QString path = QString("%1/file%2.dcm").arg(m_folder.path()).arg(i);
            const QString failure = dumpToDicom(files[i], path);
            if (!failure.isEmpty()) {
                m_failure = failure;
                return;
            }
            paths << path;
        }
        QProcess index;
        index.setProcessChannelMode(QProcess::MergedChannels);
        index.start("dcmqridx", QStringList{storage} + paths);
        if (!index.waitForFinished(20000) || index.exitCode() != 0) {
            index.kill();
            m_failure = "dcmqridx failed: " + QString::fromLocal8Bit(index.readAll());
            return;
        }
        m_server.emplace("dcmqrscp", [this, storage](int port) {
            const QString config = m_folder.filePath("dcmqrscp.cfg");
            QFile file(config);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(QString("NetworkTCPPort = %1\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                               "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                               "AETable BEGIN\nQRSCP %2 RW (100, 64mb) ANY\nAETable END\n")
                           .arg(port)
                           .arg(storage)
                           .toUtf8());
            file.close();
            return QStringList{"--config", config, "--single-process", QString::number(port)};
        });
    }
};
