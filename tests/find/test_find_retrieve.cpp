// Retrieve from the Find window: a study row of the table retrieved by C-GET and by C-MOVE to the program's
// own receiver (running, or started for the time of the move) from dcmqrscp as the archive; the files arrive
// identical and show in the Receive table. Stop in the middle of a move ends within seconds, and so does Stop
// during a C-GET from the test peer that ignores the cancel.

#include "ModalWait.h"
#include "RetrieveFixtures.h"
#include "TempSettings.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "dicom/Network.h"
#include "dicom/ReceivedFile.h"
#include "tasks/ReceiveService.h"
#include "ui/common/LogViewer.h"
#include "ui/find/FindDialog.h"
#include "ui/find/FindPage.h"
#include "ui/find/RetrieveDialog.h"
#include "ui/find/RetrieveJobDialog.h"
#include "ui/receive/ReceivePage.h"
#include "ui/receive/ReceivedModel.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

using namespace Quillon;
using namespace ReceiveTest;
using namespace RetrieveTest;

namespace {

const std::string study = "1.2.826.0.1.5550199.22.1";
const QStringList images{"1.1", "1.2", "2.1"};

QString logText(QWidget* dialog)
{
    return dialog->findChild<LogViewer*>("logViewer")->toPlainText();
}

} // namespace

class FindRetrieveTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void retrievesTheSelectedStudy_data();
    void retrievesTheSelectedStudy();
    void stopInTheMiddleEndsInSeconds();
    void stopBoundsAGetWhosePeerIgnoresCancel_data();
    void stopBoundsAGetWhosePeerIgnoresCancel();

private:
    // Queries the archive's studies and selects the one row.
    FindDialog* findAndSelectTheStudy();
    // Retrieve… on the selection, answered by choose, and the dialog of the job it started.
    RetrieveJobDialog* retrieveSelection(FindDialog* find,
                                         const std::function<void(RetrieveDialog&)>& choose);

    TempSettings m_settingsFile;
    QTemporaryDir m_sourceFolder;
    QMap<QString, QString> m_sources;
    int m_receivePort = 0;
    std::unique_ptr<TestPeer> m_silent;
    std::unique_ptr<Archive> m_archive;

    std::unique_ptr<QTemporaryDir> m_receiveFolder;
    std::unique_ptr<Config::ReceiveSettings> m_receiveSettings;
    std::unique_ptr<ReceiveService> m_service;
    std::unique_ptr<ReceivePage> m_receivePage;
    std::unique_ptr<Config::FindSettings> m_findSettings;
    std::unique_ptr<FindPage> m_findPage;
};

void FindRetrieveTest::initTestCase()
{
    Dicom::setNetworkTimeout(std::chrono::seconds(10));
    QStringList files;
    for (const QString& image : images) {
        const std::string sop = study + "." + image.toStdString();
        const std::string series = sop.substr(0, sop.rfind('.'));
        const QString path = m_sourceFolder.filePath(QString::fromStdString(sop) + ".dcm");
        QVERIFY(writeArchived(path, study, series, sop));
        files << path;
        m_sources.insert(QString::fromStdString(sop), path);
    }
    // A destination that takes the connection and never answers: a move to it stays in the middle.
    m_silent = std::make_unique<TestPeer>(QStringList{"--association", "silent"}, 180);
    QVERIFY(m_silent->port() > 0);
    // The archive must know the receiver's port before it starts; the port is held free until then.
    std::optional<ClosedLoopbackPort> held(std::in_place);
    m_receivePort = held->port();
    QVERIFY(m_receivePort > 0);
    m_archive = std::make_unique<Archive>(
        files, QList<QPair<QString, int>>{{"ORVANE", m_receivePort}, {"SILENT", m_silent->port()}});
    QVERIFY2(m_archive->port() > 0, qPrintable(m_archive->failure()));
}

void FindRetrieveTest::cleanupTestCase()
{
    m_archive.reset();
    m_silent.reset();
}

// The Receive tool's remembered settings, the program's receiver and both pages, as the application has them.
void FindRetrieveTest::init()
{
    m_receiveFolder = std::make_unique<QTemporaryDir>();
    m_receiveSettings = std::make_unique<Config::ReceiveSettings>();
    m_receiveSettings->setOwnAet("ORVANE");
    m_receiveSettings->setPort(m_receivePort);
    m_receiveSettings->setFolder(m_receiveFolder->path());
    m_service = std::make_unique<ReceiveService>(m_receiveSettings.get());
    m_receivePage = std::make_unique<ReceivePage>(m_receiveSettings.get(), m_service.get());
    m_findSettings = std::make_unique<Config::FindSettings>();
    m_findSettings->setOwnAet("FINDER");
    m_findSettings->setRemoteAet("QRSCP");
    m_findSettings->setRemoteHost("127.0.0.1");
    m_findSettings->setRemotePort(m_archive->port());
    m_findSettings->setQueryLevel(QueryLevel::Study);
    m_findPage = std::make_unique<FindPage>(m_findSettings.get(), m_service.get());
}

