/*
 * Drives the receive page the way a user would, by finding its widgets by object name, filling
 * them and clicking, then reads the result back from the labels, table and log. Where files are to
 * arrive, a real receiver listens on a port the system picks and storescu sends to it, so rows
 * reach the table through the event loop and the checks on them poll. Settings and service are
 * created before the page that points to them, and a started receiver is stopped before its test
 * ends. The row limit and the sort by arrival are also checked on the model alone, and the last
 * test runs the whole main window with scripted prompts.
 */
#include "FakePrompts.h"
#include "LoopbackPort.h"
#include "ModalWait.h"
#include "ReceiveFixtures.h"
#include "TempSettings.h"

#include "app/Application.h"
#include "config/Settings.h"
#include "tasks/JobRunner.h"
#include "tasks/ReceiveService.h"
#include "ui/common/LogViewer.h"
#include "ui/dump/DumpDialog.h"
#include "ui/receive/ReceivePage.h"
#include "ui/receive/ReceivedModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Quillon;
using namespace ReceiveTest;

class ReceivePageTest : public QObject
{
    Q_OBJECT

private:
    // Ends the whole run through qFatal when no child has this type and object name, so callers
    // use the result without a null check. Renaming a widget in the page therefore stops the test
    // program rather than failing a single check.
    template <class T> static T* field(QWidget* page, const char* name)
    {
        auto* found = page->findChild<T*>(name);
        if (!found) {
            qFatal("no %s", name);
        }
        return found;
    }

    static QTableView* table(QWidget* page) { return field<QTableView>(page, "tableViewInstances"); }
    // Reads through the view's own model, so row 0 is the row shown on top under the current sort
    // order, not the first row of the source model.
    static QString cell(QWidget* page, int row, ReceivedModel::Column column)
    {
        return table(page)->model()->index(row, column).data().toString();
    }
    static QString counts(QWidget* page) { return field<QLabel>(page, "labelCounts")->text(); }
    // A hidden outcome label counts as no outcome, so stale text in it cannot satisfy a check.
    // isVisibleTo() asks whether the label would show if the page did, which also works for a page
    // that was never shown.
    static QString outcome(QWidget* page)
    {
        auto* label = page->findChild<QLabel*>("labelOutcome");
        return label && label->isVisibleTo(page) ? label->text() : QString();
    }
    static QString log(QWidget* page) { return field<LogViewer>(page, "logViewer")->toPlainText(); }

    // The page's fields for a receiver on a port the system picks, into folder.
    static void fill(QWidget* page, const QString& folder, int port = 0)
    {
        // Only these three fields are set; the others keep what the page loaded from its settings.
        // Port 0 lets the system choose, so tests do not collide with a port already in use.
        field<QLineEdit>(page, "lineEditOwnAet")->setText("ORVANE");
        field<QSpinBox>(page, "spinBoxPort")->setValue(port);
        field<QLineEdit>(page, "lineEditFolder")->setText(folder);
    }

    static bool fieldsEnabled(QWidget* page)
    {
        // True only when all three are enabled. Its negation after a start therefore proves that
        // at least one is disabled, not that all of them are.
        return field<QLineEdit>(page, "lineEditOwnAet")->isEnabled() &&
               field<QLineEdit>(page, "lineEditFolder")->isEnabled() &&
               field<QPushButton>(page, "pushButtonStart")->isEnabled();
    }

    // Two instances of one series written as files in dir.
    static QStringList twoFiles(const QTemporaryDir& dir)
    {
        // The two instances differ in modality, so a row can be recognised by CT or OT, and the
        // 4000 characters of comment make the second file the larger one for the sort by size.
        Instance first;
        first.sop = "1.2.826.0.1.5550199.9.1.1.1";
        Instance second;
        second.sop = "1.2.826.0.1.5550199.9.1.1.2";
        second.patientName = "Roe^Richard";
        second.modality = "CT";
        second.comment = std::string(4000, 'x');
        const QStringList files{dir.filePath("a.dcm"), dir.filePath("b.dcm")};
        // An empty list stands for a failed write; a caller that compares the size with 2 notices
        // it before anything is sent.
        if (!writeInstance(first, files[0]) || !writeInstance(second, files[1])) {
            return {};
        }
        return files;
    }

