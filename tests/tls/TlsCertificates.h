#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Certificates for TLS tests, made with the openssl command in a temporary folder: a CA ("ca"), and signed by
// it a server certificate for 127.0.0.1 and localhost ("server"), a client certificate ("client"), an expired
// server certificate ("expired"), one for another host ("otherhost"), one that expires in ten days ("soon"),
// one that the CA has revoked ("revoked", in the CA's revocation list "ca.crl");
// a self-signed server certificate that no CA vouches for ("rogue"), and the server key encrypted with
// passphrase() ("server-encrypted.key"). EC keys (P-256), made in milliseconds.
class TlsCertificates
{
public:
    TlsCertificates()
    {
        if (!m_folder.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        writeFile(QStringLiteral("ca.cnf"),
                  "[ca]\ndefault_ca = ca_default\n[ca_default]\ndatabase = index.txt\nnew_certs_dir = .\n"
                  "serial = serial\ndefault_md = sha256\npolicy = policy_any\ncopy_extensions = copy\n"
                  "unique_subject = no\n[policy_any]\ncommonName = supplied\n");
        writeFile(QStringLiteral("index.txt"), "");
        writeFile(QStringLiteral("serial"), "01\n");
        const QString local = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "ca.key", "-out", "ca.pem", "-days", "3650", "-subj", "/CN=Orvane Test CA"});
        sign("server", "/CN=Orvane Test Server", local, {"-days", "365"});
        sign("client", "/CN=Orvane Test Client", QString(), {"-days", "365"});
        sign("expired", "/CN=Orvane Expired Server", local,
             {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
        sign("otherhost", "/CN=other.example", QStringLiteral("subjectAltName=DNS:other.example,IP:10.9.8.7"),
             {"-days", "365"});
        sign("soon", "/CN=Orvane Soon Expiring", local, {"-days", "10"});
        sign("revoked", "/CN=Orvane Revoked Server", local, {"-days", "365"});
        run({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-revoke",
             "revoked.pem"});
        run({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-gencrl",
             "-crldays", "30", "-out", "ca.crl"});
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "rogue.key", "-out", "rogue.pem", "-days", "365", "-subj", "/CN=Rogue Server", "-addext",
             local});
        run({"pkey", "-in", "server.key", "-aes256", "-passout", "pass:" + passphrase(), "-out",
             "server-encrypted.key"});
    }

    // Empty when every certificate was made.
    QString error() const { return m_error; }

    // The file of a name: "ca.pem", "server.key", ...
    QString path(const QString& file) const { return m_folder.filePath(file); }
    QString folder() const { return m_folder.path(); }

    static QString passphrase() { return QStringLiteral("orvane-secret"); }

private:
    void sign(const QString& name, const QString& subject, const QString& alternativeNames,
              const QStringList& validity)
    {
        QStringList request{
            "req",    "-new",    "-newkey",     "ec",   "-pkeyopt",    "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
            subject};
        if (!alternativeNames.isEmpty()) {
            request << "-addext" << alternativeNames;
        }
        run(request);
        run(QStringList{"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in",
                        name + ".csr", "-out", name + ".pem", "-notext"} +
            validity);
    }

    void run(const QStringList& arguments)
    {
        if (!m_error.isEmpty()) {
            return;
        }
        QProcess openssl;
        openssl.setWorkingDirectory(m_folder.path());
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            m_error = QStringLiteral("openssl %1: %2")
                          .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll()));
        }
    }

    void writeFile(const QString& name, const QByteArray& content)
    {
        QFile file(m_folder.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            m_error = QStringLiteral("cannot write %1").arg(name);
        }
    }

    QTemporaryDir m_folder;
    QString m_error;
};
