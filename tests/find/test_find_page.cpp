/*
 * Drives the Find page through its own widgets, found by object name, and reads back the query
 * tree, the dialogs and the stored settings. The layout tests need no peer; the query tests start
 * a TestPeer first, because its port must be in the settings before buildPage makes the page. A
 * query runs while the event loop turns, so its outcome is awaited in the dialog's log, and a
 * dialog counts as gone once its QPointer is null. Settings are new for each test function and
 * data row, and cleanup empties their file in between.
 */
#include "TempSettings.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "dicom/Network.h"
#include "tasks/ReceiveService.h"
#include "ui/common/LogViewer.h"
#include "ui/common/ScuConfig.h"
#include "ui/find/FindDialog.h"
#include "ui/find/FindPage.h"
#include "ui/find/QueryLayoutWidget.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>
#include <QtTest>

using namespace Quillon;

// Lets a QueryLevel travel through the QTest data table, whose columns hold values by meta type.
// The macro has to stand outside the namespace, hence the qualified name.
Q_DECLARE_METATYPE(Quillon::QueryLevel)

class FindPageTest : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last, after the settings, the receiver and the page. Its
    // path names the INI file that cleanup empties.
    TempSettings file;
    // The page is given the bare pointer, so this object has to outlive the page.
    std::unique_ptr<Config::FindSettings> settings;
    ReceiveService receiver;
    std::unique_ptr<FindPage> page;

    // Writes the connection settings before making the page, which takes them over when it is
    // constructed. The query level and the stored trees are left alone, so a second call acts as a
    // restart that keeps them. The default port serves the tests that never start a query.
    void buildPage(int port = 104)
    {
        settings->setOwnAet("ORVANE");
        settings->setRemoteAet("TESTPEER");
        settings->setRemoteHost("127.0.0.1");
        settings->setRemotePort(port);
        page = std::make_unique<FindPage>(settings.get(), &receiver);
    }

    // Looked up again on each call, since a test may replace the page and with it the widgets.
    QComboBox* levelCombo() const { return page->findChild<QComboBox*>("comboBoxQueryLevel"); }
    QTreeView* tree() const { return page->findChild<QTreeView*>("treeView"); }
    // Dialogs are children of the page. A closed one is still listed until it is deleted, so a
    // count taken right after close() can include it.
    QList<FindDialog*> dialogs() const { return page->findChildren<FindDialog*>(); }

    // The display texts of the top-level nodes, as the view sorts them.
    QStringList topLevel() const
    {
        QStringList texts;
        QAbstractItemModel* model = tree()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            texts << model->index(row, 0).data().toString();
        }
        return texts;
    }

    // The combo box items carry the level as an int, so the lookup needs the same cast; a level
    // without an item would give index -1 and clear the selection.
    void selectLevel(QueryLevel level)
    {
        levelCombo()->setCurrentIndex(levelCombo()->findData(static_cast<int>(level)));
    }

    static QString resultText(FindDialog* dialog)
    {
        return dialog->findChild<QPlainTextEdit*>("textViewerFindResults")->toPlainText();
    }

    static QString logText(FindDialog* dialog)
    {
        return dialog->findChild<LogViewer*>("logViewer")->toPlainText();
    }

