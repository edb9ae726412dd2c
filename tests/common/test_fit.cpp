/*
 * Shows real windows and dialogs, then measures them: a widget's width against its size hint, and
 * a window's frame against the primary screen's available geometry. Sizes settle only once a
 * window is shown, so the tests show first, then wait for exposure or poll before measuring. Where
 * an Application is built, a TempSettings is created before it and so outlives it.
 */
#include "TempSettings.h"
#include "app/Application.h"
#include "ui/common/DicomTagDialog.h"
#include "ui/common/TlsDialog.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DumpDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QScreen>
#include <QSpinBox>
#include <QtTest>

using namespace Quillon;

// Widgets show their whole text, and windows open within the screen's available area.
class FitTest : public QObject
{
    Q_OBJECT

private:
    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // What a widget needs to show all of its contents is what it gets.
    static void verifyWhole(QWidget* widget)
    {
        // Only the width is compared. A failure returns from this helper alone, so a calling loop
        // records it and goes on to the next widget.
        QVERIFY2(widget->width() >= widget->sizeHint().width(),
                 qPrintable(QString("%1 is %2 wide of the %3 it needs")
                                .arg(widget->objectName())
                                .arg(widget->width())
                                .arg(widget->sizeHint().width())));
    }

private slots:
    // Qt Test calls this once before the other slots, so the resources are registered before a
    // window is built.
    void initTestCase() { Q_INIT_RESOURCE(orvane); }

    void storeSyntaxComboShowsTheLongestName()
    {
        TempSettings file;
        Application app;
        MainWindow& window = app.mainWindow();
        window.show();
        auto* list = window.findChild<QListView*>("listViewPages");
        // ClearAndSelect leaves row 3, the fourth, as the sole selection; the combo must be
        // visible after it.
        list->selectionModel()->select(list->model()->index(3, 0), QItemSelectionModel::ClearAndSelect);
        auto* combo = window.findChild<QComboBox*>("comboBoxTransferSyntax");
        QVERIFY(combo->isVisible());
        int longest = 0;
        for (int i = 0; i < combo->count(); ++i) {
            longest = qMax(longest, combo->fontMetrics().horizontalAdvance(combo->itemText(i)));
        }
        // Strictly greater, because the frame and arrow need room beside the text.
        QVERIFY(combo->sizeHint().width() > longest);
        // Styles differ in the margins they draw beside the text: the combo takes the width of its row, well
        // beyond what the style asks for.
        QTRY_VERIFY_WITH_TIMEOUT(
            combo->width() >= combo->sizeHint().width() + 4 * combo->fontMetrics().averageCharWidth(), 5000);
    }

    void tagDialogShowsLabelsAndValues()
    {
        DicomTagDialog dialog;
        dialog.setWindowTitle("Add Dicom Tag");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            // Hidden labels may never have been laid out, so their width proves nothing.
            if (label->isVisible() && !label->text().isEmpty()) {
                verifyWhole(label);
            }
        }
        for (QSpinBox* box : dialog.findChildren<QSpinBox*>()) {
            verifyWhole(box);
        }
    }

    void windowsOpenWithinTheScreen()
    {
        TempSettings file;
        Application app;
        // Declared after the application so that the dialogs are destroyed first; the other way
        // round, the main window would delete its children and these pointers would delete them
        // again.
        std::vector<std::unique_ptr<QWidget>> dialogs;
        dialogs.push_back(std::make_unique<DiffDialog>(&app.mainWindow()));
        dialogs.push_back(std::make_unique<DumpDialog>("a.dcm", "", &app.mainWindow()));
        dialogs.push_back(std::make_unique<TlsDialog>(&app.mainWindow()));
        std::vector<QWidget*> windows{&app.mainWindow()};
        for (auto& dialog : dialogs) {
            windows.push_back(dialog.get());
        }
        for (QWidget* window : windows) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            // The frame includes title bar and borders. With 1040 pixels available from y 0, a
            // frame at y 50 and 1000 high ends at 1050 and fails.
            QVERIFY2(available().contains(window->frameGeometry()),
                     qPrintable(QString("%1 at %2,%3 %4x%5")
                                    .arg(window->objectName())
                                    .arg(window->frameGeometry().x())
                                    .arg(window->frameGeometry().y())
                                    .arg(window->frameGeometry().width())
                                    .arg(window->frameGeometry().height())));
        }
    }
};

QTEST_MAIN(FitTest)
#include "test_fit.moc"
