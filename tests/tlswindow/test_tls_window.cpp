#include "AcceptorPort.h"
#include "CommitmentFiles.h"
#include "FakePrompts.h"
#include "ModalWait.h"
#include "ReceiveFixtures.h"
#include "StoreScp.h"
#include "TempSettings.h"
#include "TestPeer.h"
#include "TlsCertificates.h"

#include "config/Settings.h"
#include "dicom/Network.h"
#include "dicom/Tls.h"
#include "tasks/ReceiveService.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/commitment/StorageCommitmentPage.h"
#include "ui/common/LogViewer.h"
#include "ui/common/ScuConfig.h"
#include "ui/common/TlsDialog.h"
#include "ui/echo/EchoDialog.h"
#include "ui/echo/EchoPage.h"
#include "ui/find/FindDialog.h"
#include "ui/find/FindPage.h"
#include "ui/find/RetrieveDialog.h"
#include "ui/find/RetrieveJobDialog.h"
#include "ui/receive/ReceivePage.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QtTest>

#include <memory>

using namespace Quillon;
using namespace ReceiveTest;

namespace {

template <class T> T* field(QWidget* parent, const char* name)
{
    auto* found = parent->findChild<T*>(name);
    if (!found) {
        qFatal("no %s", name);
    }
    return found;
}

QString logOf(QWidget* widget)
{
    return field<LogViewer>(widget, "logViewer")->toPlainText();
}

} // namespace

class TlsWindowTest : public QObject
{
    Q_OBJECT

private:
    TlsCertificates m_certificates;
    std::unique_ptr<TempSettings> m_tempSettings;

    std::string path(const char* file) const { return m_certificates.path(file).toStdString(); }

    // Settings that trust the test CA and present no certificate.
    Dicom::TlsSettings trustingClient() const
    {
        Dicom::TlsSettings settings;
        settings.trusted = {path("ca.pem")};
        return settings;
    }

    // The settings a user chose earlier, in force as at the program's start.
    static void remember(const Dicom::TlsSettings& settings)
    {
        Config::writeTlsSettings(settings);
        TlsDialog::applySavedSettings();
    }

    // An Echo page to the storescp on port, with "Use TLS" as given.
    static std::unique_ptr<EchoPage> echoPage(Config::EchoSettings& settings, int port, bool useTls)
    {
        settings.setOwnAet("ORVANE");
        settings.setRemoteAet("STORESCP");
        settings.setRemoteHost("127.0.0.1");
        settings.setRemotePort(port);
        settings.setUseTls(useTls);
        return std::make_unique<EchoPage>(&settings);
    }

    // Clicks Echo and waits for the job to end; its log's text.
    static QString echo(EchoPage& page)
    {
        const int before = page.findChildren<EchoDialog*>().size();
        field<QPushButton>(&page, "pushButtonEcho")->click();
        const QList<EchoDialog*> dialogs = page.findChildren<EchoDialog*>();
        if (dialogs.size() != before + 1) {
            return QStringLiteral("no job dialog");
        }
        EchoDialog* dialog = dialogs.last();
        auto* outcome = field<QLabel>(dialog, "labelOutcome");
        // The outcome line is the log's last line; the log view takes it in a batch of its own.
        const auto ended = [outcome, dialog] {
            return outcome->text() != "Running..." && logOf(dialog).contains(outcome->text());
        };
        if (!QTest::qWaitFor(ended, deadlineMs)) {
            return QStringLiteral("the job did not end: ") + logOf(dialog);
        }
        return logOf(dialog);
    }

    // storescp +tls with the server certificate of the test CA, asking for no client certificate.
    QStringList storeScpTls() const
    {
        return {"+tls", m_certificates.path("server.key"), m_certificates.path("server.pem"),
                "+cf",  m_certificates.path("ca.pem"),     "-vc"};
    }

