/*
 * Collects the Alt letters visible in the main window and the dialogs and reports those used
 * twice. A test passes each window to walk(), which calls clashes() once for the window as it
 * stands and once per tab; clashes() groups what shownMnemonics() gathers from the visible
 * widgets. Findings are added up as text and checked at the end, so one run lists the clashes of
 * all windows it visited. The dialogs are built without running a job, and job dialogs get their
 * status line by hand so that its letters count too.
 */
#include "TempSettings.h"
#include "app/Application.h"
#include "tasks/Reporter.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/common/DicomTagDialog.h"
#include "ui/common/JobStatus.h"
#include "ui/common/LogViewer.h"
#include "ui/common/TlsDialog.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DumpDialog.h"
#include "ui/dump/DumpTagsDialog.h"
#include "ui/echo/EchoDialog.h"
#include "ui/find/FindDialog.h"
#include "ui/find/QueryLayoutDialog.h"
#include "ui/find/RetrieveDialog.h"
#include "ui/find/RetrieveJobDialog.h"
#include "ui/receive/ReceivePage.h"
#include "ui/store/StoreDialog.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using namespace Quillon;

// Every window, with each of its pages and tabs shown in turn, underlines each letter at most once:
// Alt+letter then reaches one widget.
class MnemonicsTest : public QObject
{
    Q_OBJECT

private:
    // The letter a text underlines ("&&" is a literal ampersand), or 0.
    static QChar mnemonic(const QString& text)
    {
        // Stopping one short of the end keeps text[i + 1] in range and ignores a trailing
        // ampersand.
        for (int i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '&') {
                if (text[i + 1] == '&') {
                    // Skips the second half of the pair, which would otherwise pass for a mnemonic
                    // mark. "R&&D &Log" jumps from index 1 to 3, finds the single ampersand at 5
                    // and gives L.
                    ++i;
                    continue;
                }
                // Upper case, because Alt+f and Alt+F are the same key: "&find" and "&Find" must
                // clash.
                return text[i + 1].toUpper();
            }
        }
        return QChar();
    }

    // The letters underlined by what the user sees of a window now, with the texts that underline them.
    static std::multimap<QChar, QString> shownMnemonics(QWidget* window)
    {
        std::multimap<QChar, QString> found;
        auto add = [&found](const QString& text) {
            const QChar letter = mnemonic(text);
            if (!letter.isNull()) {
                found.emplace(letter, text);
            }
        };
        if (auto* mainWindow = qobject_cast<QMainWindow*>(window)) {
            // Just the titles in the bar count; the items inside a menu get their letters when
            // that menu is open.
            for (QAction* menu : mainWindow->menuBar()->actions()) {
                add(menu->text());
            }
        }
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            // findChildren() also returns widgets on hidden pages and in child windows such as
            // menus or dialogs. The first condition drops what is hidden, the second what belongs
            // to another window and so does not compete for the letter.
            if (!widget->isVisibleTo(window) || widget->window() != window) {
                continue;
            }
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                add(button->text());
            } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
                add(group->title());
            } else if (auto* label = qobject_cast<QLabel*>(widget)) {
                add(label->text());
            } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
                // The titles of all tabs count, whichever tab is current, because the bar shows
                // them together.
                for (int i = 0; i < tabs->count(); ++i) {
                    add(tabs->tabText(i));
                }
            }
        }
        return found;
    }

    // Matches the whole name as given in dialogs(): "Retrieve" is a job dialog, "Retrieve how" is
    // not. A new job dialog has to be added here, or its status line is left out of the check.
    static bool jobDialog(const QString& name)
    {
        return QStringList{"Echo", "Find", "Store", "Storage Commitment", "Dump tags", "Retrieve"}.contains(
            name);
    }

    static QStringList clashes(QWidget* window, const QString& where)
    {
        const std::multimap<QChar, QString> found = shownMnemonics(window);
        QStringList result;
        // upper_bound() jumps to the next letter, so a clash is reported once however many texts
        // share it. With "&Add" and "&Apply" under A and "&Find" under F, the loop runs twice and
        // gives one line, for A.
        for (auto it = found.begin(); it != found.end(); it = found.upper_bound(it->first)) {
            if (found.count(it->first) > 1) {
                QStringList texts;
                for (auto same = found.equal_range(it->first); same.first != same.second; ++same.first) {
                    texts << same.first->second;
                }
                result << QString("%1: Alt+%2 on %3").arg(where, it->first, texts.join(", "));
            }
        }
        return result;
    }

    // Checks the window as it is and with every tab of its tab widgets shown.
    static QStringList walk(QWidget* window, const QString& where)
    {
        QStringList result = clashes(window, where);
        // Tab widgets are varied one at a time while the others stay on their current tab;
        // combinations are not tried.
        for (QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
            if (!tabs->isVisibleTo(window)) {
                continue;
            }
            const int shown = tabs->currentIndex();
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                result << clashes(window, where + " / " + tabs->tabText(i));
            }
            // Put back so that the next tab widget, and the caller, find the window as it was.
            tabs->setCurrentIndex(shown);
        }
        // Removes identical lines only. A clash outside the tabs still appears once for the window
        // and once per tab, as the tab's title is part of the line.
        result.removeDuplicates();
        return result;
    }

