#pragma once

#include "DcmtkServer.h"

#include <QTemporaryDir>

// Runs DCMTK's storescp on a loopback port while the object lives; it answers C-ECHO and stores what it
// receives in a temporary folder. Without options it accepts uncompressed data only; "+xa" makes it accept
// every transfer syntax.
class StoreScp
{
public:
    explicit StoreScp(const QString& aet = "STORESCP",
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                      const QStringList& options = {})
        : m_server(
              "storescp",
              [this, aet, options](int port) {
                  return options + QStringList{"--aetitle", aet, "--output-directory", m_folder.path(),
                                               QString::number(port)};
              },
              environment)
    {
    }

    // Zero when storescp did not start listening.
    int port() const { return m_server.port(); }
    QString folder() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
    DcmtkServer m_server;
};