    // A revocation list of the test CA, revoking nothing; empty when openssl failed.
    QString revocationList() const
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_certificates.folder());
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", {"ca", "-gencrl", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                                  "ca.key", "-crldays", "30", "-out", "crl.pem"});
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
            qWarning() << openssl.readAll();
            return {};
        }
        return m_certificates.path("crl.pem");
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_certificates.error().isEmpty(), qPrintable(m_certificates.error()));
        Dicom::setNetworkTimeout(std::chrono::seconds(10));
    }

    void init() { m_tempSettings = std::make_unique<TempSettings>(); }

    void cleanup()
    {
        closeModalWindows();
        Dicom::setTlsSettings(Dicom::TlsSettings());
        Dicom::setPassphraseSource(nullptr);
        m_tempSettings.reset();
    }

    // The dialog, opened from a page's "TLS…" button, keeps what it was given in the settings file and puts
    // it in force; the next dialog shows it again. Settings that cannot be loaded are said in words, and
    // neither kept nor put in force. "Use TLS" is each tool's own.
    void dialogKeepsTheSharedSettings()
    {
        const QString crl = revocationList();
        QVERIFY(!crl.isEmpty());
        Dicom::TlsSettings chosen;
        chosen.certificate = path("client.pem");
        chosen.privateKey = path("client.key");
        const QString trustedFolder = m_certificates.path("trusted");
        QVERIFY(QDir().mkpath(trustedFolder));
        QVERIFY(QFile::copy(m_certificates.path("ca.pem"), trustedFolder + "/ca.pem"));
        chosen.trusted = {path("ca.pem"), trustedFolder.toStdString()};
        chosen.revocationLists = {crl.toStdString()};
        chosen.profile = Dicom::TlsProfile::Bcp195Extended;
        chosen.verification = Dicom::TlsVerification::Optional;
        chosen.hostCheck = false;

        FakePrompts prompts;
        Config::EchoSettings echoSettings;
        auto page = echoPage(echoSettings, 104, false);
        const ModalDeadline deadline(deadlineMs);

        // Defaults first; then a key that is not the certificate's: refused in words, the dialog stays open.
        bool refused = false;
        whenModal<TlsDialog>(this, [&](TlsDialog& dialog) {
            QCOMPARE(dialog.settings(), Dicom::TlsSettings());
            Dicom::TlsSettings wrong = chosen;
            wrong.privateKey = path("server.key");
            dialog.setSettings(wrong);
            field<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
            refused = dialog.isVisible();
        });
        field<QPushButton>(page.get(), "pushButtonTls")->click();
        QVERIFY(!deadline.expired());
        QVERIFY(refused);
        QCOMPARE(prompts.messageBoxes.size(), 1);
        QVERIFY2(prompts.messageBoxes[0].text.contains(QString("does not match the certificate")),
                 qPrintable(prompts.messageBoxes[0].text));
        QCOMPARE(Config::readTlsSettings(), Dicom::TlsSettings());
        QCOMPARE(Dicom::tlsSettings(), Dicom::TlsSettings());

        whenModal<TlsDialog>(this, [&](TlsDialog& dialog) {
            dialog.setSettings(chosen);
            field<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
        });
        field<QPushButton>(page.get(), "pushButtonTls")->click();
        QVERIFY(!deadline.expired());
        QVERIFY2(prompts.messageBoxes.size() == 1, qPrintable(prompts.messageBoxes.last().text));
        QCOMPARE(Config::readTlsSettings(), chosen);
        QCOMPARE(Dicom::tlsSettings(), chosen);
        QCOMPARE(m_tempSettings->get("Tls", "profile").toString(), QString("bcp195-ex"));
        QCOMPARE(TlsDialog().settings(), chosen);

        // "Use TLS" is remembered for the tool that set it, and for no other.
        field<QCheckBox>(page.get(), "checkBoxUseTls")->setChecked(true);
        QVERIFY(page->config().remote.useTls);
        page->saveSettings();
        QVERIFY(Config::EchoSettings().useTls());
        QVERIFY(!Config::StoreSettings().useTls());
        QVERIFY(!Config::FindSettings().useTls());
        QVERIFY(EchoPage(&echoSettings).config().remote.useTls);
    }

    // OK loads a protected key with the passphrase asked for; a wrong one is said in words, kept nowhere, and
    // asked for again at the next OK.
    void dialogAsksAgainAfterAWrongPassphrase()
    {
        // A key file of its own: a passphrase that opened a file is known for the rest of the run.
        const QString key = m_certificates.path("dialog-encrypted.key");
        QVERIFY(QFile::copy(m_certificates.path("server-encrypted.key"), key));
        Dicom::TlsSettings chosen = trustingClient();
        chosen.certificate = path("server.pem");
        chosen.privateKey = key.toStdString();
        TlsDialog::applySavedSettings();
        FakePrompts prompts;
        prompts.answerSecret("not-the-passphrase");
        prompts.answerSecret(TlsCertificates::passphrase());
        TlsDialog dialog;
        dialog.setSettings(chosen);
        dialog.show();
        auto* ok = field<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok);
        ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(prompts.messageBoxes.size(), 1);
        QVERIFY2(
            prompts.messageBoxes[0].text.contains("The passphrase for the private key " + key + " is wrong"),
            qPrintable(prompts.messageBoxes[0].text));
        QCOMPARE(Config::readTlsSettings(), Dicom::TlsSettings());
        ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(prompts.secrets.size(), 2);
        QCOMPARE(Config::readTlsSettings(), chosen);
        QFile file(m_tempSettings->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY(!written.contains(TlsCertificates::passphrase().toUtf8()));
        QVERIFY(!written.contains("not-the-passphrase"));
    }

    // An echo from a page with "Use TLS" is made in TLS; the same page without it is not.
    void echoFromThePageTalksTls()
    {
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(), storeScpTls());
        QVERIFY(storescp.port());
        remember(trustingClient());
        Config::EchoSettings settings;
        auto page = echoPage(settings, storescp.port(), true);
        const QString log = echo(*page);
        QVERIFY2(log.contains("C-ECHO RSP") && !log.contains("failed"), qPrintable(log.right(900)));
        QVERIFY2(log.contains(QRegularExpression("TLS: TLSv1\\.[23], cipher suite")),
                 qPrintable(log.right(900)));
        QVERIFY2(log.contains("subject CN=Orvane Test Server, issuer CN=Orvane Test CA"),
                 qPrintable(log.right(900)));

        field<QCheckBox>(page.get(), "checkBoxUseTls")->setChecked(false);
        const QString plain = echo(*page);
        QVERIFY2(!plain.contains("C-ECHO RSP") && !plain.contains("TLS: TLSv1"),
                 qPrintable(plain.right(900)));
    }

    // A protected key asks for its passphrase once per run, though each echo loads it on a thread of its
    // own; the passphrase is in neither the settings file nor the log.
    void passphraseAskedOncePerRun()
    {
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(), storeScpTls());
        QVERIFY(storescp.port());
        Dicom::TlsSettings settings = trustingClient();
        settings.certificate = path("server.pem");
        settings.privateKey = path("server-encrypted.key");
        remember(settings);
        FakePrompts prompts;
        prompts.answerSecret(TlsCertificates::passphrase());

        Config::EchoSettings echoSettings;
        auto page = echoPage(echoSettings, storescp.port(), true);
        for (int i = 0; i < 2; ++i) {
            const QString log = echo(*page);
            QVERIFY2(log.contains("C-ECHO RSP") && !log.contains("failed"), qPrintable(log.right(900)));
            QVERIFY(!log.contains(TlsCertificates::passphrase()));
        }
        QCOMPARE(prompts.secrets.size(), 1);
        QVERIFY2(prompts.secrets[0].text.contains(m_certificates.path("server-encrypted.key")),
                 qPrintable(prompts.secrets[0].text));

        page->saveSettings();
        QFile file(m_tempSettings->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY(written.contains("server-encrypted.key"));
        QVERIFY(!written.contains(TlsCertificates::passphrase().toUtf8()));
    }

    // A find from a page with "Use TLS" is made in TLS, and the retrieve of its row by C-GET too: the
    // Retrieve dialog takes "Use TLS" from the find.
    void findAndRetrieveInTls()
    {
        TestPeer peer({"--tls-cert", m_certificates.path("server.pem"), "--tls-key",
                       m_certificates.path("server.key"), "--find-pending", "1", "--find-value",
                       "StudyInstanceUID=1.2.3", "--get-count", "3"});
        QVERIFY(peer.port() > 0);
        remember(trustingClient());
        QTemporaryDir received;
        Config::ReceiveSettings receiveSettings;
        receiveSettings.setFolder(received.path());
        ReceiveService service(&receiveSettings);
        Config::FindSettings findSettings;
        findSettings.setOwnAet("FINDER");
        findSettings.setRemoteAet("TESTPEER");
        findSettings.setRemoteHost("127.0.0.1");
        findSettings.setRemotePort(peer.port());
        findSettings.setQueryLevel(QueryLevel::Study);
        findSettings.setUseTls(true);
        FindPage page(&findSettings, &service);

        field<QPushButton>(&page, "pushButtonFind")->click();
        const QList<FindDialog*> finds = page.findChildren<FindDialog*>();
        QCOMPARE(finds.size(), 1);
        FindDialog* find = finds.first();
        auto* table = field<QTableView>(find, "tableViewResults");
        QTRY_VERIFY2_WITH_TIMEOUT(logOf(find).contains("Find finished") && table->model()->rowCount() == 1,
                                  qPrintable(logOf(find).right(900)), deadlineMs);
        QVERIFY2(logOf(find).contains("TLS: TLSv1"), qPrintable(logOf(find).right(900)));
        table->selectRow(0);

        bool tlsOffered = false;
        const ModalDeadline deadline(deadlineMs);
        whenModal<RetrieveDialog>(this, [&](RetrieveDialog& dialog) {
            tlsOffered = field<QCheckBox>(&dialog, "checkBoxUseTls")->isChecked();
            field<QRadioButton>(&dialog, "radioButtonGet")->setChecked(true);
            field<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
        });
        field<QPushButton>(find, "pushButtonRetrieve")->click();
        QVERIFY(!deadline.expired());
        QVERIFY(tlsOffered);
        const QList<RetrieveJobDialog*> jobs = page.findChildren<RetrieveJobDialog*>();
        QCOMPARE(jobs.size(), 1);
        QPointer<RetrieveJobDialog> job = jobs.first();
        QTRY_VERIFY2_WITH_TIMEOUT(logOf(job).contains("Retrieve finished:"),
                                  qPrintable(logOf(job).right(900)), deadlineMs);
        QVERIFY2(logOf(job).contains("TLS: TLSv1") && logOf(job).contains("3 completed, 0 failed"),
                 qPrintable(logOf(job).right(900)));
    }

    // The Storage Commitment page with "Use TLS" asks in TLS and takes the result on a new association in
    // TLS, its listener presenting the shared certificate and, with verification required, requiring the
    // peer's.
    void commitmentResultListenedForInTls()
    {
        HeldAcceptorPort held;
        QVERIFY(held.port());
        TestPeer peer({"--tls-cert", m_certificates.path("client.pem"), "--tls-key",
                       m_certificates.path("client.key"), "--tls-ca", m_certificates.path("ca.pem"),
                       "--event-report", "new", "--event-address", QString("127.0.0.1:%1").arg(held.port())});
        QVERIFY(peer.port() > 0);
        Dicom::TlsSettings settings = trustingClient();
        settings.certificate = path("server.pem");
        settings.privateKey = path("server.key");
        settings.hostCheck = false; // the peer's certificate names no host
        remember(settings);

        Config::StorageCommitmentSettings commitmentSettings;
        commitmentSettings.setOwnAet("ORVANE");
        commitmentSettings.setRemoteAet("TESTPEER");
        commitmentSettings.setRemoteHost("127.0.0.1");
        commitmentSettings.setRemotePort(peer.port());
        commitmentSettings.setResultChannel(ResultChannel::NewAssociation);
        commitmentSettings.setListenPort(held.port());
        commitmentSettings.setUseTls(true);
        StorageCommitmentPage page(&commitmentSettings);
        FakePrompts prompts;
        CommitmentFiles files;
        prompts.answerFiles(files.dicoms(1));
        field<QPushButton>(&page, "pushButtonSelectFiles")->click();
        const QList<StorageCommitmentDialog*> dialogs = page.findChildren<StorageCommitmentDialog*>();
        QCOMPARE(dialogs.size(), 1);
        QPointer<StorageCommitmentDialog> dialog = dialogs.first();
        QTRY_VERIFY2_WITH_TIMEOUT(logOf(dialog).contains("Storage Commitment result:"),
                                  qPrintable(logOf(dialog).right(900) + "\n" + peer.output()), deadlineMs);
        const QString log = logOf(dialog);
        QVERIFY2(log.contains("Storage Commitment result: 1 of 1 committed"), qPrintable(log.right(900)));
        // Once as the caller, once as the listener, which saw the peer's client certificate.
        QVERIFY2(log.count(QRegularExpression("TLS: TLSv1\\.[23]")) == 2, qPrintable(log.right(1500)));
        QVERIFY2(log.contains("subject CN=Orvane Test Client"), qPrintable(log.right(1500)));
    }

    // A receiver in TLS without an own certificate does not start, and says why.
    void receivePageWithoutCertificateSaysWhy()
    {
        QTemporaryDir received;
        remember(trustingClient());
        Config::ReceiveSettings receiveSettings;
        ReceiveService service;
        ReceivePage page(&receiveSettings, &service);
        field<QCheckBox>(&page, "checkBoxUseTls")->setChecked(true);
        field<QLineEdit>(&page, "lineEditOwnAet")->setText("ORVANE");
        field<QSpinBox>(&page, "spinBoxPort")->setValue(0);
        field<QLineEdit>(&page, "lineEditFolder")->setText(received.path());
        field<QPushButton>(&page, "pushButtonStart")->click();
        QVERIFY(!service.isRunning());
        QVERIFY2(service.failure().contains("Listening with TLS needs a certificate and its private key"),
                 qPrintable(service.failure()));
        QTRY_VERIFY2_WITH_TIMEOUT(logOf(&page).contains("Listening with TLS needs a certificate"),
                                  qPrintable(logOf(&page)), deadlineMs);
    }

    // The Receive page listens in TLS with the shared settings; with verification required (the default), a
    // caller that presents a certificate is served and one that presents none is not.
    void receivePageListensInTls_data()
    {
        QTest::addColumn<bool>("clientCertificate");
        QTest::newRow("client certificate") << true;
        QTest::newRow("no client certificate") << false;
    }

    void receivePageListensInTls()
    {
        QFETCH(bool, clientCertificate);
        QTemporaryDir sent;
        QTemporaryDir received;
        const QString file = sent.filePath("a.dcm");
        QVERIFY(writeInstance(Instance(), file));
        Dicom::TlsSettings settings = trustingClient();
        settings.certificate = path("server.pem");
        settings.privateKey = path("server.key");
        remember(settings);

        Config::ReceiveSettings receiveSettings;
        receiveSettings.setUseTls(true);
        ReceiveService service;
        ReceivePage page(&receiveSettings, &service);
        QVERIFY(field<QCheckBox>(&page, "checkBoxUseTls")->isChecked());
        field<QLineEdit>(&page, "lineEditOwnAet")->setText("ORVANE");
        field<QSpinBox>(&page, "spinBoxPort")->setValue(0);
        field<QLineEdit>(&page, "lineEditFolder")->setText(received.path());
        field<QPushButton>(&page, "pushButtonStart")->click();
        QVERIFY2(service.isRunning(), qPrintable(logOf(&page)));

        const QStringList tls = clientCertificate ? QStringList{"+tls", m_certificates.path("client.key"),
                                                                m_certificates.path("client.pem")}
                                                  : QStringList{"+tla"};
        const ToolRun run = storescu(service.settings().port, {file}, "SENDER", "ORVANE",
                                     tls + QStringList{"+cf", m_certificates.path("ca.pem")});
        QVERIFY2(run.finished, qPrintable(run.output));
        auto* table = field<QTableView>(&page, "tableViewInstances");
        if (clientCertificate) {
            QVERIFY2(run.exitCode == 0, qPrintable(run.output));
            QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 1, deadlineMs);
            QVERIFY2(logOf(&page).contains("subject CN=Orvane Test Client"), qPrintable(logOf(&page)));
        } else {
            QVERIFY2(run.exitCode != 0, qPrintable(run.output));
            QCOMPARE(service.instancesReceived(), 0);
        }
        field<QPushButton>(&page, "pushButtonStop")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isRunning(), deadlineMs);
    }
};

QTEST_MAIN(TlsWindowTest)
#include "test_tls_window.moc"
