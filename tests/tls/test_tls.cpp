#include "MessageLog.h"
#include "StoreScp.h"
#include "TlsCertificates.h"

#include "dicom/Echo.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "tasks/Reporter.h"

#include <QtTest>

using namespace Quillon;

namespace {

// storescp +tls with the server certificate of the test CA; it requires no client certificate unless told.
QStringList storeScpTls(const TlsCertificates& certificates, const QString& certificate = "server",
                        const QStringList& more = {"-vc"})
{
    return QStringList{"+tls", certificates.path(certificate + ".key"),
                       certificates.path(certificate + ".pem"), "+cf", certificates.path("ca.pem")} +
           more;
}

// A client that trusts the test CA and presents no certificate.
Dicom::TlsSettings trustingClient(const TlsCertificates& certificates)
{
    Dicom::TlsSettings settings;
    settings.trusted = {certificates.path("ca.pem").toStdString()};
    return settings;
}

Dicom::RemoteNode tlsNode(const QString& aet, int port, const std::string& host = "127.0.0.1")
{
    Dicom::RemoteNode remote{aet.toStdString(), host, port};
    remote.useTls = true;
    return remote;
}

} // namespace

class TlsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(m_certificates.error().isEmpty(), qPrintable(m_certificates.error()));
        Dicom::setNetworkTimeout(std::chrono::seconds(5));
    }

    void echoOverTlsTellsTheConnection_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("address") << "127.0.0.1";
        QTest::newRow("name") << "localhost";
    }

    void echoOverTlsTellsTheConnection()
    {
        QFETCH(QString, host);
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(), storeScpTls(m_certificates));
        QVERIFY(storescp.port());
        Dicom::setTlsSettings(trustingClient(m_certificates));
        Reporter reporter;
        MessageLog log(reporter);
        QCOMPARE(Dicom::echo("ORVANE", tlsNode("STORESCP", storescp.port(), host.toStdString()), &reporter),
                 0);
        const QStringList infos = log.texts(MessageCategory::Info);
        QVERIFY2(infos.filter(QRegularExpression("^TLS: TLSv1\\.[23], cipher suite \\S+")).size() == 1,
                 qPrintable(infos.join('\n')));
        QVERIFY2(
            infos.filter("The peer's certificate: subject CN=Orvane Test Server, issuer CN=Orvane Test CA, "
                         "expires 20")
                    .size() == 1,
            qPrintable(infos.join('\n')));
        QVERIFY(log.texts(MessageCategory::Warning).isEmpty());
    }

private:
    TlsCertificates m_certificates;
};

QTEST_GUILESS_MAIN(TlsTest)
#include "test_tls.moc"