    // Made anew by init() and dropped by cleanup(), which Qt Test runs around every test function
    // and every data row, so nothing saved by one test is found by the next.
    std::unique_ptr<TempSettings> tempSettings;

private slots:
    // Registers the compiled-in resources explicitly, because the linker may leave them out when
    // they come from a static library.
    void initTestCase() { Q_INIT_RESOURCE(orvane); }
    void init() { tempSettings = std::make_unique<TempSettings>(); }
    void cleanup() { tempSettings.reset(); }

    // Start, two files from storescu in the table and the counts, Stop.
    void receivesShowsAndStops()
    {
        QTemporaryDir sent;
        QTemporaryDir received;
        const QStringList files = twoFiles(sent);
        QCOMPARE(files.size(), 2);
        Config::ReceiveSettings settings;
        // Locals are destroyed in reverse order, so the page goes before the service and the
        // settings it holds pointers to. Keep this order of declaration.
        ReceiveService service;
        ReceivePage page(&settings, &service);
        page.show();
        fill(&page, received.path());
        field<QPushButton>(&page, "pushButtonStart")->click();
        QVERIFY2(service.isRunning(), qPrintable(log(&page)));
        QVERIFY(!fieldsEnabled(&page));
        QVERIFY(field<QPushButton>(&page, "pushButtonStop")->isEnabled());
        // The page was given port 0, so a positive number here is the port the system really
        // assigned; the sender and the check of the counts label both need this one.
        const int port = service.settings().port;
        QVERIFY(port > 0);
        QVERIFY2(counts(&page).contains(QString("on port %1").arg(port)), qPrintable(counts(&page)));

        const ToolRun run = storescu(port, files);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
        // The polling macros run the event loop between tries, so rows and counts that reach the
        // page after storescu has ended are still seen.
        QTRY_COMPARE_WITH_TIMEOUT(table(&page)->model()->rowCount(), 2, deadlineMs);
        QTRY_VERIFY2_WITH_TIMEOUT(counts(&page).contains("2 instances received"), qPrintable(counts(&page)),
                                  deadlineMs);

        // The newest on top: storescu sent the CT file second.
        const int ct = 0;
        QCOMPARE(cell(&page, ct, ReceivedModel::Modality), QString("CT"));
        QCOMPARE(cell(&page, ct, ReceivedModel::CallingAet), QString("SENDER"));
        QCOMPARE(cell(&page, ct, ReceivedModel::PatientName), QString("Roe^Richard"));
        QCOMPARE(cell(&page, ct, ReceivedModel::StudyDate), QString("2026-01-02"));
        QCOMPARE(cell(&page, ct, ReceivedModel::SopClass), QString("SecondaryCaptureImageStorage"));
        QCOMPARE(cell(&page, ct, ReceivedModel::TransferSyntax), QString("LittleEndianExplicit"));
        QCOMPARE(cell(&page, 1 - ct, ReceivedModel::PatientName), QString("Doe^Jane"));
        const QString relative =
            "1.2.826.0.1.5550199.9.1/1.2.826.0.1.5550199.9.1.1/1.2.826.0.1.5550199.9.1.1.2.dcm";
        // The column shows the path relative to the receive folder, here ending in the second
        // file's SOP instance UID plus .dcm; joined to the folder it must name a file that exists
        // on disk.
        QCOMPARE(cell(&page, ct, ReceivedModel::File), relative);
        QVERIFY(QFile::exists(QDir(received.path()).filePath(relative)));
        // Sizes sort by bytes: the CT file, with its long comment, is the larger.
        table(&page)->sortByColumn(ReceivedModel::Size, Qt::DescendingOrder);
        QCOMPARE(cell(&page, 0, ReceivedModel::Modality), QString("CT"));
        // CT was already on top by arrival, so the descending check alone would pass even if
        // sorting did nothing. Only the ascending order, which must bring OT up, shows that the
        // size is really compared.
        table(&page)->sortByColumn(ReceivedModel::Size, Qt::AscendingOrder);
        QCOMPARE(cell(&page, 0, ReceivedModel::Modality), QString("OT"));
        table(&page)->sortByColumn(ReceivedModel::Time, Qt::DescendingOrder);
        QCOMPARE(cell(&page, 0, ReceivedModel::Modality), QString("CT"));
        QVERIFY(log(&page).contains("Association from 'SENDER'"));

        field<QPushButton>(&page, "pushButtonStop")->click();
        // The stop need not be complete when the click returns, so the fields are looked at only
        // after the service reports its end.
        QTRY_VERIFY_WITH_TIMEOUT(!service.isRunning(), deadlineMs);
        QVERIFY(fieldsEnabled(&page));
        QVERIFY(!field<QPushButton>(&page, "pushButtonStop")->isEnabled());
        QVERIFY2(outcome(&page).contains("stopped"), qPrintable(outcome(&page)));
        QVERIFY2(counts(&page).contains("2 instances received"), qPrintable(counts(&page)));
        // The rows stay for a look after the stop.
        QCOMPARE(table(&page)->model()->rowCount(), 2);
    }

