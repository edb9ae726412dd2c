/*
 * Drives the store page as a user would, by its named widgets, with prepared answers in place of
 * the file choosers. Each test gets new settings and builds a page from them; a click on a send
 * button then opens a StoreDialog as a child of that page, where progress, log and report are
 * checked. The first tests stay within the page and its settings, while the last two send folders
 * to storescp and to a peer that never answers. Those wait for the save button to become enabled,
 * which marks the end of the store.
 */
#include "FakePrompts.h"
#include "ModalWait.h"
#include "StoreFixtures.h"
#include "StoreScp.h"
#include "TempSettings.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "dicom/Network.h"
#include "ui/common/LogViewer.h"
#include "ui/common/ScuConfig.h"
#include "ui/store/StoreDialog.h"
#include "ui/store/StorePage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

using namespace Quillon;
using namespace StoreTest;

class StorePageTest : public QObject
{
    Q_OBJECT

private:
    TempSettings file;
    std::unique_ptr<Config::StoreSettings> settings;
    // The page is given a plain pointer to the settings. Declared after them it is destroyed
    // first, and cleanup() keeps the same order.
    std::unique_ptr<StorePage> page;

    // The settings are filled before the page is built, because the page takes its field values
    // from them. The default port serves the tests that never connect.
    void buildPage(int port = 104)
    {
        settings->setOwnAet("ORVANE");
        settings->setRemoteAet("STORESCP");
        settings->setRemoteHost("127.0.0.1");
        settings->setRemotePort(port);
        page = std::make_unique<StorePage>(settings.get());
    }

    // Finds a widget by its object name and gives null for an unknown one. The tests use the
    // result unchecked, so renaming a widget in the page means changing the name here too.
    template <class T> T* child(const char* name) const { return page->findChild<T*>(name); }
    QCheckBox* box(const char* name) const { return child<QCheckBox>(name); }
    QComboBox* syntaxCombo() const { return child<QComboBox>("comboBoxTransferSyntax"); }
    QList<StoreDialog*> dialogs() const { return page->findChildren<StoreDialog*>(); }

    static QString logText(StoreDialog* dialog)
    {
        return dialog->findChild<LogViewer*>("logViewer")->toPlainText();
    }

private slots:
    // Generous, for a loaded machine: no test here waits for the limit.
    void initTestCase() { Dicom::setNetworkTimeout(std::chrono::seconds(30)); }
    void init() { settings = std::make_unique<Config::StoreSettings>(); }
    void cleanup()
    {
        page.reset();
        settings.reset();
        // Empties the settings file, so that values stored by one test do not become the defaults
        // of the next.
        QSettings(file.path(), QSettings::IniFormat).clear();
    }

    void freshSettingsShowTheDefaultsAndTheSortedCatalogue()
    {
        buildPage();
        QComboBox* combo = syntaxCombo();
        QCOMPARE(combo->count(), 11);
        QCOMPARE(combo->currentText(), QString("Explicit VR - Little Endian (1.2.840.10008.1.2.1)"));
        QVERIFY(box("checkBoxConvert")->isChecked());
        QVERIFY(combo->isEnabled());
        // Positions 0, 3 and 10 sample the order by UID: the shortest UID comes first, and the one
        // ending in .5 follows all those under .4.
        QCOMPARE(combo->itemText(0), QString("Implicit VR - Little Endian (1.2.840.10008.1.2)"));
        QVERIFY(combo->itemText(3).endsWith("(1.2.840.10008.1.2.4.50)"));
        QVERIFY(combo->itemText(10).endsWith("(1.2.840.10008.1.2.5)"));
        QCOMPARE(combo->itemData(10).toInt(), int(TransferSyntax::RleLossless));
        // The choice stays while the box is off.
        box("checkBoxConvert")->setChecked(false);
        QVERIFY(!combo->isEnabled());
        QCOMPARE(combo->currentData().toInt(), int(TransferSyntax::ExplicitVrLittleEndian));
    }