private slots:
    // Five seconds is shorter than the 10 s the tests wait for a query, so a peer that hangs shows
    // up as a failed query in the log before the wait runs out.
    void initTestCase() { Dicom::setNetworkTimeout(std::chrono::seconds(5)); }

    // QTest calls this before each data row too, so no row sees the settings object of the one
    // before. The page stays null until the test builds it.
    void init() { settings = std::make_unique<Config::FindSettings>(); }

    void cleanup()
    {
        // The page goes first because it holds a pointer to the settings.
        page.reset();
        settings.reset();
        // Empties the file once the settings object is gone, so that the next row starts from the
        // defaults. The temporary QSettings writes the change when it is destroyed at the end of
        // the statement.
        QSettings(file.path(), QSettings::IniFormat).clear();
    }

    // The stored level is shown with its defaults; no other level's tree was ever filled in on the way.
    void startShowsTheStoredLevel_data()
    {
        QTest::addColumn<QueryLevel>("level");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("levelNode");
        QTest::addColumn<int>("nodes");
        // The worklist tree is recognised by its scheduled step sequence, the other four by the
        // value of their QueryRetrieveLevel node. The last column is the number of top-level nodes
        // in the default tree.
        QTest::newRow("worklist") << QueryLevel::Worklist << "Worklist"
                                  << "(0040,0100) ScheduledProcedureStepSequence" << 4;
        QTest::newRow("patient") << QueryLevel::Patient << "Patient"
                                 << "(0008,0052) QueryRetrieveLevel: \"PATIENT\"" << 4;
        QTest::newRow("study") << QueryLevel::Study << "Study"
                               << "(0008,0052) QueryRetrieveLevel: \"STUDY\"" << 5;
        QTest::newRow("series") << QueryLevel::Series << "Series"
                                << "(0008,0052) QueryRetrieveLevel: \"SERIES\"" << 7;
        QTest::newRow("image") << QueryLevel::Image << "Image"
                               << "(0008,0052) QueryRetrieveLevel: \"IMAGE\"" << 6;
    }

    void startShowsTheStoredLevel()
    {
        QFETCH(QueryLevel, level);
        QFETCH(QString, text);
        QFETCH(QString, levelNode);
        QFETCH(int, nodes);
        // Stored before the page is made, because the page picks its first level at construction.
        settings->setQueryLevel(level);
        buildPage();
        QCOMPARE(levelCombo()->currentText(), text);
        QCOMPARE(levelCombo()->count(), 5);
        QCOMPARE(topLevel().size(), nodes);
        QVERIFY2(topLevel().contains(levelNode), qPrintable(topLevel().join(", ")));
        page->saveSettings();
        for (QueryLevel other : {QueryLevel::Worklist, QueryLevel::Patient, QueryLevel::Study,
                                 QueryLevel::Series, QueryLevel::Image}) {
            // A tree that was never shown has to be stored as empty. With Study as the level, the
            // Study layout must hold text and the other four must be empty.
            QCOMPARE(settings->queryLayout(other).isEmpty(), other != level);
        }
    }

    // Each level shows its own tree; changes made to one stay with it, across level changes and restarts,
    // until Reset.
    void eachLevelKeepsItsTree()
    {
        settings->setQueryLevel(QueryLevel::Patient);
        buildPage();
        QCOMPARE(topLevel().size(), 4);
        tree()->setCurrentIndex(tree()->model()->index(0, 0));
        // The key goes to the editor widget, not to the tree view inside it, and removes the
        // current node: four top-level nodes become three.
        QTest::keyClick(page->findChild<QueryLayoutWidget*>("widgetQueryLayout"), Qt::Key_Delete);
        const QStringList edited = topLevel();
        QCOMPARE(edited.size(), 3);

        selectLevel(QueryLevel::Worklist);
        QVERIFY(topLevel().contains("(0040,0100) ScheduledProcedureStepSequence"));
        selectLevel(QueryLevel::Study);
        QVERIFY(topLevel().contains("(0008,0052) QueryRetrieveLevel: \"STUDY\""));
        // Coming back after two other levels has to bring the edited three nodes, not the four
        // defaults.
        selectLevel(QueryLevel::Patient);
        QCOMPARE(topLevel(), edited);

        page->saveSettings();
        // The old page is destroyed before the new one is built, so the edited tree can reach the
        // new page only through the saved settings.
        page.reset();
        buildPage();
        QCOMPARE(levelCombo()->currentText(), QString("Patient"));
        QCOMPARE(topLevel(), edited);

        // Reset discards the edit: the fourth node is back.
        page->findChild<QPushButton*>("pushButtonReset")->click();
        QCOMPARE(topLevel().size(), 4);
    }

    // The series and image trees are kept beside the study tree, never over it.
    void seriesAndImageTreesBesideTheStudyTree()
    {
        settings->setQueryLevel(QueryLevel::Study);
        buildPage();
        auto* editor = page->findChild<QueryLayoutWidget*>("widgetQueryLayout");
        const QStringList study = topLevel();
        for (QueryLevel level : {QueryLevel::Series, QueryLevel::Image}) {
            selectLevel(level);
            tree()->setCurrentIndex(tree()->model()->index(0, 0));
            // Removes the first node at both levels, so that each tree differs from its own
            // defaults and a stored copy can be told from a freshly made one.
            QTest::keyClick(editor, Qt::Key_Delete);
        }
        // The loop ended on Image, so the editor still shows that tree; it has to be read before
        // the level changes.
        const QString image = editor->layoutText();
        selectLevel(QueryLevel::Series);
        const QString series = editor->layoutText();
        // Saved while Series is shown; the Image tree, edited earlier and now hidden, has to be
        // written as well.
        page->saveSettings();
        QCOMPARE(settings->queryLevel(), QueryLevel::Series);
        QCOMPARE(settings->queryLayout(QueryLevel::Series), series);
        QCOMPARE(settings->queryLayout(QueryLevel::Image), image);
        // If the two texts were equal, the comparisons above could not notice one tree stored in
        // the other's place.
        QVERIFY(series != image);
        page.reset();
        buildPage();
        QCOMPARE(levelCombo()->currentText(), QString("Series"));
        QCOMPARE(page->findChild<QueryLayoutWidget*>("widgetQueryLayout")->layoutText(), series);
        // The study tree was never edited, so after the restart it must match the one seen at the
        // beginning.
        selectLevel(QueryLevel::Study);
        QCOMPARE(topLevel(), study);
    }

    void unreadableStoredTreeGivesTheDefaults()
    {
        settings->setQueryLevel(QueryLevel::Study);
        // The JSON breaks off inside a string, so it cannot be parsed. The page then has to show
        // the five default study nodes rather than an empty tree.
        settings->setQueryLayout(QueryLevel::Study, "[{\"type\":\"Tag\",\"tag\":\"zz");
        buildPage();
        QCOMPARE(topLevel().size(), 5);
        QVERIFY(topLevel().contains("(0008,0052) QueryRetrieveLevel: \"STUDY\""));
    }

    void savesItsSettings()
    {
        buildPage(11112);
        // Changed in the page's widget, so the value differs from the "ORVANE" that buildPage
        // stored and can come back only if saveSettings collects it.
        page->scuConfig()->setOwnAet("OWN");
        selectLevel(QueryLevel::Study);
        page->saveSettings();
        // A second settings object reads the values back, independent of the one the page wrote
        // through.
        Config::FindSettings reread;
        QCOMPARE(reread.ownAet(), QString("OWN"));
        QCOMPARE(reread.remotePort(), 11112);
        QCOMPARE(reread.queryLevel(), QueryLevel::Study);
    }

    void returnOrEnterStartsAQueryOnPress_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("starts");
        // Qt reports the main Return key and the keypad's Enter as different key codes, so both
        // are tried; Space is the counterexample that must start nothing.
        QTest::newRow("Return") << int(Qt::Key_Return) << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << false;
    }

    void returnOrEnterStartsAQueryOnPress()
    {
        QFETCH(int, key);
        QFETCH(bool, starts);
        TestPeer peer({"--find-pending", "1"});
        // A port of 0 fails here, before a page is built for a peer that is not listening.
        QVERIFY(peer.port());
        buildPage(peer.port());
        // Press and release are sent apart: the dialog has to exist after the press alone, and the
        // release must not open a second one.
        QTest::keyPress(page.get(), Qt::Key(key));
        QCOMPARE(dialogs().size(), starts ? 1 : 0);
        QTest::keyRelease(page.get(), Qt::Key(key));
        QCOMPARE(dialogs().size(), starts ? 1 : 0);
        if (starts) {
            QPointer<FindDialog> dialog(dialogs().first());
            // The query is allowed to finish and the dialog to go while the peer still runs; the
            // peer ends with this function, the page only later in cleanup.
            QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("Find finished"), 10000);
            dialog->close();
            QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
        }
    }

    // Closing the dialog stops a query that waits for the peer's answer to the association request, well
    // before the network limit; a click meanwhile opens its dialog and starts its job at once.
    void closingStopsTheQuery()
    {
        // Far above the 10 s waits below, so a dialog that disappears in time cannot owe it to the
        // network limit.
        Dicom::setNetworkTimeout(std::chrono::seconds(60));
        // Restores the usual 5 s even when a failing check returns early, since the limit is
        // global and the later tests depend on it.
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(5)); });
        TestPeer peer({"--association", "silent"}, 120);
        QVERIFY(peer.port());
        buildPage(peer.port());
        QPushButton* button = page->findChild<QPushButton*>("pushButtonFind");
        button->click();
        QCOMPARE(dialogs().size(), 1);
        QPointer<FindDialog> dialog(dialogs().first());
        QString lastLog;
        LogViewer* logViewer = dialog->findChild<LogViewer*>("logViewer");
        // The log viewer is destroyed with its dialog, so each change is copied out; the last copy
        // is what can be checked once the dialog is gone.
        connect(logViewer, &LogViewer::textChanged, this, [&] { lastLog = logViewer->toPlainText(); });
        // Makes sure the peer holds the connection before the dialog is closed, so that the stop
        // hits a query waiting for an answer and not one still connecting.
        QVERIFY2(peer.waitForOutput("connection taken, staying silent", 10000), qPrintable(peer.output()));
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).contains("A-ASSOCIATE-RQ"), 10000);

        dialog->close();
        // Clicked without returning to the event loop, so the first dialog may still be listed
        // while its query winds down. The loop below therefore picks the one that is not the old
        // dialog.
        button->click();
        QPointer<FindDialog> next;
        for (FindDialog* shown : dialogs()) {
            if (shown != dialog) {
                next = shown;
            }
        }
        QVERIFY(next && next->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(logText(next).contains("A-ASSOCIATE-RQ"), 10000);

        // Well before the network limit.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
        // The count of 0 fits a peer that never accepted the association.
        QVERIFY2(lastLog.endsWith("Find stopped by the user: 0 responses had arrived"),
                 qPrintable(lastLog.right(300)));
        next->close();
        QTRY_VERIFY_WITH_TIMEOUT(next.isNull(), 10000);
    }

    void titleOfSpacesStartsNothing()
    {
        // The page is made directly here because buildPage would replace the blank title with
        // "TESTPEER".
        settings->setRemoteAet("  ");
        page = std::make_unique<FindPage>(settings.get(), &receiver);
        page->findChild<QPushButton*>("pushButtonFind")->click();
        QVERIFY(dialogs().isEmpty());
    }

    // The dialog shows the identifiers that arrived, also when the query then fails, and the log says how
    // it ended.
    void dialogShowsResultsAndOutcome_data()
    {
        QTest::addColumn<QStringList>("peerArguments");
        QTest::addColumn<int>("responses");
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QString>("emptyNote"); // what an empty result pane says
        QTest::newRow("success") << QStringList{"--find-pending", "2"} << 2
                                 << "Find finished: 2 responses, final status 0x0 (Success)"
                                 << "No matches";
        QTest::newRow("no match") << QStringList{"--find-pending", "0"} << 0
                                  << "Find finished: 0 responses, final status 0x0 (Success)"
                                  << "No matches";
        // One match arrives before the failing final status, so the result pane must keep it while
        // the log ends with the failure.
        QTest::newRow("failure") << QStringList{"--find-pending", "1", "--status", "0xA700"} << 1
                                 << "Find failed: C-FIND-RSP failed with code 0xa700"
                                 << "No matches arrived before the query failed";
    }

    void dialogShowsResultsAndOutcome()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(int, responses);
        QFETCH(QString, lastLine);
        QFETCH(QString, emptyNote);
        TestPeer peer(peerArguments);
        QVERIFY(peer.port());
        buildPage(peer.port());
        QPushButton* button = page->findChild<QPushButton*>("pushButtonFind");
        // The ampersand marks the i as the button's keyboard shortcut and is part of the text.
        QCOMPARE(button->text(), QString("F&ind"));
        button->click();
        QCOMPARE(dialogs().size(), 1);
        QPointer<FindDialog> dialog(dialogs().first());
        QVERIFY(dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(logText(dialog).endsWith(lastLine), 10000);
        // The dump of each response has one such heading, so counting headings counts responses.
        // This wait is separate because the text may arrive after the last log line.
        QTRY_COMPARE_WITH_TIMEOUT(resultText(dialog).count("# Dicom-Data-Set"), responses, 5000);
        auto* results = dialog->findChild<QPlainTextEdit*>("textViewerFindResults");
        // Appending must not leave the cursor at the end, or the pane would open on the last
        // response.
        QCOMPARE(results->textCursor().position(), 0);
        // The note is set even when matches are shown; Qt displays a placeholder only while the
        // pane is empty.
        QTRY_COMPARE_WITH_TIMEOUT(results->placeholderText(), emptyNote, 5000);
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    }

    // The table fills as the responses come; a double-click on a study row queries its series in a dialog
    // of its own.
    void doubleClickOnAStudyQueriesItsSeries()
    {
        // The peer answers each query with three responses, so the series query below also ends
        // with three.
        TestPeer peer({"--find-pending", "3", "--find-value", "StudyInstanceUID=1.2.826.0.1.5550199.4"});
        QVERIFY(peer.port());
        settings->setQueryLevel(QueryLevel::Study);
        buildPage(peer.port());
        page->findChild<QPushButton*>("pushButtonFind")->click();
        QPointer<FindDialog> studies(dialogs().first());
        auto* table = studies->findChild<QTableView*>("tableViewResults");
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 3, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logText(studies).contains("Find finished: 3 responses"), 10000);
        QCOMPARE(studies->findChild<QLabel*>("labelCount")->text(), QString("3 responses"));
        QCOMPARE(table->model()->headerData(4, Qt::Horizontal).toString(), QString("StudyInstanceUID"));

        // visualRect gives viewport coordinates, so the mouse events go to the viewport and not to
        // the table itself.
        const QRect cell = table->visualRect(table->model()->index(1, 4));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTRY_COMPARE_WITH_TIMEOUT(dialogs().size(), 2, 5000);
        // The order in which the page lists its dialogs is not relied on: the series dialog is the
        // one that is not the study dialog.
        FindDialog* series = dialogs()[0] == studies ? dialogs()[1] : dialogs()[0];
        QTRY_VERIFY_WITH_TIMEOUT(logText(series).contains("Find finished: 3 responses"), 10000);
        // The text tab takes its batches after the log's last line: wait for them.
        QTRY_VERIFY2_WITH_TIMEOUT(resultText(series).contains("(0008,0052) CS [SERIES]"),
                                  qPrintable(resultText(series)), 10000);
        auto* seriesTable = series->findChild<QTableView*>("tableViewResults");
        QStringList header;
        for (int column = 0; column < seriesTable->model()->columnCount(); ++column) {
            header << seriesTable->model()->headerData(column, Qt::Horizontal).toString();
        }
        // The columns follow the keys of the query sent, so these two names tell a series query
        // from a repeated study query.
        QVERIFY2(header.contains("SeriesInstanceUID") && !header.contains("PatientName"),
                 qPrintable(header.join(", ")));
        // Going down a level from the table leaves the level chosen on the page as it was.
        QCOMPARE(levelCombo()->currentText(), QString("Study"));
    }
};

QTEST_MAIN(FindPageTest)
#include "test_find_page.moc"
