#pragma once

// An archive for the retrieve tests: the toolkit's dcmqrscp over files the test writes, with the receivers it
// may move to in its host table.

#include "DcmtkServer.h"
#include "ReceiveFixtures.h"

#include <QDir>
#include <QFile>
#include <QPair>
#include <QTemporaryDir>

#include <optional>

namespace RetrieveTest {

using ReceiveTest::runTool;
using ReceiveTest::ToolRun;

// A Secondary Capture instance of study/series, written as a file; sopClass may name another storage class.
inline bool writeArchived(const QString& path, const std::string& study, const std::string& series,
                          const std::string& sop, const char* sopClass = UID_SecondaryCaptureImageStorage)
{
    DcmFileFormat format;
    DcmDataset& dataset = *format.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, sopClass);
    dataset.putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
    dataset.putAndInsertString(DCM_StudyInstanceUID, study.c_str());
    dataset.putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
    dataset.putAndInsertString(DCM_PatientName, "Müller^Jürgen");
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    dataset.putAndInsertString(DCM_PatientID, "RT1");
    dataset.putAndInsertString(DCM_StudyDate, "20260301");
    dataset.putAndInsertString(DCM_Modality, "OT");
    dataset.putAndInsertString(DCM_ImageComments, sop.c_str());
    return format.saveFile(path.toUtf8().constData(), EXS_LittleEndianExplicit).good();
}

// dcmqrscp as "QRSCP" over the files, knowing each destination (AE title, port on 127.0.0.1).
class Archive
{
public:
    Archive(const QStringList& files, const QList<QPair<QString, int>>& destinations)
    {
        const QString storage = m_folder.filePath("storage");
        QDir().mkpath(storage);
        // The index holds the files where they are.
        const ToolRun index = runTool("dcmqridx", QStringList{storage} + files);
        if (!index.finished || index.exitCode != 0) {
            m_failure = "dcmqridx failed: " + index.output;
            return;
        }
        QString hosts;
        for (int i = 0; i < destinations.size(); ++i) {
            hosts += QString("dest%1 = (%2, 127.0.0.1, %3)\n")
                         .arg(i)
                         .arg(destinations[i].first)
                         .arg(destinations[i].second);
        }
        m_server.emplace("dcmqrscp", [this, storage, hosts](int port) {
            const QString config = m_folder.filePath("dcmqrscp.cfg");
            QFile file(config);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(QString("NetworkTCPPort = %1\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                               "HostTable BEGIN\n%2HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                               "AETable BEGIN\nQRSCP %3 RW (1000, 256mb) ANY\nAETable END\n")
                           .arg(port)
                           .arg(hosts)
                           .arg(storage)
                           .toUtf8());
            file.close();
            return QStringList{"--config", config, QString::number(port)};
        });
        if (m_server->port() == 0) {
            m_failure = "dcmqrscp did not start";
        }
    }

    int port() const { return m_server ? m_server->port() : 0; }
    QString failure() const { return m_failure; }

private:
    QTemporaryDir m_folder;
    QString m_failure;
    std::optional<DcmtkServer> m_server;
};

} // namespace RetrieveTest