    void aStoredSyntaxOutsideTheCatalogueShowsTheDefault()
    {
        // Must be in the file before the page is built, since that is when the stored choice is
        // looked up in the list.
        file.put("StorePage", "transferSyntax", "1.2.840.10008.1.2.4.57");
        buildPage();
        QCOMPARE(syntaxCombo()->currentData().toInt(), int(TransferSyntax::ExplicitVrLittleEndian));
    }

    void parallelExcludesTheSingleAssociation()
    {
        buildPage();
        QCheckBox* single = box("checkBoxUseSingleAssociation");
        single->setChecked(true);
        box("checkBoxSendParallel")->setChecked(true);
        QVERIFY(!single->isChecked());
        QVERIFY(!single->isEnabled());
        QCOMPARE(single->toolTip(),
                 QString("Using a single association is not possible when sending in parallel is enabled."));
        box("checkBoxSendParallel")->setChecked(false);
        QVERIFY(single->isEnabled());
        // Switching parallel off makes the box available again but does not bring back the tick it
        // had before.
        QVERIFY(!single->isChecked());
        QVERIFY(single->toolTip().isEmpty());
    }

    void settingsRoundTrip()
    {
        buildPage(11112);
        box("checkBoxConvert")->setChecked(true);
        syntaxCombo()->setCurrentIndex(syntaxCombo()->findData(int(TransferSyntax::Jpeg2000Lossless)));
        box("checkBoxSendParallel")->setChecked(true);
        page->saveSettings();
        // Built directly and not through buildPage(), which would set the port back to 104 and
        // hide whether 11112 had been saved.
        page = std::make_unique<StorePage>(settings.get());
        QVERIFY(box("checkBoxConvert")->isChecked());
        QCOMPARE(syntaxCombo()->currentData().toInt(), int(TransferSyntax::Jpeg2000Lossless));
        QVERIFY(box("checkBoxSendParallel")->isChecked());
        QCOMPARE(page->scuConfig()->remotePort(), 11112);
    }

    // Cancelled choosers start nothing and keep the last paths; invalid fields open no chooser at all.
    void choosersAndChecks()
    {
        FakePrompts prompts;
        settings->setLastFilePath("/data/a.dcm");
        settings->setLastFolderPath("/data");
        buildPage();
        child<QPushButton>("pushButtonSendFiles")->click();
        child<QPushButton>("pushButtonSendFolder")->click();
        // No answer was prepared, so both choosers count as cancelled, yet each is recorded with
        // the caption and start folder it was given.
        QCOMPARE(prompts.choosers.size(), 2);
        QCOMPARE(prompts.choosers[0].caption, QString("Choose File(s)"));
        QCOMPARE(prompts.choosers[0].dir, QString("/data/a.dcm"));
        QCOMPARE(prompts.choosers[1].caption, QString("Choose Folder(s)"));
        QCOMPARE(prompts.choosers[1].dir, QString("/data"));
        QVERIFY(dialogs().isEmpty());
        QCOMPARE(settings->lastFilePath(), QString("/data/a.dcm"));
        QCOMPARE(settings->lastFolderPath(), QString("/data"));

        // A title of nothing but spaces is invalid. The count of choosers staying at 2 shows that
        // neither button got as far as asking.
        page->scuConfig()->setRemoteAet("    ");
        child<QPushButton>("pushButtonSendFiles")->click();
        child<QPushButton>("pushButtonSendFolder")->click();
        QCOMPARE(prompts.choosers.size(), 2);
    }

