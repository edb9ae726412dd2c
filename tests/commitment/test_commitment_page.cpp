// The Storage Commitment page and its dialog: inputs, their checks and settings, and runs against the test
// peer started from the page.

#include "AcceptorPort.h"
#include "CommitmentFiles.h"
#include "FakePrompts.h"
#include "TempSettings.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "dicom/Network.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/commitment/StorageCommitmentPage.h"
#include "ui/common/LogViewer.h"

#include <QButtonGroup>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

#include <memory>

using namespace Quillon;

// Drives the page the way a user would and judges a run by what its dialog writes to the log. A
// test first stores the settings it cares about, then calls buildPage, queues chooser answers in
// the prompts object and clicks a button. The click opens a dialog as a descendant of the page,
// and the test waits on that dialog's log text while the event loop runs. The init and cleanup
// slots give every test function and data row its own settings, prompts and page, but the network
// timeout is global and outlives them.
class CommitmentPageTest : public QObject
{
    Q_OBJECT

private:
    // Created before the settings object and released after it, so the settings never exist
    // without it.
    std::unique_ptr<TempSettings> file;
    std::unique_ptr<Config::StorageCommitmentSettings> settings;
    std::unique_ptr<StorageCommitmentPage> page;
    std::unique_ptr<FakePrompts> prompts;

    // Call this last in a test's setup: values stored beforehand are the ones the new page shows.
    // It overwrites the two AE titles, the host and the port, so a test that needs others changes
    // them on the page afterwards. Runs against a peer pass the peer's port in place of 104.
    void buildPage(int port = 104)
    {
        settings->setOwnAet("ORVANE");
        settings->setRemoteAet("TESTPEER");
        settings->setRemoteHost("127.0.0.1");
        settings->setRemotePort(port);
        // The page gets a plain pointer while the fixture keeps ownership, so the settings must
        // outlive the page.
        page = std::make_unique<StorageCommitmentPage>(settings.get());
    }

    // Searches the whole tree below the page by object name and type. Callers use the result
    // without a null check, so the warning is what tells which name was not found.
    template <class T> T* child(const char* name) const
    {
        T* found = page->findChild<T*>(name);
        if (!found) {
            qWarning("no child %s", name);
        }
        return found;
    }

    QPushButton* selectFiles() const { return child<QPushButton>("pushButtonSelectFiles"); }
    QSpinBox* listenPort() const { return child<QSpinBox>("spinBoxListenPort"); }
    QRadioButton* same() const { return child<QRadioButton>("radioButtonWaitInSameAssociation"); }
    QRadioButton* fresh() const { return child<QRadioButton>("radioButtonWaitForNewAssociation"); }
    // Finds a dialog only while it is a descendant of the page. The list is taken anew on each
    // call, so an empty one means no run was started or its dialog is already gone.
    QList<StorageCommitmentDialog*> dialogs() const { return page->findChildren<StorageCommitmentDialog*>(); }

    static QString logText(StorageCommitmentDialog* dialog)
    {
        return dialog->findChild<LogViewer*>("logViewer")->toPlainText();
    }

private slots:
    // Runs once, before the first test. The limit is shared by the whole process, so a test that
    // changes it has to put it back.
    void initTestCase() { Dicom::setNetworkTimeout(std::chrono::seconds(3)); }

    void init()
    {
        file = std::make_unique<TempSettings>();
        settings = std::make_unique<Config::StorageCommitmentSettings>();
        prompts = std::make_unique<FakePrompts>();
    }

    // Qt Test calls this after a failed test too. The page goes first because it holds a pointer
    // to the settings, and the rest follows in reverse order of creation.
    void cleanup()
    {
        page.reset();
        prompts.reset();
        settings.reset();
        file.reset();
    }

