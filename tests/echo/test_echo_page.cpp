/*
 * Drives the echo page by clicks, keys and settings and checks the dialogs it opens, their logs
 * and what it saves. init() gives each test fresh settings, buildPage() fills them and makes the
 * page from them, and cleanup() takes everything down again. The jobs are watched through their
 * dialogs, found as children of the page, and through the peer's output. A closed dialog is
 * destroyed only after its job has ended, so the tests wait for a QPointer to turn null.
 */
#include "SilentPeerRows.h"
#include "StoreScp.h"
#include "TempSettings.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "dicom/Network.h"
#include "ui/common/LogViewer.h"
#include "ui/echo/EchoDialog.h"
#include "ui/echo/EchoPage.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace Quillon;

class EchoPageTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempSettings> tempSettings;
    std::unique_ptr<Config::EchoSettings> settings;
    std::unique_ptr<EchoPage> page;

    // Needs the settings made by init(). They are filled first because the page receives them in
    // its constructor; a second page replaces the one before.
    void buildPage(int port)
    {
        settings->setOwnAet("ORVANE");
        settings->setRemoteAet("STORESCP");
        settings->setRemoteHost("127.0.0.1");
        settings->setRemotePort(port);
        page = std::make_unique<EchoPage>(settings.get());
    }

    // Finds dialogs for as long as they exist, not just while they are visible: one that was
    // closed but whose job is still ending is listed too.
    QList<EchoDialog*> dialogs() const { return page->findChildren<EchoDialog*>(); }

    static QString logText(EchoDialog* dialog)
    {
        // The viewer is looked up by its object name, so that name in the dialog has to stay the
        // same; without a match findChild() gives null.
        return dialog->findChild<LogViewer*>("logViewer")->toPlainText();
    }

