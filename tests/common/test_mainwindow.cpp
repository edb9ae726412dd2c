/*
 * Drives the real main window against a settings store and checks page choice, shared
 * configurations, saving, the About popup and the question asked on quitting. Each test makes its
 * TempSettings first and the Application after it, so the settings are in place when the window
 * starts and outlive it. Tests that need a second start, or read what closing wrote, end the first
 * Application with an inner scope. Widgets are reached by object name or through the page stack,
 * and pages are switched through the list's selection model, the same route by which the window
 * learns of a change.
 */
#include "FakePrompts.h"
#include "ModalWait.h"
#include "TempSettings.h"
#include "app/Application.h"
#include "app/IDicomCommunicationPage.h"
#include "tasks/Reporter.h"
#include "ui/common/JobStatus.h"

#include <QAction>
#include <QComboBox>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

using namespace Quillon;

// Lets a Tool travel in a QVariant, which QTest::addColumn and QFETCH need for the data-driven
// tests below.
Q_DECLARE_METATYPE(Quillon::Tool)

class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    static QListView* list(MainWindow& window) { return window.findChild<QListView*>("listViewPages"); }
    static QStackedWidget* stack(MainWindow& window)
    {
        return window.findChild<QStackedWidget*>("stackedWidgetPages");
    }
    static IPage* shownPage(MainWindow& window)
    {
        // The cast is unchecked: it holds as long as the widgets put in the stack are IPage
        // objects.
        return static_cast<IPage*>(stack(window)->currentWidget());
    }

    // Rows follow the order that firstStartShowsDumpAndTheSixTools pins down: 0 Dump, 1 Echo, 2
    // Find, 3 Store, 4 Storage Commitment, 5 Receive. A change of that order changes what the row
    // numbers in the other tests mean.
    static void select(MainWindow& window, int row)
    {
        QListView* view = list(window);
        view->selectionModel()->select(view->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
    }

    // Searches the whole stack, so the page need not be the one shown. The dynamic_cast skips
    // pages of another kind; a tool without such a page gives null.
    static IDicomCommunicationPage* networkPage(MainWindow& window, Tool tool)
    {
        for (int i = 0; i < stack(window)->count(); ++i) {
            auto* page = dynamic_cast<IDicomCommunicationPage*>(stack(window)->widget(i));
            if (page && page->tool() == tool) {
                return page;
            }
        }
        return nullptr;
    }

    // The tool names offered for copying, in combo box order, or an empty list when the box's
    // parent is hidden. isVisibleTo() asks whether it would show if the page did, so the answer
    // does not depend on the page being current.
    static QStringList offered(IDicomCommunicationPage* page)
    {
        auto* combo = page->scuConfig()->findChild<QComboBox*>("comboBoxTool");
        QStringList names;
        for (int i = 0; combo->parentWidget()->isVisibleTo(page) && i < combo->count(); ++i) {
            names << combo->itemText(i);
        }
        return names;
    }

    // Looks through the menus of the menu bar and their direct items, not through submenus. The
    // text must match with its ampersand, as in "&About"; without a match the result is null.
    static QAction* action(MainWindow& window, const QString& text)
    {
        for (QAction* menu : window.menuBar()->actions()) {
            for (QAction* item : menu->menu()->actions()) {
                if (item->text() == text) {
                    return item;
                }
            }
        }
        return nullptr;
    }

private slots:
    // Registers the compiled-in resources explicitly, since a linker may drop them from a static
    // library that nothing refers to. The About test loads its picture from them.
    void initTestCase() { Q_INIT_RESOURCE(orvane); }

    void firstStartShowsDumpAndTheSixTools()
    {
        TempSettings file;
        Application app;
        MainWindow& window = app.mainWindow();
        QStringList names;
        for (int row = 0; row < list(window)->model()->rowCount(); ++row) {
            names << list(window)->model()->index(row, 0).data().toString();
        }
        QCOMPARE(names, (QStringList{"Dump", "Echo", "Find", "Store", "Storage Commitment", "Receive"}));
        QCOMPARE(shownPage(window)->tool(), Tool::Dump);
        QCOMPARE(window.selectedTool(), Tool::Dump);
        QCOMPARE(window.windowTitle(), QString("Orvane"));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(Qt::white));
        // Starting alone writes no settings; the file appears when the window is closed.
        QVERIFY(!file.exists());
    }

    void storedPageIsRestored_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<Tool>("shown");
        QTest::newRow("Store") << "Store" << Tool::Store;
        QTest::newRow("Receive") << "Receive" << Tool::Receive;
        // The two fallbacks differ: a known tool without a page of its own leads to Dump, while a
        // name that is not recognised leads to Storage Commitment.
        QTest::newRow("Help has no page") << "Help" << Tool::Dump;
        QTest::newRow("unknown name") << "xyz" << Tool::StorageCommitment;
    }

    void storedPageIsRestored()
    {
        QFETCH(QString, stored);
        QFETCH(Tool, shown);
        TempSettings file;
        // Written before the Application exists, because the window has already chosen its page by
        // the time it can be asked.
        file.put("MainWindow", "selectedPage", stored);
        Application app;
        QCOMPARE(shownPage(app.mainWindow())->tool(), shown);
        QCOMPARE(app.mainWindow().selectedTool(), shown);
    }

    void pageChangeOffersOtherToolsConfigurations()
    {
        TempSettings file;
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        select(window, 2);
        IDicomCommunicationPage* find = networkPage(window, Tool::Find);
        QCOMPARE(shownPage(window), find);
        // Find does not offer itself, and Dump and Receive are not among the sources.
        QCOMPARE(offered(find), (QStringList{"Echo", "Store", "Storage Commitment"}));

        // Take Echo's values; Echo is then no longer offered, also after switching away and back.
        find->scuConfig()->findChild<QComboBox*>("comboBoxTool")->setCurrentIndex(0);
        QTest::mouseClick(find->scuConfig()->findChild<QPushButton*>("pushButtonApply"), Qt::LeftButton);
        // Index 0 was Echo in the list checked above, so Apply has to bring in Echo's AE title.
        QCOMPARE(find->config().ownAet, std::string("ECHOSCU"));
        select(window, 1);
        select(window, 2);
        QCOMPARE(offered(find), (QStringList{"Store", "Storage Commitment"}));

        // A change on Echo brings it back.
        networkPage(window, Tool::Echo)->scuConfig()->setRemotePort(11112);
        // The page is left and entered again before the offer is read, as in the step before, so
        // the test asks for a fresh list on a page change and not for an immediate one.
        select(window, 0);
        select(window, 2);
        QCOMPARE(offered(find), (QStringList{"Echo", "Store", "Storage Commitment"}));
        // The Dump page gets nothing and the selection is never left empty.
        list(window)->selectionModel()->clearSelection();
        QCOMPARE(window.selectedTool(), Tool::Find);
        QCOMPARE(list(window)->selectionModel()->selectedIndexes().size(), 1);
    }

    void closingSavesEveryPageAndTheNextStartRestoresThem()
    {
        TempSettings file;
        {
            Application app;
            MainWindow& window = app.mainWindow();
            window.show();
            networkPage(window, Tool::Echo)->scuConfig()->setRemoteAet("PACS");
            networkPage(window, Tool::StorageCommitment)->scuConfig()->setRemoteHost("archive");
            select(window, 3);
            QVERIFY(window.close());
        }
        QCOMPARE(file.get("MainWindow", "selectedPage").toString(), QString("Store"));
        QCOMPARE(file.get("Echo", "remoteAet").toString(), QString("PACS"));
        // Nothing was typed into this field, so defaults are saved too. The group is "StorePage",
        // although the page is stored as "Store" in selectedPage and Echo's group is plain "Echo".
        QCOMPARE(file.get("StorePage", "ownAet").toString(), QString("STORESCU"));
        QCOMPARE(file.get("Dump", "dumpModeIndex").toInt(), 0);
        {
            Application app;
            MainWindow& window = app.mainWindow();
            QCOMPARE(shownPage(window)->tool(), Tool::Store);
            QCOMPARE(networkPage(window, Tool::Echo)->scuConfig()->remoteAet(), QString("PACS"));
            QCOMPARE(networkPage(window, Tool::StorageCommitment)->scuConfig()->remoteHost(),
                     QString("archive"));
        }
    }

    void aboutIsAFramelessPictureThatClosesOnEscape()
    {
        TempSettings file;
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        QSize shownSize;
        Qt::WindowFlags flags;
        QImage shownPicture;
        bool escapeClosed = false;
        // Queued before the action is triggered, because the popup holds trigger() until it
        // closes; the lambda runs in the event loop that turns meanwhile. Its findings go into
        // locals, as the checks after trigger() need them when the popup is gone.
        QTimer::singleShot(0, this, [&] {
            // Made before the first QVERIFY: a failing QVERIFY returns from the lambda at once,
            // and just the objects that exist by then are destroyed on the way out.
            const CloseModalOnExit closer;
            QWidget* popup = QApplication::activePopupWidget();
            QVERIFY(popup);
            shownSize = popup->size();
            flags = popup->windowFlags();
            shownPicture = popup->palette().brush(popup->backgroundRole()).textureImage();
            QTest::keyClick(popup, Qt::Key_Escape);
            escapeClosed = !popup->isVisible();
        });
        const ModalDeadline deadline(10000);
        action(window, "&About")->trigger();
        QVERIFY(!deadline.expired());
        QVERIFY(escapeClosed);
        QCOMPARE(shownSize, QSize(650, 400));
        QVERIFY(flags & Qt::FramelessWindowHint);

        // The version is written into the empty lower left corner; the rest of the picture is untouched.
        const QImage picture = QImage(":/Quillon/about").convertToFormat(shownPicture.format());
        // Equal sizes come first, since the loop reads both pictures at the same coordinates and
        // pixel() needs them in range.
        QCOMPARE(shownPicture.size(), picture.size());
        QRect changed;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                if (shownPicture.pixel(x, y) != picture.pixel(x, y)) {
                    // Grows the bounding rectangle from the null one: changed pixels at 10,350 and
                    // 20,360 give a rectangle at 10,350 of 11 by 11.
                    changed |= QRect(x, y, 1, 1);
                }
            }
        }
        QVERIFY(!changed.isEmpty());
        // In the 650 by 400 popup this is the left half of the bottom 60 rows.
        QVERIFY2(QRect(0, 340, 325, 60).contains(changed), qPrintable(QString("changed %1,%2 %3x%4")
                                                                          .arg(changed.x())
                                                                          .arg(changed.y())
                                                                          .arg(changed.width())
                                                                          .arg(changed.height())));
    }

    void sizeAndPositionAreRemembered()
    {
        TempSettings file;
        const QRect chosen(6, 12, 788, 560);
        {
            Application app;
            MainWindow& window = app.mainWindow();
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.setGeometry(chosen);
            // The window system may apply a geometry later than it is asked to, so the test waits
            // for it; closing sooner could save the old one.
            QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), chosen, 5000);
            window.close();
        }
        QVERIFY(!file.get("MainWindow", "geometry").toByteArray().isEmpty());
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The size comes back exactly; the position up to the frame, which the platform may count differently
        // before the window is shown.
        QCOMPARE(window.size(), chosen.size());
        // The tolerance still catches a lost position: a window put at 0,0 would be 6 + 12 = 18
        // away and fail.
        QVERIFY2((window.pos() - chosen.topLeft()).manhattanLength() <= 16,
                 qPrintable(QString("at %1,%2").arg(window.x()).arg(window.y())));
    }

    // Closing while a store or a commitment runs asks first; a No keeps the window open.
    void quittingDuringAJobAsksFirst_data()
    {
        QTest::addColumn<Tool>("tool");
        QTest::addColumn<bool>("asks");
        QTest::newRow("Store") << Tool::Store << true;
        QTest::newRow("Storage Commitment") << Tool::StorageCommitment << true;
        QTest::newRow("Echo") << Tool::Echo << false;
    }

    void quittingDuringAJobAsksFirst()
    {
        QFETCH(Tool, tool);
        QFETCH(bool, asks);
        TempSettings file;
        FakePrompts prompts;
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        Reporter reporter;
        auto* page = dynamic_cast<QWidget*>(networkPage(window, tool));
        // Stands in for a running job: no network work is started, the status object below the
        // tool's page is enough for the window to see one.
        auto* running = new JobStatus(&reporter, true, page);

        prompts.answerYes = false;
        window.close();
        // With No as the answer, the window stays open exactly when it asked; for Echo it closes
        // without a question.
        QCOMPARE(window.isVisible(), asks);
        QCOMPARE(prompts.questions.size(), asks ? 1 : 0);
        if (asks) {
            QCOMPARE(prompts.questions.first().title, QString("Quit Orvane?"));
            QVERIFY(prompts.questions.first().text.startsWith(toolName(tool) + " is still running."));
            prompts.answerYes = true;
            window.close();
            QVERIFY(!window.isVisible());
            // The earlier No is not remembered: the second close asks again, which makes two
            // questions.
            QCOMPARE(prompts.questions.size(), 2);
        }

        // Once the job has ended nothing is asked.
        window.show();
        // The window was closed above in either case, so it is shown again first. The count then
        // stays at 2, or at 0 for Echo, which proves that no new question came.
        running->jobEnded();
        window.close();
        QVERIFY(!window.isVisible());
        QCOMPARE(prompts.questions.size(), asks ? 2 : 0);
    }

    // Last: quitting leaves the thread unable to run another event loop.
    void fileCloseSavesLikeTheCloseButton()
    {
        TempSettings file;
        {
            Application app;
            MainWindow& window = app.mainWindow();
            window.show();
            networkPage(window, Tool::Echo)->scuConfig()->setRemoteAet("PACS");
            select(window, 1);
            QAction* close = action(window, "&Close");
            QVERIFY(close);
            close->trigger();
            QVERIFY(!window.isVisible());
        }
        // Read after the scope has ended, so the values come from the settings and not from a live
        // window.
        QCOMPARE(file.get("MainWindow", "selectedPage").toString(), QString("Echo"));
        QCOMPARE(file.get("Echo", "remoteAet").toString(), QString("PACS"));
    }
};

// Qt Test runs the private slots in the order of their declaration, which keeps the test that
// quits at the end.
QTEST_MAIN(MainWindowTest)
#include "test_mainwindow.moc"