    // buildPage stores only the connection values, so the timeout, channel and listen port checked
    // here come from the defaults.
    void freshSettingsShowTheDefaults()
    {
        buildPage();
        QCOMPARE(page->tool(), Tool::StorageCommitment);
        QCOMPARE(page->scuConfig(), child<ScuConfig>("widgetScuConfig"));
        QSpinBox* timeout = child<QSpinBox>("spinBoxWaitTimeout");
        QCOMPARE(timeout->value(), 600);
        QCOMPARE(timeout->suffix(), QString(" s"));
        QCOMPARE(timeout->maximum(), 99999);
        QVERIFY(fresh()->isChecked());
        QVERIFY(!same()->isChecked());
        QCOMPARE(listenPort()->value(), 12345);
        QCOMPARE(listenPort()->maximum(), 65535);
        QVERIFY(child<QWidget>("widgetNewAssociationSettings")->isEnabled());
        QCOMPARE(child<QGroupBox>("groupBox")->title(), QString("Storage &commitment result"));
        // The SCU widget has labels of the same names.
        auto* group = child<QGroupBox>("groupBox");
        QCOMPARE(group->findChild<QLabel*>("label")->text(), QString("Ti&meout"));
        // A label's mnemonic moves the focus to its buddy, so a wrong buddy would send the
        // shortcut to another field.
        QCOMPARE(group->findChild<QLabel*>("label")->buddy(), timeout);
        QCOMPARE(group->findChild<QLabel*>("label_2")->text(), QString("&Listen port"));
        QCOMPARE(group->findChild<QLabel*>("label_2")->buddy(), listenPort());
        QCOMPARE(same()->text(), QString("&Wait in same association"));
        QCOMPARE(fresh()->text(), QString("Wait for &new association"));
        QCOMPARE(selectFiles()->text(), QString("&Select file(s)..."));
        QCOMPARE(child<QPushButton>("pushButtonSelectFolder")->text(), QString("Select fold&er..."));
        auto* buttons = child<QButtonGroup>("buttonGroupResultSettings");
        QCOMPARE(buttons->parent(), page.get());
        // Exclusivity is what lets the other tests check one radio button and rely on the other
        // being cleared.
        QVERIFY(buttons->exclusive());
        QCOMPARE(buttons->buttons().size(), 2);
    }

    // A new association is the default, so the test switches away from it first to see a change in
    // both directions.
    void listenPortFollowsTheChannel()
    {
        buildPage();
        QWidget* settingsWidget = child<QWidget>("widgetNewAssociationSettings");
        same()->setChecked(true);
        QVERIFY(!settingsWidget->isEnabled());
        QVERIFY(!listenPort()->isEnabled());
        fresh()->setChecked(true);
        QVERIFY(settingsWidget->isEnabled());
        QVERIFY(listenPort()->isEnabled());
    }

    void storedSettingsAreLoadedAndSaved()
    {
        settings->setWaitTimeout(std::chrono::seconds(42));
        settings->setResultChannel(ResultChannel::SameAssociation);
        settings->setListenPort(4242);
        buildPage(11112);
        QCOMPARE(child<QSpinBox>("spinBoxWaitTimeout")->value(), 42);
        QVERIFY(same()->isChecked());
        QVERIFY(!listenPort()->isEnabled());
        // A disabled port field still shows its stored value, so switching the channel back does
        // not lose it.
        QCOMPARE(listenPort()->value(), 4242);
        QCOMPARE(page->scuConfig()->remotePort(), 11112);

        // The new values differ from both the stored ones and the defaults, for example 7 against
        // 42 and 600, so a save that did nothing cannot pass.
        child<QSpinBox>("spinBoxWaitTimeout")->setValue(7);
        fresh()->setChecked(true);
        listenPort()->setValue(2345);
        page->scuConfig()->setRemoteAet("ARCHIVE");
        page->saveSettings();
        // A second settings object shows what was really stored, not what the page or the first
        // object holds. The own AE title was not edited and must survive the save.
        Config::StorageCommitmentSettings reread;
        QCOMPARE(reread.waitTimeout(), std::chrono::seconds(7));
        QCOMPARE(reread.resultChannel(), ResultChannel::NewAssociation);
        QCOMPARE(reread.listenPort(), 2345);
        QCOMPARE(reread.remoteAet(), QString("ARCHIVE"));
        QCOMPARE(reread.ownAet(), QString("ORVANE"));
    }

    // Port 0 is refused where a remote node would have to call it, and is of no concern otherwise.
    void listenPortZero_data()
    {
        QTest::addColumn<bool>("newAssociation");
        QTest::addColumn<bool>("refused");
        QTest::newRow("new association") << true << true;
        QTest::newRow("same association") << false << false;
    }

    void listenPortZero()
    {
        QFETCH(bool, newAssociation);
        QFETCH(bool, refused);
        buildPage();
        (newAssociation ? fresh() : same())->setChecked(true);
        listenPort()->setValue(0);
        // Both buttons are tried, as each starts a run by its own path. With no answer queued a
        // chooser counts as cancelled, so the accepted case opens two choosers and still no
        // dialog.
        selectFiles()->click();
        child<QPushButton>("pushButtonSelectFolder")->click();
        QCOMPARE(listenPort()->styleSheet().contains("red"), refused);
        // A refused start asks for no files or folder.
        QCOMPARE(prompts->choosers.size(), refused ? 0 : 2);
        QVERIFY(dialogs().isEmpty());
        if (refused) {
            // Entering a usable port clears the mark at once, with no further click.
            listenPort()->setValue(104);
            QVERIFY(listenPort()->styleSheet().isEmpty());
        }
    }