    // A folder typed with "~" lands in the home folder.
    void tildeIsTheHomeFolder()
    {
        QTemporaryDir home;
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        Config::ReceiveSettings settings;
        ReceiveService service;
        ReceivePage page(&settings, &service);
        fill(&page, "~/received");
        field<QPushButton>(&page, "pushButtonStart")->click();
        // Restored straight after the click and before the first check, since a failing check
        // returns from the function and would leave the changed HOME to later tests. It also means
        // that "~" must have been resolved during the click for the checks below to hold.
        qputenv("HOME", savedHome);
        QVERIFY2(service.isRunning(), qPrintable(log(&page)));
        QCOMPARE(service.settings().folder, QDir(home.path()).filePath("received"));
        QVERIFY(QFileInfo(QDir(home.path()).filePath("received")).isDir());
        service.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isRunning(), deadlineMs);
    }

    // Rows beyond the table's maximum are dropped, oldest first, and the page says how many.
    void olderRowsAreCounted()
    {
        QTemporaryDir sent;
        QTemporaryDir received;
        const QStringList files = twoFiles(sent);
        Config::ReceiveSettings settings;
        ReceiveService service;
        ReceivePage page(&settings, &service);
        page.show();
        // With room for one row, the two files sent must push exactly one out, which gives the
        // numbers in the label text below.
        page.model()->setMaximumRows(1);
        fill(&page, received.path());
        field<QPushButton>(&page, "pushButtonStart")->click();
        QVERIFY2(service.isRunning(), qPrintable(log(&page)));
        const ToolRun run = storescu(service.settings().port, files);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
        auto* hidden = field<QLabel>(&page, "labelHiddenRows");
        // isVisible() is true only when the parents are visible too, which is why this test has to
        // show the page first.
        QTRY_VERIFY_WITH_TIMEOUT(hidden->isVisible(), deadlineMs);
        QCOMPARE(hidden->text(),
                 QString("1 older instance is not shown here; the table keeps the newest 1."));
        QCOMPARE(table(&page)->model()->rowCount(), 1);
        QCOMPARE(cell(&page, 0, ReceivedModel::Modality), QString("CT"));
        service.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isRunning(), deadlineMs);
    }

    // A start that cannot listen says why in words; the fields stay editable.
    void failedStartSaysWhy_data()
    {
        // The flag picks both the port and the folder, so that one cause of failure is present in
        // a row and the other is not.
        QTest::addColumn<bool>("portInUse");
        QTest::addColumn<QString>("words");
        QTest::newRow("port in use") << true << "Cannot listen on port";
        QTest::newRow("folder below a file") << false << "Cannot create the folder";
    }

    void failedStartSaysWhy()
    {
        QFETCH(bool, portInUse);
        QFETCH(QString, words);
        QTemporaryDir dir;
        ClosedLoopbackPort held;
        QVERIFY(held.port() > 0);
        QFile file(dir.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Config::ReceiveSettings settings;
        ReceiveService service;
        ReceivePage page(&settings, &service);
        page.show();
        // Row one pairs a folder that can be created with the held port; row two pairs port 0 with
        // "file/in", which cannot be created because "file" is a regular file.
        fill(&page, portInUse ? dir.filePath("in") : dir.filePath("file/in"), portInUse ? held.port() : 0);
        field<QPushButton>(&page, "pushButtonStart")->click();
        // Checked without waiting: the failure must already be known when the click returns. Only
        // the log text is given time to appear.
        QVERIFY(!service.isRunning());
        QVERIFY2(outcome(&page).contains(words), qPrintable(outcome(&page)));
        QVERIFY(page.findChild<QLabel*>("labelOutcome")->styleSheet().contains("#c00000"));
        QTRY_VERIFY_WITH_TIMEOUT(log(&page).contains(words), 5000);
        QVERIFY(fieldsEnabled(&page));
        QVERIFY(!field<QPushButton>(&page, "pushButtonStop")->isEnabled());
    }

    // Fields that cannot be used start nothing: the field is marked and the page says why.
    void unusableFieldsStartNothing_data()
    {
        QTest::addColumn<QString>("ownAet");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("callers");
        // The object name of the widget that must be marked, looked up at run time by the test.
        QTest::addColumn<QString>("marked");
        QTest::addColumn<QString>("words");
        QTest::newRow("own title empty") << ""
                                         << "/tmp/x"
                                         << ""
                                         << "lineEditOwnAet"
                                         << "empty AET";
        QTest::newRow("no folder") << "ORVANE"
                                   << ""
                                   << ""
                                   << "lineEditFolder"
                                   << "Choose the folder";
        QTest::newRow("caller too long") << "ORVANE"
                                         << "/tmp/x"
                                         << "PACS\nSEVENTEEN_CHARS_X"
                                         << "plainTextEditAllowedCallers"
                                         << "Line 2";
        // The "@" announces a host but nothing follows it, so this entry is refused rather than
        // taken as a plain title.
        QTest::newRow("caller without host") << "ORVANE"
                                             << "/tmp/x"
                                             << "PACS@"
                                             << "plainTextEditAllowedCallers"
                                             << "host after '@'";
    }

    void unusableFieldsStartNothing()
    {
        QFETCH(QString, ownAet);
        QFETCH(QString, folder);
        QFETCH(QString, callers);
        QFETCH(QString, marked);
        QFETCH(QString, words);
        Config::ReceiveSettings settings;
        ReceiveService service;
        ReceivePage page(&settings, &service);
        page.show();
        fill(&page, folder);
        // Set after fill(), which has just written "ORVANE" into this field and would otherwise
        // hide the empty title of the first row.
        field<QLineEdit>(&page, "lineEditOwnAet")->setText(ownAet);
        field<QPlainTextEdit>(&page, "plainTextEditAllowedCallers")->setPlainText(callers);
        field<QPushButton>(&page, "pushButtonStart")->click();
        QVERIFY(!service.isRunning());
        // Looked up as a plain QWidget because the marked field is a line edit in some rows and a
        // text edit in others.
        QVERIFY(field<QWidget>(&page, qPrintable(marked))->styleSheet().contains("red"));
        // Unusable input is explained in the counts label, whereas a start that was tried and
        // failed is explained in the outcome label.
        QVERIFY2(counts(&page).contains(words), qPrintable(counts(&page)));
    }

    // The fields are saved under "Receive" and come back on the next start; the chooser fills the folder.
    void settingsRoundTrip()
    {
        FakePrompts prompts;
        Config::ReceiveSettings settings;
        ReceiveService service;
        {
            // The inner block destroys this page before the second one is built, so the values
            // seen later cannot come from widgets that are still alive.
            ReceivePage page(&settings, &service);
            // Nothing has been saved yet in the fresh settings, so this and the port are the
            // defaults.
            QCOMPARE(field<QLineEdit>(&page, "lineEditOwnAet")->text(), QString("ORVANE"));
            QCOMPARE(field<QSpinBox>(&page, "spinBoxPort")->value(), 11112);
            // The answer has to be in place before the click, because the chooser is asked while
            // the click is being handled.
            prompts.answer("/srv/received");
            field<QPushButton>(&page, "pushButtonChooseFolder")->click();
            QCOMPARE(prompts.choosers.size(), 1);
            field<QLineEdit>(&page, "lineEditOwnAet")->setText("RECEIVER");
            field<QSpinBox>(&page, "spinBoxPort")->setValue(4104);
            field<QComboBox>(&page, "comboBoxLayout")->setCurrentIndex(1);
            // The spaces around CT1, the empty line and the final line break are there on purpose:
            // the list must come back as "CT1\nPACS@archive".
            field<QPlainTextEdit>(&page, "plainTextEditAllowedCallers")
                ->setPlainText(" CT1 \n\nPACS@archive\n");
            field<QCheckBox>(&page, "checkBoxAnyCalledAet")->setChecked(true);
            field<QSpinBox>(&page, "spinBoxMaxAssociations")->setValue(3);
            page.saveSettings();
        }
        QCOMPARE(tempSettings->get("Receive", "ownAet").toString(), QString("RECEIVER"));
        QCOMPARE(tempSettings->get("Receive", "folder").toString(), QString("/srv/received"));
        // The layout is stored as a word, not as the index 1 chosen in the combo box.
        QCOMPARE(tempSettings->get("Receive", "layout").toString(), QString("Flat"));
        // This page is given the same settings object as the first, so the three checks on
        // tempSettings above are the ones that look at what was saved.
        ReceivePage page(&settings, &service);
        QCOMPARE(field<QLineEdit>(&page, "lineEditOwnAet")->text(), QString("RECEIVER"));
        QCOMPARE(field<QSpinBox>(&page, "spinBoxPort")->value(), 4104);
        QCOMPARE(field<QLineEdit>(&page, "lineEditFolder")->text(), QString("/srv/received"));
        QCOMPARE(field<QComboBox>(&page, "comboBoxLayout")->currentIndex(), 1);
        QCOMPARE(field<QPlainTextEdit>(&page, "plainTextEditAllowedCallers")->toPlainText(),
                 QString("CT1\nPACS@archive"));
        QVERIFY(field<QCheckBox>(&page, "checkBoxAnyCalledAet")->isChecked());
        QCOMPARE(field<QSpinBox>(&page, "spinBoxMaxAssociations")->value(), 3);
    }

    // The table keeps the newest rows on top, at most its maximum, and counts the ones it dropped.
    void tableKeepsTheNewestRows()
    {
        ReceivedModel model;
        model.setMaximumRows(3);
        // Builds count instances numbered upwards from the first number, oldest first, with the
        // number as UID, so a row's UID tells when it was added.
        const auto batch = [](int from, int count) {
            std::vector<ReceivedInstance> instances;
            for (int i = from; i < from + count; ++i) {
                ReceivedInstance instance;
                instance.sopInstanceUid = QString::number(i);
                instance.path = QString("/in/%1.dcm").arg(i);
                instances.push_back(instance);
            }
            return instances;
        };
        model.add(batch(1, 2));
        QCOMPARE(model.rowCount(), 2);
        // The last instance of a batch is the newest and takes row 0, so adding 1 and 2 puts 2 on
        // top.
        QCOMPARE(model.instance(0).sopInstanceUid, QString("2"));
        model.add(batch(3, 2));
        QCOMPARE(model.rowCount(), 3);
        // Adding 3 and 4 to 2 and 1 makes four rows for three places: 4, 3 and 2 stay, and 1 is
        // counted as dropped.
        QCOMPARE(model.instance(0).sopInstanceUid, QString("4"));
        QCOMPARE(model.instance(2).sopInstanceUid, QString("2"));
        QCOMPARE(model.droppedRows(), qint64(1));
        // A batch larger than the table keeps only its newest.
        model.add(batch(5, 5));
        QCOMPARE(model.instance(0).sopInstanceUid, QString("9"));
        QCOMPARE(model.instance(2).sopInstanceUid, QString("7"));
        // Of the batch 5 to 9 only 9, 8 and 7 fit. The three old rows and the batch's own 5 and 6
        // are lost, so the count goes from 1 to 1 + 5 = 6; instances that never got a row count as
        // well.
        QCOMPARE(model.droppedRows(), qint64(6));
        // The time column sorts by arrival, also for instances that arrived within the same millisecond.
        QSortFilterProxyModel sorted;
        sorted.setSourceModel(&model);
        // Sorts by the value the model gives under the user role instead of the displayed text.
        sorted.setSortRole(Qt::UserRole);
        sorted.sort(ReceivedModel::Time, Qt::AscendingOrder);
        // A proxy row must be mapped back before it can index the model: the oldest, 7, is the
        // proxy's first row but the model's last.
        QCOMPARE(model.instance(sorted.mapToSource(sorted.index(0, 0)).row()).sopInstanceUid, QString("7"));
        model.add(batch(10, 1));
        // The proxy keeps itself sorted when its source changes, so the new instance must take the
        // last of the three places without another call of sort().
        QCOMPARE(model.instance(sorted.mapToSource(sorted.index(2, 0)).row()).sopInstanceUid, QString("10"));
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        // clear() also resets the count of dropped rows, not just the rows.
        QCOMPARE(model.droppedRows(), qint64(0));
    }

    // In the window: a double-click on a row shows the Dump page and dumps the file; closing while the
    // receiver runs asks first.
    void doubleClickDumpsTheFileAndQuittingAsks()
    {
        QTemporaryDir sent;
        QTemporaryDir received;
        const QStringList files = twoFiles(sent);
        FakePrompts prompts;
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        auto* list = window.findChild<QListView*>("listViewPages");
        // Pages are chosen by position in the list; the next check fails if the receive page is no
        // longer at index 5.
        list->selectionModel()->select(list->model()->index(5, 0), QItemSelectionModel::ClearAndSelect);
        QCOMPARE(window.selectedTool(), Tool::Receive);
        auto* page = window.findChild<ReceivePage*>();
        fill(page, received.path());
        field<QPushButton>(page, "pushButtonStart")->click();
        QVERIFY2(app.receiveService().isRunning(), qPrintable(log(page)));
        // Only the first file is sent, so row 0 is the only row and there is no doubt which file
        // the double-click means.
        const ToolRun run = storescu(app.receiveService().settings().port, files.mid(0, 1));
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
        QTRY_COMPARE_WITH_TIMEOUT(table(page)->model()->rowCount(), 1, deadlineMs);

        const QString path = page->model()->instance(0).path;
        QTableView* view = table(page);
        // Created before the clicks and asked after them, so that clicks held up until the
        // deadline ran out fail the test.
        const ModalDeadline deadline(deadlineMs);
        // visualRect() is in the coordinates of the viewport, so the clicks below go to the
        // viewport and not to the table itself.
        const QPoint row = view->visualRect(view->model()->index(0, ReceivedModel::PatientName)).center();
        // A double-click is a click and then a second press that the platform marks as double.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, row);
        QVERIFY(!deadline.expired());
        QCOMPARE(window.selectedTool(), Tool::Dump);
        const QList<DumpDialog*> dumps = window.findChildren<DumpDialog*>();
        // Exactly one dump for the click and double-click together: the single click must not open
        // one of its own.
        QCOMPARE(dumps.size(), 1);
        QVERIFY(dumps.first()->findChild<QLabel*>("labelJobDescription")->text().contains(path));
        QVERIFY(prompts.messageBoxes.isEmpty());

        // With No as the answer, the close must be refused and the window stay open.
        prompts.answerYes = false;
        window.close();
        QVERIFY(window.isVisible());
        QCOMPARE(prompts.questions.size(), 1);
        QVERIFY(prompts.questions.first().text.startsWith("Receive is still running."));

        // Quitting stops every job, the receiver too.
        QVERIFY(stopAllJobs(deadlineMs));
        QTRY_VERIFY_WITH_TIMEOUT(!app.receiveService().isRunning(), deadlineMs);
        window.close();
        QVERIFY(!window.isVisible());
        // Still the one question from the first close. The answer is also still No, so a second
        // question would have kept the window open.
        QCOMPARE(prompts.questions.size(), 1);
    }
};

// The widgets need a QApplication, which this macro creates. The .moc file is included below
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(ReceivePageTest)
#include "test_receive_page.moc"