private slots:
    void initTestCase() { Q_INIT_RESOURCE(orvane); }

    void mainWindowPages()
    {
        TempSettings file;
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        auto* list = window.findChild<QListView*>("listViewPages");
        QStringList found;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            list->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
            found << walk(&window, index.data().toString());
        }
        // The Receive page while it runs shows its log file line too.
        QTemporaryDir folder;
        auto* receive = window.findChild<ReceivePage*>();
        // Row 5 is Receive in the page list.
        list->selectionModel()->select(list->model()->index(5, 0), QItemSelectionModel::ClearAndSelect);
        receive->findChild<QLineEdit*>("lineEditFolder")->setText(folder.path());
        // Port 0 conventionally lets the system pick a free port, so the test does not depend on a
        // fixed one.
        receive->findChild<QSpinBox*>("spinBoxPort")->setValue(0);
        receive->findChild<QPushButton*>("pushButtonStart")->click();
        // Without a running service the walk below would just check the idle page again.
        QVERIFY(app.receiveService().isRunning());
        found << walk(&window, "Receive, running");
        app.receiveService().stop();
        // Waits with events being handled, since stopping may take time. It comes before the
        // verdict on the clashes, so a failure there does not leave the service running while the
        // temporary folder is removed.
        QTRY_VERIFY_WITH_TIMEOUT(!app.receiveService().isRunning(), 30000);
        QVERIFY2(found.isEmpty(), qPrintable(found.join("\n")));
    }

    void dialogs()
    {
        Reporter reporter;
        // Declared after the reporter, so the dialogs are destroyed while the reporter they were
        // given still exists. They have no parent; the unique_ptr owns them.
        std::vector<std::pair<QString, std::unique_ptr<QWidget>>> windows;
        windows.emplace_back("Echo", std::make_unique<EchoDialog>(&reporter, nullptr));
        windows.emplace_back("Find", std::make_unique<FindDialog>(&reporter, 2, FindTable(), nullptr));
        windows.emplace_back("Store", std::make_unique<StoreDialog>(&reporter, nullptr));
        windows.emplace_back("Storage Commitment",
                             std::make_unique<StorageCommitmentDialog>(&reporter, nullptr));
        windows.emplace_back("Dump tags", std::make_unique<DumpTagsDialog>(&reporter, nullptr));
        windows.emplace_back("Dump", std::make_unique<DumpDialog>("a.dcm", "(0010,0010) PN [A]", nullptr));
        windows.emplace_back("Diff", std::make_unique<DiffDialog>(nullptr));
        // The caller sets the text of the accept button, so the same dialog is checked with either
        // letter, A and E.
        for (const QString& accept : {QString("&Add"), QString("&Edit")}) {
            auto tagDialog = std::make_unique<DicomTagDialog>(nullptr);
            tagDialog->findChild<QPushButton*>("pushButtonAccept")->setText(accept);
            windows.emplace_back("Dicom tag " + accept, std::move(tagDialog));
        }
        windows.emplace_back("Query layout item", std::make_unique<QueryLayoutDialog>(nullptr));
        windows.emplace_back("Retrieve", std::make_unique<RetrieveJobDialog>(&reporter, nullptr));
        const ReceiveService receiver;
        windows.emplace_back("Retrieve how",
                             std::make_unique<RetrieveDialog>(
                                 "ORVANE", Dicom::RemoteNode{"PEER", "localhost", 104},
                                 Dicom::RetrieveLevel::Study,
                                 std::vector<ResponseKeys>{{"P", "1.2.3", "", "", ""}}, receiver, nullptr));
        windows.emplace_back("TLS", std::make_unique<TlsDialog>(nullptr));
        QStringList found;
        for (auto& [name, window] : windows) {
            // A job dialog gets its status line, with Stop where it has none, when the job starts.
            if (auto* dialog = qobject_cast<QDialog*>(window.get());
                dialog && name.size() > 0 && jobDialog(name)) {
                auto* status =
                    new JobStatus(&reporter, !dialog->findChild<QPushButton*>("pushButtonStop"), dialog);
                // Put in before show(): Qt does not by itself show a child added to a window that
                // is already visible, and walk() skips hidden widgets.
                status->placeAtTopOf(dialog);
            }
            window->show();
            found << walk(window.get(), name);
            window->hide();
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join("\n")));
    }
};

QTEST_MAIN(MnemonicsTest)
#include "test_mnemonics.moc"