    // The host is emptied on the page after it was built, and the start stops before a chooser
    // opens.
    void emptyRequiredFieldStartsNothing()
    {
        buildPage();
        page->scuConfig()->setRemoteHost("");
        selectFiles()->click();
        QVERIFY(prompts->choosers.isEmpty());
        QVERIFY(dialogs().isEmpty());
    }

    // A chooser that is cancelled starts nothing and leaves the remembered path as it was.
    void cancelledChooserStartsNothing_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("lastPath");
        QTest::newRow("files") << "pushButtonSelectFiles"
                               << "Choose File(s)"
                               << "/data/last.dcm";
        QTest::newRow("folder") << "pushButtonSelectFolder"
                                << "Choose Folder"
                                << "/data/studies";
    }

    void cancelledChooserStartsNothing()
    {
        QFETCH(QString, button);
        QFETCH(QString, caption);
        QFETCH(QString, lastPath);
        const bool folder = button == "pushButtonSelectFolder";
        // The path is stored before the page is built, and files and folders each have a setting
        // of their own. The chooser must open at exactly that path, which for files is the last
        // file and not its folder.
        if (folder) {
            settings->setLastFolderPath(lastPath);
        } else {
            settings->setLastFilePath(lastPath);
        }
        buildPage();
        child<QPushButton>(qPrintable(button))->click();
        QCOMPARE(prompts->choosers.size(), 1);
        QCOMPARE(prompts->choosers.first().caption, caption);
        QCOMPARE(prompts->choosers.first().dir, lastPath);
        QVERIFY(dialogs().isEmpty());
        QCOMPARE(folder ? settings->lastFolderPath() : settings->lastFilePath(), lastPath);
    }

    // The DICOM files lie one level below the chosen folder, so the search has to descend. The
    // text file is named in the log but left out of the count: three files give "2 of 2".
    void chosenFolderIsCommitted()
    {
        TestPeer remote({"--event-report", "same"});
        QVERIFY(remote.port());
        buildPage(remote.port());
        same()->setChecked(true);
        CommitmentFiles files;
        files.addFolder("study/series");
        files.dicom("study/series/1.dcm", 1);
        files.dicom("study/series/2.dcm", 2);
        files.addText("study/notes.txt");
        // Queued before the click, because the chooser is answered during it and the dialog is
        // checked right after.
        prompts->answer(files.path("study"));
        child<QPushButton>("pushButtonSelectFolder")->click();
        QCOMPARE(dialogs().size(), 1);
        QCOMPARE(settings->lastFolderPath(), QDir::toNativeSeparators(files.path("study")));
        StorageCommitmentDialog* dialog = dialogs().first();
        // Waits only for the start of the summary. Wrong counts then fail at the next check with
        // the end of the log, instead of using up the 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("Storage Commitment result:"), 20000);
        QVERIFY2(
            logText(dialog).endsWith("Storage Commitment result: 2 of 2 committed, 0 failed, 0 not reported"),
            qPrintable(logText(dialog).right(500)));
        QVERIFY(logText(dialog).contains("notes.txt' since it is not a valid DICOM File"));
    }

    // Chosen files are committed on either channel; the dialog's log ends with the summary.
    void chosenFilesAreCommitted_data()
    {
        QTest::addColumn<bool>("newAssociation");
        QTest::newRow("same association") << false;
        QTest::newRow("new association") << true;
    }

    void chosenFilesAreCommitted()
    {
        QFETCH(bool, newAssociation);
        // The port must be known before the peer starts, since the peer is told on its command
        // line where to report. The same number goes into the listen port field, so both sides
        // meet there.
        HeldAcceptorPort held;
        QVERIFY(held.port());
        TestPeer remote(newAssociation ? QStringList{"--event-report", "new", "--event-address",
                                                     QString("127.0.0.1:%1").arg(held.port())}
                                       : QStringList{"--event-report", "same"});
        QVERIFY(remote.port());
        buildPage(remote.port());
        (newAssociation ? fresh() : same())->setChecked(true);
        listenPort()->setValue(held.port());
        CommitmentFiles files;
        const QStringList chosen = files.dicoms(2);
        prompts->answerFiles(chosen);
        selectFiles()->click();

        QCOMPARE(dialogs().size(), 1);
        StorageCommitmentDialog* dialog = dialogs().first();
        QVERIFY(dialog->isVisible());
        // A modal dialog would block the page and with it the start of a second run.
        QCOMPARE(dialog->windowModality(), Qt::NonModal);
        QCOMPARE(dialog->windowTitle(), QString("Storage Commitment"));
        QCOMPARE(dialog->minimumSize(), QSize(800, 600));
        QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
        QCOMPARE(dialog->findChild<QGroupBox*>("groupBoxLogs")->title(), QString("&Logs"));
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("Storage Commitment result:"), 20000);
        const QString log = logText(dialog);
        QVERIFY2(log.endsWith("Storage Commitment result: 2 of 2 committed, 0 failed, 0 not reported"),
                 qPrintable(log.right(500)));
        QVERIFY(log.startsWith(
            QString("Sending N-ACTION-RQ from 'ORVANE' to 'TESTPEER' at '127.0.0.1:%1'").arg(remote.port())));
        QCOMPARE(settings->lastFilePath(), QDir::toNativeSeparators(chosen.first()));
        // Both files travel in one request, not one request per file.
        QVERIFY(remote.output().contains("commitment requested for 2 instances"));

        // The pointer turns null only when the dialog is destroyed, so this tells deletion from
        // mere hiding. Destruction may come after close returns, hence the wait.
        QPointer<StorageCommitmentDialog> closed(dialog);
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
    }

    // The peer sends no result before both requests are in: runs one after the other would never get theirs.
    void twoRunsRunAtTheSameTime()
    {
        TestPeer remote({"--event-report", "same", "--event-after-requests", "2"});
        QVERIFY(remote.port());
        buildPage(remote.port());
        same()->setChecked(true);
        // Bounds a run that gets no result to 30 seconds, which the 40-second limit below
        // outlasts.
        child<QSpinBox>("spinBoxWaitTimeout")->setValue(30);
        CommitmentFiles files;
        // Two answers are queued, one for each click, and the second click comes without waiting
        // for the first run.
        prompts->answerFiles({files.dicom("a.dcm", 1)});
        prompts->answerFiles({files.dicom("b.dcm", 2)});
        selectFiles()->click();
        selectFiles()->click();
        const QList<StorageCommitmentDialog*> started = dialogs();
        QCOMPARE(started.size(), 2);
        for (StorageCommitmentDialog* dialog : started) {
            QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("Storage Commitment result: 1 of 1 committed"),
                                     40000);
            QCOMPARE(logText(dialog).count("Sending N-ACTION-RQ"), 1);
        }
        // Both requests were with the peer before either result went out.
        const QString peerLog = remote.output();
        // The inner search finds the first request and the outer one starts a character later.
        // With no request at all the inner result is -1, the outer search starts at 0 and also
        // gives -1.
        const int secondRequest =
            peerLog.indexOf("commitment requested for 1 instances",
                            peerLog.indexOf("commitment requested for 1 instances") + 1);
        // Needed before the comparison, since -1 would count as earlier than any report. A missing
        // report gives -1 on the other side and fails the comparison.
        QVERIFY2(secondRequest >= 0, qPrintable(peerLog));
        QVERIFY2(secondRequest < peerLog.indexOf("sent N-EVENT-REPORT-RQ"), qPrintable(peerLog));
        // Each log may name only its own instance, which shows that two parallel runs do not mix
        // their output.
        QVERIFY(logText(started[0]).contains(CommitmentFiles::instanceUid(1)));
        QVERIFY(!logText(started[0]).contains(CommitmentFiles::instanceUid(2)));
        QVERIFY(logText(started[1]).contains(CommitmentFiles::instanceUid(2)));
    }

    // Closing the dialog while the result is awaited ends the job well before the network limit; its objects
    // go with it.
    void closingTheDialogEndsTheWait_data()
    {
        QTest::addColumn<bool>("newAssociation");
        QTest::newRow("same association") << false;
        QTest::newRow("new association") << true;
    }

    void closingTheDialogEndsTheWait()
    {
        QFETCH(bool, newAssociation);
        // With the 3-second limit still in force, a wait could end by itself and look like a
        // prompt close. The longer default rules that out.
        Dicom::setNetworkTimeout(Dicom::defaultNetworkTimeout);
        // A failed check returns from the function early, and the guard restores the short limit
        // for later tests even then.
        const auto shortLimit = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(3)); });
        HeldAcceptorPort held;
        QVERIFY(held.port());
        TestPeer remote;
        QVERIFY(remote.port());
        buildPage(remote.port());
        (newAssociation ? fresh() : same())->setChecked(true);
        listenPort()->setValue(held.port());
        CommitmentFiles files;
        prompts->answerFiles(files.dicoms(1));
        selectFiles()->click();
        QCOMPARE(dialogs().size(), 1);
        QPointer<StorageCommitmentDialog> dialog(dialogs().first());
        // Closing earlier would hit the sending of the request instead of the wait. The 600 is the
        // default timeout, so the run cannot finish by itself within this test.
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("Waiting 600 seconds"), 10000);

        QElapsedTimer timer;
        timer.start();
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }
};

// Supplies main with the application object that widgets need. The class is declared in a source
// file, so its generated moc code is included below it.
QTEST_MAIN(CommitmentPageTest)
#include "test_commitment_page.moc"