private slots:
    void initTestCase()
    {
        // Silent peers end the waits after a second instead of a minute.
        Dicom::setNetworkTimeout(std::chrono::seconds(1));
    }

    void init()
    {
        tempSettings = std::make_unique<TempSettings>();
        settings = std::make_unique<Config::EchoSettings>();
    }

    void cleanup()
    {
        // The reverse of the order of creation: the page goes first, since it was given a bare
        // pointer to the settings.
        page.reset();
        settings.reset();
        tempSettings.reset();
    }

    // Fields that fail the checks start no job, whether typed or loaded from the settings file.
    void invalidInputStartsNothing_data()
    {
        // Each row spoils a single field, so the red mark can be tied to that field.
        QTest::addColumn<QString>("ownAet");
        QTest::addColumn<QString>("remoteAet");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("markedField");
        QTest::newRow("empty host") << "ORVANE"
                                    << "STORESCP"
                                    << "" << 104 << "lineEditRemoteHost";
        // Leading and trailing spaces do not count in an AE title, so a title of three spaces is
        // as good as empty.
        QTest::newRow("own title of spaces") << "   "
                                             << "STORESCP"
                                             << "127.0.0.1" << 104 << "lineEditOwnAet";
        // Eighteen characters, where DICOM allows an AE title sixteen.
        QTest::newRow("remote title too long") << "ORVANE"
                                               << "ABCDEFGHIJKLMNOPQR"
                                               << "127.0.0.1" << 104 << "lineEditRemoteAet";
        QTest::newRow("port 0") << "ORVANE"
                                << "STORESCP"
                                << "127.0.0.1" << 0 << "spinBoxRemotePort";
    }

    void invalidInputStartsNothing()
    {
        QFETCH(QString, ownAet);
        QFETCH(QString, remoteAet);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, markedField);
        buildPage(104);
        settings->setOwnAet(ownAet);
        settings->setRemoteAet(remoteAet);
        settings->setRemoteHost(host);
        settings->setRemotePort(port);
        // The page is built again now that the row's values are in the settings, so the check
        // meets values that were loaded rather than typed.
        page = std::make_unique<EchoPage>(settings.get());
        page->findChild<QPushButton*>("pushButtonEcho")->click();
        // A dialog appears before click() returns, as the other tests rely on, so an empty list
        // means that no echo was started.
        QVERIFY(dialogs().isEmpty());
        QVERIFY(page->findChild<QWidget*>(markedField)->styleSheet().contains("red"));
    }

    void buttonStartsAnEchoInADialogOfItsOwn()
    {
        // storescp takes one association at a time: the second echo's request waits until the first has
        // released, which on a loaded machine (or under the sanitizers) takes longer than a second.
        const std::chrono::seconds previousTimeout = Dicom::networkTimeout();
        Dicom::setNetworkTimeout(std::chrono::seconds(30));
        const auto restoreTimeout = qScopeGuard([=] { Dicom::setNetworkTimeout(previousTimeout); });
        StoreScp storescp;
        QVERIFY(storescp.port());
        buildPage(storescp.port());
        QPushButton* button = page->findChild<QPushButton*>("pushButtonEcho");
        QCOMPARE(button->text(), QString("&Echo"));
        // The second click follows without waiting for the first echo, and each has to open a
        // dialog of its own.
        button->click();
        button->click();

        const QList<EchoDialog*> started = dialogs();
        QCOMPARE(started.size(), 2);
        for (EchoDialog* dialog : started) {
            QVERIFY(dialog->isVisible());
            // A modal dialog would block the page and with it any further echo.
            QCOMPARE(dialog->windowModality(), Qt::NonModal);
            QCOMPARE(dialog->windowTitle(), QString("Echo"));
            QCOMPARE(dialog->minimumSize(), QSize(800, 600));
            QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
            QVERIFY(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
            QCOMPARE(dialog->findChild<QGroupBox*>("groupBoxLogs")->title(), QString("&Logs"));
            QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("C-ECHO RSP"), 10000);
            const QString log = logText(dialog);
            QVERIFY(log.startsWith(QString("Sending C-ECHO from 'ORVANE' to 'STORESCP' at '127.0.0.1:%1'")
                                       .arg(storescp.port())));
            // Shows that the logs are kept apart: if both jobs wrote to one log, the line would
            // appear twice.
            QCOMPARE(log.count("Sending C-ECHO"), 1);
            QVERIFY(!log.contains("failed"));
        }
        for (EchoDialog* dialog : started) {
            // The QPointer turns null when the dialog is destroyed, whereas the plain pointer in
            // the list is left dangling, so only the former may be asked after close().
            QPointer<EchoDialog> closed(dialog);
            dialog->close();
            QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
        }
    }

    void returnOrEnterStartsAnEchoOnRelease_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("starts");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
        // Enter on the keypad arrives with KeypadModifier set, so a check that allows no modifier
        // at all would miss it.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << false;
    }

    void returnOrEnterStartsAnEchoOnRelease()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, starts);
        TestPeer peer;
        QVERIFY(peer.port());
        buildPage(peer.port());

        QTest::keyPress(page.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Pins the start to the release: with just the check at the end, a page that started the
        // echo on the press would pass as well.
        QVERIFY(dialogs().isEmpty());
        QTest::keyRelease(page.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(dialogs().size(), starts ? 1 : 0);
        if (starts) {
            // Waits until the request has reached the peer, so the dialog is not closed on an echo
            // that has hardly begun.
            QVERIFY(peer.waitForOutput("received C-ECHO-RQ", 10000));
            QPointer<EchoDialog> dialog(dialogs().first());
            dialog->close();
            QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
        }
    }

    // Closing the dialog stops the job well before the network limit, wherever it waits; its objects go
    // once it has ended, and its log's last line says that the user stopped it. A click meanwhile opens its
    // dialog and starts its job at once.
    void closingStopsTheJob_data() { addSilentPeerRows(); }

    void closingStopsTheJob()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(QString, peerMarker);
        const std::chrono::seconds previousTimeout = Dicom::networkTimeout();
        // Far above the ten seconds allowed below, so the dialog cannot vanish in time merely
        // because the network wait ran out.
        Dicom::setNetworkTimeout(std::chrono::seconds(60));
        const auto restoreTimeout = qScopeGuard([=] { Dicom::setNetworkTimeout(previousTimeout); });
        TestPeer peer(peerArguments, 120);
        QVERIFY(peer.port());
        buildPage(peer.port());
        QPushButton* button = page->findChild<QPushButton*>("pushButtonEcho");
        button->click();
        QCOMPARE(dialogs().size(), 1);
        QPointer<EchoDialog> dialog(dialogs().first());
        QString lastLog;
        LogViewer* logViewer = dialog->findChild<LogViewer*>("logViewer");
        // Keeps a copy of the text at each change, because the viewer is destroyed along with its
        // dialog and the last line is checked after that.
        connect(logViewer, &LogViewer::textChanged, this, [&] { lastLog = logViewer->toPlainText(); });
        QVERIFY2(peer.waitForOutput(peerMarker, 10000), qPrintable(peer.output()));
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("A-ASSOCIATE-RQ"), 10000);

        dialog->close();
        // close() hides the dialog at once, though the object stays until its job has ended.
        QVERIFY(!dialog->isVisible());
        button->click();
        QPointer<EchoDialog> next;
        // The closed dialog may still be among the children, so the new one is whichever is not
        // the first. If the click opened none, next stays null and the check below fails.
        for (EchoDialog* shown : dialogs()) {
            if (shown != dialog) {
                next = shown;
            }
        }
        QVERIFY(next && next->isVisible());
        // The second job sends its association request without having to wait until the first is
        // gone.
        QTRY_VERIFY_WITH_TIMEOUT(logText(next).contains("A-ASSOCIATE-RQ"), 10000);

        // Well before the network limit.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
        QVERIFY2(lastLog.endsWith("C-ECHO stopped by the user"), qPrintable(lastLog.right(300)));
        // The second job waits on the same peer and has to be stopped too, before the peer goes
        // out of scope.
        next->close();
        QTRY_VERIFY_WITH_TIMEOUT(next.isNull(), 10000);
    }

    void savesItsFourSettings()
    {
        buildPage(104);
        // All four values differ from those set by buildPage(), so a field that is not saved shows
        // up as its old value.
        page->scuConfig()->setOwnAet("OWN");
        page->scuConfig()->setRemoteAet("REMOTE");
        page->scuConfig()->setRemoteHost("pacs.example");
        page->scuConfig()->setRemotePort(11112);
        page->saveSettings();
        // Reads through a new object, so the values have to come from what saveSettings() stored
        // and not from the object the page works with.
        Config::EchoSettings reread;
        QCOMPARE(reread.ownAet(), QString("OWN"));
        QCOMPARE(reread.remoteAet(), QString("REMOTE"));
        QCOMPARE(reread.remoteHost(), QString("pacs.example"));
        QCOMPARE(reread.remotePort(), 11112);
    }
};

// Widgets need a QApplication, which the guiless variant of this macro does not create.
QTEST_MAIN(EchoPageTest)
#include "test_echo_page.moc"