void FindRetrieveTest::cleanup()
{
    closeModalWindows();
    m_findPage.reset();
    m_receivePage.reset();
    m_service.reset();
    m_findSettings.reset();
    m_receiveSettings.reset();
    m_receiveFolder.reset();
}

FindDialog* FindRetrieveTest::findAndSelectTheStudy()
{
    m_findPage->findChild<QPushButton*>("pushButtonFind")->click();
    const QList<FindDialog*> dialogs = m_findPage->findChildren<FindDialog*>();
    if (dialogs.size() != 1) {
        return nullptr;
    }
    FindDialog* find = dialogs.first();
    auto* table = find->findChild<QTableView*>("tableViewResults");
    QElapsedTimer waited;
    waited.start();
    while (!logText(find).contains("Find finished") || table->model()->rowCount() < 1) {
        if (waited.elapsed() > deadlineMs) {
            qWarning("%s", qPrintable(logText(find)));
            return nullptr;
        }
        QTest::qWait(20);
    }
    table->selectRow(0);
    return find;
}

RetrieveJobDialog* FindRetrieveTest::retrieveSelection(FindDialog* find,
                                                       const std::function<void(RetrieveDialog&)>& choose)
{
    auto* button = find->findChild<QPushButton*>("pushButtonRetrieve");
    if (!button->isVisible() || !button->isEnabled()) {
        qWarning("Retrieve… is not there to click");
        return nullptr;
    }
    QString problem;
    const ModalDeadline deadline(deadlineMs);
    whenModal<RetrieveDialog>(this, [&](RetrieveDialog& dialog) {
        choose(dialog);
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        problem = dialog.findChild<QLabel*>("labelProblem")->text();
    });
    button->click();
    const QList<RetrieveJobDialog*> jobs = m_findPage->findChildren<RetrieveJobDialog*>();
    if (jobs.size() != 1 || deadline.expired()) {
        qWarning("no retrieve started: %s", qPrintable(problem));
        return nullptr;
    }
    return jobs.first();
}

void FindRetrieveTest::retrievesTheSelectedStudy_data()
{
    QTest::addColumn<bool>("get");
    QTest::addColumn<bool>("receiverRunning");
    QTest::newRow("C-GET") << true << false;
    QTest::newRow("C-MOVE, receiver started for the move") << false << false;
    QTest::newRow("C-MOVE, receiver running") << false << true;
}

// The study comes whole, file for file identical to the archive's, into the receiver's folder and layout, and
// each instance shows in the Receive table; the bar ends full.
void FindRetrieveTest::retrievesTheSelectedStudy()
{
    QFETCH(bool, get);
    QFETCH(bool, receiverRunning);
    if (receiverRunning) {
        QVERIFY2(m_service->start(m_service->currentSettings()), qPrintable(m_service->failure()));
    }
    FindDialog* find = findAndSelectTheStudy();
    QVERIFY(find);
    QPointer<RetrieveJobDialog> job = retrieveSelection(find, [&](RetrieveDialog& dialog) {
        QCOMPARE(dialog.findChild<QLineEdit*>("lineEditDestination")->text(), QString("ORVANE"));
        QVERIFY2(dialog.findChild<QLabel*>("labelRequests")->text().startsWith("1 study, one request"),
                 qPrintable(dialog.findChild<QLabel*>("labelRequests")->text()));
        dialog.findChild<QRadioButton*>(get ? "radioButtonGet" : "radioButtonMove")->setChecked(true);
    });
    QVERIFY(job);
    QTRY_VERIFY2_WITH_TIMEOUT(logText(job).contains("Retrieve finished:"), qPrintable(logText(job)),
                              deadlineMs);
    QVERIFY2(logText(job).contains(
                 "Retrieve finished: 1 of 1 requests answered, 3 completed, 0 failed, 0 warning"),
             qPrintable(logText(job)));
    auto* bar = job->findChild<QProgressBar*>("progressBar");
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 3, 5000);
    QCOMPARE(bar->maximum(), 3);

    const QString folder = m_receiveFolder->path();
    for (const QString& image : images) {
        const std::string sop = study + "." + image.toStdString();
        const std::string series = sop.substr(0, sop.rfind('.'));
        const QString kept =
            QString("%1/%2/%3/%4.dcm").arg(folder).arg(study.c_str()).arg(series.c_str()).arg(sop.c_str());
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(kept), qPrintable(kept + "\n" + logText(job)), 10000);
        QCOMPARE(dataSetBytes(kept), dataSetBytes(m_sources.value(QString::fromStdString(sop))));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_receivePage->model()->rowCount(), 3, 10000);
    QCOMPARE(m_receivePage->model()->instance(0).studyInstanceUid, QString::fromStdString(study));
    // A receiver started for the move has stopped with it; one that ran goes on.
    QCOMPARE(m_service->isRunning(), receiverRunning);
    job->close();
    QTRY_VERIFY_WITH_TIMEOUT(job.isNull(), 10000);
}