    // A folder goes to storescp; the dialog ends with the whole count, the summary, and a report to save.
    void folderToStoreScpWithProgressAndReport()
    {
        Folder folder;
        for (int i = 0; i < 5; ++i) {
            // The files lie one level down, so the store has to search below the chosen folder to
            // find them.
            folder.addDicom(QString("sub/f%1.dcm").arg(i));
        }
        StoreScp storescp;
        QVERIFY(storescp.port());
        buildPage(storescp.port());
        FakePrompts prompts;
        // The answer has to be ready before the click, because the chooser is asked for during it.
        prompts.answer(folder.path());
        child<QPushButton>("pushButtonSendFolder")->click();
        QCOMPARE(settings->lastFolderPath(), folder.path());
        QCOMPARE(dialogs().size(), 1);
        // The dialog deletes itself some time after it is closed, and the QPointer then turns
        // null, which the end of the test waits for.
        QPointer<StoreDialog> dialog(dialogs().first());
        auto* save = dialog->findChild<QPushButton*>("pushButtonSaveReport");
        QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 20000);
        QCOMPARE(dialog->findChild<QProgressBar*>("progressBar")->value(), 5);
        QVERIFY2(
            dialog->findChild<QLabel*>("labelProgress")->text().startsWith("5 sent, 0 sent with warning"),
            qPrintable(dialog->findChild<QLabel*>("labelProgress")->text()));
        // The log may get its last line a little after the button is enabled, so it has a wait of
        // its own.
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("Store finished"), 5000);

        // The report goes into the folder that was sent, but only after the store has ended, so it
        // is not among the files counted.
        const QString reportPath = folder.path("report.csv");
        prompts.answer(reportPath);
        save->click();
        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(report.readAll()).split("\r\n", Qt::SkipEmptyParts);
        // A header and five rows. Each row ends in CRLF, and the empty piece after the last one is
        // skipped.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0],
                 QString("Path,Result,SOP Instance UID,Transfer Syntax UID,Status,Status Meaning,Error"));
        for (int i = 1; i < lines.size(); ++i) {
            // Explicit VR Little Endian is what the page converts to by default, and 0x0000 is the
            // DICOM status for success.
            QVERIFY2(lines[i].startsWith(folder.path("sub/f")) && lines[i].contains(",sent,") &&
                         lines[i].contains(",1.2.840.10008.1.2.1,0x0000,"),
                     qPrintable(lines[i]));
        }
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    }

    // Stop ends the wait for the answer to the file in flight (after a short grace) and counts the rest as
    // not sent, long before the network limit.
    void stopLeavesTheRestUnsent()
    {
        Folder folder;
        for (int i = 0; i < 20; ++i) {
            folder.addDicom(QString("f%1.dcm").arg(i));
        }
        TestPeer peer({"--requests", "silent"});
        QVERIFY(peer.port());
        buildPage(peer.port());
        FakePrompts prompts;
        prompts.answer(folder.path());
        child<QPushButton>("pushButtonSendFolder")->click();
        QPointer<StoreDialog> dialog(dialogs().first());
        // Stopping only now fixes the result: exactly one file is in flight, so it fails and the
        // other 19 of the 20 are never sent.
        QVERIFY(peer.waitForOutput("request arrived, left unread", 10000));
        dialog->findChild<QPushButton*>("pushButtonStop")->click();
        auto* save = dialog->findChild<QPushButton*>("pushButtonSaveReport");
        // The grace is a few seconds; the network limit (30 s) is not waited for.
        QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 25000);
        const QString summary = dialog->findChild<QLabel*>("labelProgress")->text();
        QVERIFY2(summary.startsWith("Stopped: 0 sent, 0 sent with warning, 1 failed, 0 skipped, 19 not sent"),
                 qPrintable(summary));
        // The bar shows the one file the store reached, not all twenty.
        auto* bar = dialog->findChild<QProgressBar*>("progressBar");
        QCOMPARE(bar->maximum(), 20);
        QCOMPARE(bar->value(), 1);
        // A stopped store has its own closing message, and the one for a finished store must not
        // appear as well.
        QVERIFY(logText(dialog).contains("Store stopped"));
        QVERIFY(!logText(dialog).contains("Store finished"));
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    }
};

QTEST_MAIN(StorePageTest)
#include "test_store_page.moc"
