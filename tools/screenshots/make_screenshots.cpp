// Builds the program's main window and job dialogs as the program does, fills the dialogs with what a job
// reports, and saves each as a PNG file in the folder given on the command line.

#include "app/Application.h"
#include "config/Settings.h"
#include "dicom/Dump.h"
#include "tasks/Reporter.h"
#include "tasks/StoreReport.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/common/JobStatus.h"
#include "ui/common/TlsDialog.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DumpDialog.h"
#include "ui/echo/EchoDialog.h"
#include "ui/find/FindDialog.h"
#include "ui/receive/ReceivePage.h"
#include "ui/receive/ReceivedModel.h"
#include "ui/store/StoreDialog.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace Quillon;

namespace {

// Shows real windows and dialogs, feeds them sample messages, and grabs each into a PNG; only the
// Receive page runs a real service. Every picture goes through save, which shows the widget and
// handles pending events before the grab, so that layout and painting have caught up. Job dialogs
// first pass through saveJobDialog, which adds a status line and runs a callback in place of the
// job. main collects the results in ok: a failed picture does not stop later ones, but makes the
// exit code 1.
bool save(QWidget& widget, const QDir& folder, const QString& name)
{
    widget.show();
    QApplication::processEvents();
    const QString path = folder.filePath(name + ".png");
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Writes a small data set without pixel data into dir and returns its path. Study and series are
// the same for all samples; callers vary the patient, and pass their own sopInstance when the
// files must count as different instances.
QString sampleFile(const QTemporaryDir& dir, const QString& name, const char* patientId,
                   const char* patientName = "Doe^Jane",
                   const char* sopInstance = "1.2.826.0.1.5550199.99.1.1")
{
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, sopInstance);
    dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.5550199.99.1");
    dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.5550199.99.1.1");
    dataset.putAndInsertString(DCM_Modality, "OT");
    dataset.putAndInsertString(DCM_PatientName, patientName);
    dataset.putAndInsertString(DCM_PatientID, patientId);
    dataset.putAndInsertString(DCM_StudyDate, "20261215");
    const QString path = dir.filePath(name);
    file.saveFile(path.toUtf8().constData(), EXS_LittleEndianExplicit);
    return path;
}

// A job dialog with its status line, the job's messages and its outcome.
bool saveJobDialog(QDialog& dialog, Reporter& reporter, const QDir& folder, const QString& name,
                   const std::function<void()>& job)
{
    // The status line gets the reporter before job() sends its messages. Its flag is true when the
    // dialog has no child named pushButtonStop. jobEnded() comes before the grab, so the picture
    // shows the state after the job.
    auto* status = new JobStatus(&reporter, !dialog.findChild<QPushButton*>("pushButtonStop"), &dialog);
    status->placeAtTopOf(&dialog);
    job();
    status->jobEnded();
    return save(dialog, folder, name);
}

// The Receive page while it runs, after storescu has sent it a few files (without storescu, while it waits).
bool saveReceivePage(Application& app, const QTemporaryDir& scratch, const QDir& folder)
{
    auto* page = app.mainWindow().findChild<ReceivePage*>();
    page->findChild<QLineEdit*>("lineEditFolder")->setText(scratch.filePath("received"));
    // Port 0 leaves the choice of a free port to the system; the storescu call below takes the
    // number from service.settings(), not from this box.
    page->findChild<QSpinBox*>("spinBoxPort")->setValue(0);
    page->findChild<QPushButton*>("pushButtonStart")->click();
    ReceiveService& service = app.receiveService();
    QStringList files;
    const char* patients[] = {"Doe^Jane", "Roe^Richard", "Major^Maria"};
    for (int i = 0; i < 3; ++i) {
        // Each file gets its own instance UID, ending in .1 to .3 for i = 0 to 2. The temporary
        // byte array behind constData() lives until the call returns.
        files << sampleFile(scratch, QString("sent%1.dcm").arg(i), "ID1", patients[i],
                            QString("1.2.826.0.1.5550199.99.2.%1").arg(i + 1).toLatin1().constData());
    }
    QProcess storescu;
    storescu.start("storescu", QStringList{"-aet", "MODALITY", "-aec", "ORVANE", "127.0.0.1",
                                           QString::number(service.settings().port)} +
                                   files);
    // These 20 seconds are shared by the wait for the files and the wait for the service to stop
    // at the end.
    const QDeadlineTimer deadline(20000);
    if (storescu.waitForStarted(5000)) {
        // Waits by handling events rather than blocking, so that the page can add its rows
        // meanwhile. The loop ends at three rows or at the deadline, and the picture is taken
        // either way.
        while (page->model()->rowCount() < files.size() && !deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        storescu.waitForFinished(5000);
    }
    // The table shows what arrived once its batch is due.
    const QDeadlineTimer batch(ReceivePage::flushIntervalMs * 3);
    while (!batch.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const bool saved = save(app.mainWindow(), folder, "main-receive");
    // Stopped only after the grab, so the picture shows the page running. Stopping may take a
    // while and needs events handled; a service still running at the deadline does not change the
    // result.
    service.stop();
    while (service.isRunning() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return saved;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    // Registers the resources explicitly, since a linker can drop them when they sit in a static
    // library. The macro must be used outside any namespace.
    Q_INIT_RESOURCE(orvane);
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-screenshots <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.exists() && !QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    // Settings and the job dialogs' log files go to a scratch folder, not to the user's.
    QTemporaryDir scratch;
    // Both redirections must come before Application is built, or it could already have used the
    // user's own locations.
    Config::setSettingsFilePath(scratch.filePath("Orvane.ini"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(scratch.filePath("state")));
    bool ok = true;

    Application app;
    MainWindow& window = app.mainWindow();
    auto* list = window.findChild<QListView*>("listViewPages");
    const QStringList names{"dump", "echo", "find", "store", "commitment", "receive"};
    // Names match pages by position only, so this list must follow the page order. Rows beyond the
    // six names are skipped.
    for (int row = 0; row < list->model()->rowCount() && row < names.size(); ++row) {
        list->selectionModel()->select(list->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
        if (names[row] == "receive") {
            // &= evaluates its right side even when ok is already false, so the remaining pictures
            // are still attempted.
            ok &= saveReceivePage(app, scratch, folder);
        } else {
            ok &= save(window, folder, "main-" + names[row]);
        }
    }

    // Each job dialog has a reporter of its own, so messages for one do not reach the status line
    // of another. Reporters are declared before their dialogs and so outlive them.
    Reporter reporter;
    EchoDialog echo(&reporter, &window);
    ok &= saveJobDialog(echo, reporter, folder, "dialog-echo", [&] {
        reporter.info("Sending C-ECHO from 'ECHOSCU' to 'ARCHIVE' at 'archive.example:104'");
        reporter.info("Echo succeeded: status 0x0");
    });

    Reporter findReporter;
    DcmDataset findQuery;
    for (const DcmTagKey& key : {DCM_AccessionNumber, DCM_PatientID, DCM_PatientName, DCM_StudyInstanceUID}) {
        findQuery.insertEmptyElement(key);
    }
    FindDialog find(&findReporter, int(QueryLevel::Study), FindTable(findQuery), &window);
    ok &= saveJobDialog(find, findReporter, folder, "dialog-find", [&] {
        findReporter.info("Sending C-FIND at Study level from 'FINDSCU' to 'ARCHIVE'");
        findReporter.info("Find finished: 0 responses, final status 0x0 (Success)");
        find.showResult();
    });

    Reporter storeReporter;
    StoreDialog store(&storeReporter, &window);
    ok &= saveJobDialog(store, storeReporter, folder, "dialog-store", [&] {
        storeReporter.info("Total files to sent: 120");
        storeReporter.warning("Skipping file '/data/notes.txt' since it is not a valid DICOM file");
        auto report = std::make_shared<StoreReport>();
        // The figures agree with the messages: 119 sent and 1 skipped, the file in the warning,
        // make 120.
        report->summary.total = 120;
        report->summary.sent = 119;
        report->summary.skipped = 1;
        report->summary.elapsedSeconds = 4.2;
        storeReporter.info("Store finished");
        storeReporter.info(summaryText(report->summary));
        store.showFinished(report);
    });

    Reporter commitReporter;
    StorageCommitmentDialog commit(&commitReporter, &window);
    ok &= saveJobDialog(commit, commitReporter, folder, "dialog-commitment", [&] {
        commitReporter.info("Sending N-ACTION-RQ from 'STORECOMMITSCU' to 'ARCHIVE'");
        commitReporter.warning("Not reported: 1.2.826.0.1.5550199.99.1.3, file '/data/c.dcm'");
        commitReporter.info("Storage Commitment result: 2 of 3 committed, 0 failed, 1 not reported");
        commit.showReport({});
    });

    // The two files differ only in the patient ID, which gives the diff dialog below something to
    // show.
    const QString first = sampleFile(scratch, "first.dcm", "ID1");
    const QString second = sampleFile(scratch, "second.dcm", "ID2");
    // The dump, diff and TLS dialogs take no reporter, so they go straight to save without a
    // status line.
    DumpDialog dump(first, QString::fromStdString(Dicom::dumpDicomFile(first.toStdString())), &window);
    ok &= save(dump, folder, "dialog-dump");
    DiffDialog diff(&window);
    // When the comparison fails, && skips the picture and the run counts as failed.
    ok &= diff.diffFiles(first, second) && save(diff, folder, "dialog-diff");

    TlsDialog tls(&window);
    Dicom::TlsSettings shared;
    shared.certificate = "/etc/orvane/tls/orvane.pem";
    shared.privateKey = "/etc/orvane/tls/orvane.key";
    shared.trusted = {"/etc/orvane/tls/hospital-ca.pem", "/etc/orvane/tls/trusted"};
    tls.setSettings(shared);
    ok &= save(tls, folder, "dialog-tls");
    return ok ? 0 : 1;
}