// Stop while the archive's move hangs on its destination: a C-CANCEL, at most 2 s of waiting for the answer,
// then the association is aborted.
void FindRetrieveTest::stopInTheMiddleEndsInSeconds()
{
    FindDialog* find = findAndSelectTheStudy();
    QVERIFY(find);
    QPointer<RetrieveJobDialog> job = retrieveSelection(find, [](RetrieveDialog& dialog) {
        dialog.findChild<QLineEdit*>("lineEditDestination")->setText("SILENT");
    });
    QVERIFY(job);
    QVERIFY2(m_silent->waitForOutput("connection taken, staying silent", deadlineMs),
             qPrintable(logText(job)));
    QTRY_VERIFY2_WITH_TIMEOUT(logText(job).contains("by C-MOVE to 'SILENT'"), qPrintable(logText(job)),
                              10000);
    QElapsedTimer sinceStop;
    sinceStop.start();
    job->findChild<QPushButton*>("pushButtonStop")->click();
    QTRY_VERIFY2_WITH_TIMEOUT(logText(job).contains("Retrieve stopped by the user"), qPrintable(logText(job)),
                              deadlineMs);
    QVERIFY2(sinceStop.elapsed() < 10000, qPrintable(QString::number(sinceStop.elapsed())));
    QVERIFY(filesBelow(m_receiveFolder->path()).isEmpty());
    job->close();
    QTRY_VERIFY_WITH_TIMEOUT(job.isNull(), 10000);
}

void FindRetrieveTest::stopBoundsAGetWhosePeerIgnoresCancel_data()
{
    QTest::addColumn<QStringList>("peerArguments");
    QTest::addColumn<QString>("stopAt");
    // Whether the peer reads the cancel (and says that it ignores it).
    QTest::addColumn<bool>("cancelRead");
    QTest::newRow("keeps sending") << QStringList{} << "sent C-STORE-RQ" << true;
    QTest::newRow("stalls in a data set")
        << QStringList{"--sub-operation-stalls", "20"} << "stalling inside the C-STORE data set" << false;
}

// Stop while a C-GET's peer sends on whatever it is told, or hangs in the middle of a data set: the job ends
// soon after the wait for the cancel's answer, with nothing half-written in the folder and every file kept
// whole.
void FindRetrieveTest::stopBoundsAGetWhosePeerIgnoresCancel()
{
    QFETCH(QStringList, peerArguments);
    QFETCH(QString, stopAt);
    QFETCH(bool, cancelRead);
    TestPeer peer(QStringList{"--find-pending", "1", "--find-value",
                              "StudyInstanceUID=" + QString::fromStdString(study), "--get-count", "100000",
                              "--get-ignore-cancel"} +
                      peerArguments,
                  120);
    QVERIFY(peer.port() > 0);
    m_findSettings->setRemoteAet("TESTPEER");
    m_findSettings->setRemotePort(peer.port());
    // The page takes the remembered peer when it is made.
    m_findPage = std::make_unique<FindPage>(m_findSettings.get(), m_service.get());
    FindDialog* find = findAndSelectTheStudy();
    QVERIFY(find);
    QPointer<RetrieveJobDialog> job = retrieveSelection(find, [](RetrieveDialog& dialog) {
        dialog.findChild<QRadioButton*>("radioButtonGet")->setChecked(true);
    });
    QVERIFY(job);
    QTRY_VERIFY2_WITH_TIMEOUT(peer.output().contains(stopAt), qPrintable(logText(job)), 20000);
    QElapsedTimer sinceStop;
    sinceStop.start();
    job->findChild<QPushButton*>("pushButtonStop")->click();
    QTRY_VERIFY2_WITH_TIMEOUT(logText(job).contains("Retrieve stopped by the user"), qPrintable(logText(job)),
                              deadlineMs);
    const qint64 stoppedAfter = sinceStop.elapsed();
    qInfo("the job ended %lld ms after the stop", stoppedAfter);
    QVERIFY2(stoppedAfter < 3000, qPrintable(QString::number(stoppedAfter)));
    if (cancelRead) {
        QVERIFY2(peer.output().contains("ignoring C-CANCEL-RQ"), qPrintable(peer.output().right(2000)));
    }

    const QString folder = m_receiveFolder->path();
    const QStringList kept = filesBelow(folder);
    QVERIFY(!kept.isEmpty());
    for (const QString& file : kept) {
        QVERIFY2(!file.startsWith(Dicom::incomingFolderName), qPrintable(file));
        DcmFileFormat format;
        OFString sop;
        QVERIFY2(format.loadFile(QDir(folder).filePath(file).toUtf8().constData()).good() &&
                     format.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sop).good(),
                 qPrintable(file));
        QCOMPARE(QFileInfo(file).completeBaseName(), QString(sop.c_str()));
    }
    job->close();
    QTRY_VERIFY_WITH_TIMEOUT(job.isNull(), 10000);
}

QTEST_MAIN(FindRetrieveTest)
#include "test_find_retrieve.moc"
