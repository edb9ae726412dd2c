/*
 * Drives the widgets that dump a DICOM file and that diff two files or two folders, and compares
 * what they show and remember with what is expected. A test finds child widgets by object name,
 * then clicks, types or drops on them. Four fixture files are written once before the tests and
 * shared by path, while a test makes its own settings and widgets. FakePrompts stands in for
 * choosers and message boxes, so an answer must be set before the click that asks for it. Where a
 * dialog is modal or a job runs on, a timer, a signal spy or a deadline keeps the test from
 * waiting for ever.
 */
#include "DiffMarks.h"
#include "DumpTestFiles.h"
#include "FakePrompts.h"
#include "MemoryDumpSettings.h"
#include "ModalWait.h"

#include "config/ISettings.h"
#include "dicom/Dump.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DiffFolderDialog.h"
#include "ui/dump/DiffFolderModel.h"
#include "ui/dump/DiffPage.h"
#include "ui/dump/DumpDialog.h"
#include "ui/dump/DumpFilePage.h"
#include "ui/dump/DumpPage.h"
#include "ui/dump/DumpTagsPage.h"

#include <dcmtk/dcmdata/dcdict.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace Quillon;

namespace {

// Compared with the frame's style sheet as plain text, so line breaks and spaces count, not just
// the style they describe.
const QString frameStyleSheet = "#frame {\nborder: 2px dashed rgb(79, 79, 79);\n}";
// The highlight is the normal sheet with one more rule appended. It is built from the constant
// above, which therefore has to stay first: constants of one source file are initialised in the
// order they are defined.
const QString highlightedStyleSheet = frameStyleSheet + "#frame{background-color: #e8e8e8;}";

// The expected text comes from the dump function itself. Tests that use it check that a dialog
// shows that text unchanged, not that the dump is right.
QString dumpOf(const QString& path)
{
    // toStdString() gives UTF-8, which is why the path is built with u8path rather than from the
    // narrow string directly.
    return QString::fromStdString(Dicom::dumpDicomFile(std::filesystem::u8path(path.toStdString())));
}

// Drags the URLs over the widget and drops them there; returns once the drop has been handled.
void dragAndDrop(QWidget* frame, const QList<QUrl>& urls)
{
    // Both events keep a pointer to this object and do not copy it. It may live on the stack
    // because sendEvent() returns after the event has been handled.
    QMimeData data;
    data.setUrls(urls);
    // The enter event has to come before the drop: it is what turns the highlight on, and the
    // failure test looks for that highlight while the drop is being handled.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frame, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frame, &drop);
}

} // namespace

// Holds the shared fixtures. Tests read the fixture files and do not change them, so the order in
// which the tests run does not matter.
class DumpPagesTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot by its name before the other tests, and runs none of them if it
    // fails.
    void initTestCase();

    // A slot ending in _data fills the rows for the test of the same name, which then runs once
    // for each row.
    void dumpPageTabs_data();
    void dumpPageTabs();

    void selectFileDumpsIntoDialog();
    void cancelledChooserDoesNothing();
    void dropDumpsFirstFileOnly();
    void droppedFileFails_data();
    void droppedFileFails();
    void dragLeaveRemovesHighlight();
    void dumpDialogNoticesUndecodableValues_data();
    void dumpDialogNoticesUndecodableValues();

    void dumpDialogDiffsAgainstFile();
    void dumpDialogDiffFailureShowsNoDiff();

    void diffButtonNeedsBothPaths_data();
    void diffButtonNeedsBothPaths();
    void browseFillsPath();
    void diffPageOpensDialog();
    void diffPageReportsFailure();
    void returnStartsDiffWithRememberedIgnoreList();
    void unreadableIgnoreListStopsDiff();
    void droppedFoldersShowTheirDifferences();

private:
    // Owns the folder on disk and removes it when the test object goes. The paths below point into
    // it.
    QTemporaryDir m_dir;
    QString m_first;
    QString m_second;
    QString m_notDicom;
    QString m_undecodable;
};

void DumpPagesTest::initTestCase()
{
    // The paths are set here and not in the constructor so that a file that cannot be written is
    // reported by QVERIFY, before a test depends on it.
    m_first = m_dir.filePath("first.dcm");
    QVERIFY(DumpTestFiles::saveBase(m_first));
    m_second = m_dir.filePath("second.dcm");
    QVERIFY(DumpTestFiles::saveChangedPatientId(m_second));
    m_notDicom = m_dir.filePath("notes.txt");
    QVERIFY(DumpTestFiles::writeNotDicom(m_notDicom));
    m_undecodable = m_dir.filePath("undecodable.dcm");
    QVERIFY(DumpTestFiles::saveUndecodable(m_undecodable));
}

void DumpPagesTest::dumpPageTabs_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("current");
    // The stored tab is kept when it lies in 0 to 2. The two rows just outside that range, -1 and
    // 3, must both fall back to tab 0.
    QTest::newRow("Dump file") << 0 << 0;
    QTest::newRow("Dump tags") << 1 << 1;
    QTest::newRow("Diff") << 2 << 2;
    QTest::newRow("negative") << -1 << 0;
    QTest::newRow("too large") << 3 << 0;
}

void DumpPagesTest::dumpPageTabs()
{
    QFETCH(int, stored);
    QFETCH(int, current);
    MemoryDumpSettings settings;
    // Set before the page is built, since nothing later in the test tells the page to read the
    // settings again.
    settings.modeIndex = stored;

    DumpPage page(&settings);

    auto* tabs = page.findChild<QTabWidget*>("tabWidget");
    QVERIFY(tabs);
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(0), QString("Dump file"));
    QCOMPARE(tabs->tabText(1), QString("Dump tags"));
    QCOMPARE(tabs->tabText(2), QString("Diff"));
    // The titles alone would not show that the right page sits behind each tab, so the types are
    // checked by position too. The stored index is meaningless if this order changes.
    QVERIFY(qobject_cast<DumpFilePage*>(tabs->widget(0)));
    QVERIFY(qobject_cast<DumpTagsPage*>(tabs->widget(1)));
    QVERIFY(qobject_cast<DiffPage*>(tabs->widget(2)));
    QCOMPARE(tabs->currentIndex(), current);
    QCOMPARE(page.tool(), Tool::Dump);

    // Moving to tab 2 shows the write in the rows that stored 0, 1, -1 or 3. In the row that
    // stored 2 the value is the same before and after.
    tabs->setCurrentIndex(2);
    page.saveSettings();
    QCOMPARE(settings.modeIndex, 2);
}

void DumpPagesTest::selectFileDumpsIntoDialog()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    // Differs from the first file chosen, so the two recorded start folders tell the stored path
    // and the newly remembered one apart.
    settings.lastPath = m_second;
    DumpFilePage page(&settings);
    auto* button = page.findChild<QPushButton*>("pushButtonSelectFile");
    QVERIFY(button);

    // The click asks the chooser before it returns, so the answer is set first, one for each
    // click.
    prompts.answer(m_first);
    button->click();
    prompts.answer(m_second);
    button->click();

    QCOMPARE(prompts.choosers.size(), 2);
    QCOMPARE(prompts.choosers.at(0).caption, QString("Choose File"));
    // The first chooser starts at the stored path, m_second. That click then remembers m_first,
    // where the second chooser starts, and the second click leaves m_second as the last path.
    QCOMPARE(prompts.choosers.at(0).dir, m_second);
    QCOMPARE(prompts.choosers.at(1).dir, m_first);
    QCOMPARE(settings.lastPath, m_second);
    QVERIFY(prompts.messageBoxes.isEmpty());
    // Both dumps stay open, each in its own dialog.
    const QList<DumpDialog*> dialogs = page.findChildren<DumpDialog*>();
    QCOMPARE(dialogs.size(), 2);
    QStringList labels;
    for (DumpDialog* dialog : dialogs) {
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());
        labels << dialog->findChild<QLabel*>("labelJobDescription")->text();
    }
    // Sorted so that the check does not depend on the order in which the dialogs are found. Both
    // files lie in one folder, so first.dcm comes before second.dcm.
    labels.sort();
    QCOMPARE(labels, (QStringList{QString("Dumping file '%1'").arg(QDir::toNativeSeparators(m_first)),
                                  QString("Dumping file '%1'").arg(QDir::toNativeSeparators(m_second))}));
    auto* viewer = dialogs.first()->findChild<QPlainTextEdit*>("textViewerDump");
    // For the same reason the first dialog in the list may hold either dump.
    QVERIFY(viewer->toPlainText() == dumpOf(m_first) || viewer->toPlainText() == dumpOf(m_second));
    // With the cursor at 0 the reader starts at the top of the dump, not at the end of the text
    // just put in.
    QCOMPARE(viewer->textCursor().position(), 0);
    QVERIFY(dialogs.first()->findChild<QPushButton*>("pushButtonDiff")->isEnabled());

    dialogs.first()->close();
    // The closed dialog is deleted later, from the event loop, so the count is polled for up to 5
    // seconds instead of being read at once.
    QTRY_COMPARE_WITH_TIMEOUT(page.findChildren<DumpDialog*>().size(), 1, 5000);
}

void DumpPagesTest::cancelledChooserDoesNothing()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    settings.lastPath = m_first;
    DumpFilePage page(&settings);

    // A null string is how the fake chooser reports that the user cancelled.
    prompts.answer(QString());
    page.findChild<QPushButton*>("pushButtonSelectFile")->click();

    QCOMPARE(prompts.choosers.size(), 1);
    QCOMPARE(settings.lastPath, m_first);
    QVERIFY(page.findChildren<DumpDialog*>().isEmpty());
    QVERIFY(prompts.messageBoxes.isEmpty());
}

void DumpPagesTest::dropDumpsFirstFileOnly()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    DumpFilePage page(&settings);
    auto* frame = page.findChild<QFrame*>("frame");
    // A widget takes no drops until it is told to, so the page must have switched this on for the
    // frame.
    QVERIFY(frame && frame->acceptDrops());
    QCOMPARE(frame->styleSheet(), frameStyleSheet);

    // The other two files make a wrong read visible: the second would open another dialog, and
    // notes.txt would raise a message box.
    dragAndDrop(frame, {QUrl::fromLocalFile(m_first), QUrl::fromLocalFile(m_second),
                        QUrl::fromLocalFile(m_notDicom)});

    const QList<DumpDialog*> dialogs = page.findChildren<DumpDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs.first()->findChild<QLabel*>("labelJobDescription")->text(),
             QString("Dumping file '%1'").arg(m_first));
    QCOMPARE(dialogs.first()->findChild<QPlainTextEdit*>("textViewerDump")->toPlainText(), dumpOf(m_first));
    QCOMPARE(settings.lastPath, m_first);
    // The highlight set by the drag must be gone after a drop that worked as well as after one
    // that failed.
    QCOMPARE(frame->styleSheet(), frameStyleSheet);
    QVERIFY(prompts.messageBoxes.isEmpty());
}

void DumpPagesTest::droppedFileFails_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("message"); // empty: no message box

    for (const auto& [name, path, reason] : DumpTestFiles::unloadableFiles(m_dir.path())) {
        // An entry without a path has no file to drop, so it gets no row here.
        if (!path.isEmpty()) {
            QTest::newRow(name) << QList<QUrl>{QUrl::fromLocalFile(path)} << "Dumping failed: " + reason;
        }
    }
    // QUrl::toLocalFile() gives an empty string for a web address, so this row ends in the message
    // for an empty file name.
    QTest::newRow("web address") << QList<QUrl>{QUrl("https://example.com/image.dcm")}
                                 << "Dumping failed: No file was named";
    // A drop without URLs is ignored, which is a different outcome from a URL that names no local
    // file.
    QTest::newRow("no address") << QList<QUrl>{} << QString();
}

// The frame stays highlighted while the message box is open and loses the highlight afterwards.
void DumpPagesTest::droppedFileFails()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, message);
    FakePrompts prompts;
    QString styleSheetDuringMessage;
    MemoryDumpSettings settings;
    DumpFilePage page(&settings);
    auto* frame = page.findChild<QFrame*>("frame");
    // Runs while the message box would be open, the one moment at which the highlight can be seen
    // during a drop. It has to be set before the drop, which is handled in one synchronous call.
    prompts.onCritical = [&] { styleSheetDuringMessage = frame->styleSheet(); };
    // Made before the drop, so that its limit of 10000 covers the whole of it. It is asked
    // afterwards, ahead of the other checks, so that a drop held up by the pipe is reported as
    // such.
    const PipeDeadline deadline(DumpTestFiles::pipePath(m_dir.path()), 10000);

    dragAndDrop(frame, urls);

    QVERIFY2(!deadline.expired(), "the pipe was opened");
    if (message.isEmpty()) {
        QVERIFY(prompts.messageBoxes.isEmpty());
        // Nothing was named, so the remembered path keeps its initial empty value.
        QCOMPARE(settings.lastPath, QString());
    } else {
        QCOMPARE(prompts.messageBoxes.size(), 1);
        QCOMPARE(prompts.messageBoxes.at(0).title, QString("Dumping Failed"));
        QCOMPARE(prompts.messageBoxes.at(0).text, message);
        QCOMPARE(styleSheetDuringMessage, highlightedStyleSheet);
        // The path is remembered even though the dump failed. For the web address that path is
        // empty.
        QCOMPARE(settings.lastPath, urls.first().toLocalFile());
    }
    QCOMPARE(frame->styleSheet(), frameStyleSheet);
    QVERIFY(page.findChildren<DumpDialog*>().isEmpty());
}

void DumpPagesTest::dragLeaveRemovesHighlight()
{
    MemoryDumpSettings settings;
    DumpFilePage page(&settings);
    auto* frame = page.findChild<QFrame*>("frame");
    QMimeData data;
    // The drag carries text and no URL: the frame accepts and highlights it all the same, and what
    // it holds matters at the drop.
    data.setText("anything");

    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frame, &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(frame->styleSheet(), highlightedStyleSheet);

    // Leaving without a drop is the other way a drag can end, and it has to restore the very same
    // style sheet.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(frame, &leave);
    QCOMPARE(frame->styleSheet(), frameStyleSheet);
}

void DumpPagesTest::dumpDialogNoticesUndecodableValues_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("notice"); // empty: none shown
    QTest::newRow("all decoded") << m_first << QString();
    // The two rows differ in the notice alone. The test compares the viewer with the full dump in
    // both, so a value that cannot be decoded must not shorten or replace the text.
    QTest::newRow("a byte UTF-8 does not have") << m_undecodable << DumpTestFiles::undecodableNotice();
}

void DumpPagesTest::dumpDialogNoticesUndecodableValues()
{
    QFETCH(QString, file);
    QFETCH(QString, notice);
    FakePrompts prompts;
    MemoryDumpSettings settings;
    DumpFilePage page(&settings);

    dragAndDrop(page.findChild<QFrame*>("frame"), {QUrl::fromLocalFile(file)});

    const QList<DumpDialog*> dialogs = page.findChildren<DumpDialog*>();
    QCOMPARE(dialogs.size(), 1);
    auto* label = dialogs.first()->findChild<QLabel*>("labelNotice");
    QVERIFY(label);
    // isHidden() tells whether the label itself was hidden. isVisible() would also depend on
    // whether its parents are on screen.
    QCOMPARE(label->isHidden(), notice.isEmpty());
    QCOMPARE(label->text(), notice);
    QCOMPARE(dialogs.first()->findChild<QPlainTextEdit*>("textViewerDump")->toPlainText(), dumpOf(file));
}

void DumpPagesTest::dumpDialogDiffsAgainstFile()
{
    FakePrompts prompts;
    // Has no parent and lives on the stack, so it goes at the end of the test together with any
    // diff dialog it still owns.
    DumpDialog dumpDialog(m_first, dumpOf(m_first), nullptr);
    QStringList shownLabels;
    // Starts at a value that no count can have, so a diff dialog that was not seen cannot pass for
    // one without marks.
    int rightMarks = -1;
    // The diff dialog runs modally: look at it and close it as soon as it is shown.
    QTimer poller;
    // The click below does not return while the modal dialog is open. This timer fires inside the
    // dialog's own event loop, which is how the test gets to look at it.
    connect(&poller, &QTimer::timeout, this, [&] {
        auto* diffDialog = dumpDialog.findChild<DiffDialog*>();
        if (diffDialog && diffDialog->isVisible()) {
            // Stopped before the dialog is read and closed, so that the callback cannot run for it
            // a second time.
            poller.stop();
            shownLabels << diffDialog->findChild<QLabel*>("labelLeftFile")->text()
                        << diffDialog->findChild<QLabel*>("labelRightFile")->text();
            rightMarks = markedLines(*diffDialog->findChild<QPlainTextEdit*>("textViewerRight")->document(),
                                     changedMark)
                             .size();
            // Ends the modal loop, and with it the click that opened the dialog.
            diffDialog->accept();
        }
    });
    poller.start(10);

    prompts.answer(m_second);
    // Bounds the wait in case the poller does not find the dialog and close it. expired() is
    // checked first after the click, since the values gathered mean little if it ran out.
    const ModalDeadline deadline(10000);
    dumpDialog.findChild<QPushButton*>("pushButtonDiff")->click();

    QVERIFY(!deadline.expired());
    QCOMPARE(prompts.choosers.size(), 1);
    QCOMPARE(prompts.choosers.at(0).caption, QString("Choose File to Diff Against"));
    // This dialog was given no settings, so its chooser starts without a folder.
    QCOMPARE(prompts.choosers.at(0).dir, QString());
    // The left label repeats the path given to the constructor as it stands, while the chosen path
    // is shown with native separators.
    QCOMPARE(shownLabels, (QStringList{m_first, QDir::toNativeSeparators(m_second)}));
    // The two fixtures differ in the Patient ID, which makes one changed line on the right.
    QCOMPARE(rightMarks, 1);
    // The diff dialog is gone as soon as the click returns, so no polling is needed here, unlike
    // for the dialogs that are not modal.
    QVERIFY(dumpDialog.findChildren<DiffDialog*>().isEmpty());

    // Cancelling the chooser does nothing.
    prompts.answer(QString());
    dumpDialog.findChild<QPushButton*>("pushButtonDiff")->click();
    QCOMPARE(prompts.choosers.size(), 2);
    QVERIFY(dumpDialog.findChildren<DiffDialog*>().isEmpty());
    QVERIFY(prompts.messageBoxes.isEmpty());
}

void DumpPagesTest::dumpDialogDiffFailureShowsNoDiff()
{
    FakePrompts prompts;
    DumpDialog dumpDialog(m_first, dumpOf(m_first), nullptr);

    // A file that exists but is not DICOM gets past the chooser and fails in the diff, which must
    // leave a message and no dialog behind.
    prompts.answer(m_notDicom);
    dumpDialog.findChild<QPushButton*>("pushButtonDiff")->click();

    QCOMPARE(prompts.messageBoxes.size(), 1);
    QCOMPARE(prompts.messageBoxes.at(0).title, QString("Failed to Diff Files"));
    QCOMPARE(prompts.messageBoxes.at(0).text,
             "Failed to diff files: " + DumpTestFiles::notDicomReason(m_notDicom));
    QVERIFY(dumpDialog.findChildren<DiffDialog*>().isEmpty());
}

void DumpPagesTest::diffButtonNeedsBothPaths_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("both empty") << ""
                                << "" << false;
    QTest::newRow("left only") << "a.dcm"
                               << "" << false;
    QTest::newRow("right only") << ""
                                << "b.dcm" << false;
    // The second name is no real file: the button asks for text in both fields and leaves it to
    // the diff to find that a file cannot be read.
    QTest::newRow("both") << "a.dcm"
                          << "no such file" << true;
}

void DumpPagesTest::diffButtonNeedsBothPaths()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(bool, enabled);
    MemoryDumpSettings settings;
    DiffPage page(&settings);
    auto* button = page.findChild<QPushButton*>("pushButtonDiff");
    // Checked before the fields are touched, so that the enabled row proves a change and not the
    // initial state.
    QVERIFY(!button->isEnabled());

    page.findChild<QLineEdit*>("lineEditLeftDicomFile")->setText(left);
    page.findChild<QLineEdit*>("lineEditRightDicomFile")->setText(right);

    QCOMPARE(button->isEnabled(), enabled);
}

void DumpPagesTest::browseFillsPath()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    DiffPage page(&settings);
    auto* left = page.findChild<QLineEdit*>("lineEditLeftDicomFile");
    auto* right = page.findChild<QLineEdit*>("lineEditRightDicomFile");
    // A path that need not exist, used to see that the chooser starts from what the field holds.
    left->setText("start/left.dcm");

    prompts.answer(m_first);
    page.findChild<QToolButton*>("toolButtonBrowseLeftDicomFile")->click();
    // Cancelling the second time must leave the field as the first choice filled it, or the check
    // on the left path below fails.
    prompts.answer(QString());
    page.findChild<QToolButton*>("toolButtonBrowseLeftDicomFile")->click();
    prompts.answer(m_second);
    page.findChild<QToolButton*>("toolButtonBrowseRightDicomFile")->click();

    QCOMPARE(prompts.choosers.size(), 3);
    QCOMPARE(prompts.choosers.at(0).caption, QString("Select Left DICOM File"));
    QCOMPARE(prompts.choosers.at(0).dir, QString("start/left.dcm"));
    // The second chooser starts at m_first, because the first answer had replaced start/left.dcm
    // in the field.
    QCOMPARE(prompts.choosers.at(1).dir, QDir::toNativeSeparators(m_first));
    QCOMPARE(prompts.choosers.at(2).caption, QString("Select Right DICOM File"));
    QCOMPARE(left->text(), QDir::toNativeSeparators(m_first));
    QCOMPARE(right->text(), QDir::toNativeSeparators(m_second));
    QVERIFY(page.findChild<QPushButton*>("pushButtonDiff")->isEnabled());
}

void DumpPagesTest::diffPageOpensDialog()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    DiffPage page(&settings);
    page.findChild<QLineEdit*>("lineEditLeftDicomFile")->setText(m_first);
    page.findChild<QLineEdit*>("lineEditRightDicomFile")->setText(m_second);

    page.findChild<QPushButton*>("pushButtonDiff")->click();
    // The second click works because the first dialog does not block the page, and it opens a new
    // dialog rather than using the open one again.
    page.findChild<QPushButton*>("pushButtonDiff")->click();

    QVERIFY(prompts.messageBoxes.isEmpty());
    const QList<DiffDialog*> dialogs = page.findChildren<DiffDialog*>();
    QCOMPARE(dialogs.size(), 2);
    for (DiffDialog* dialog : dialogs) {
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::NonModal);
        // One changed line on the left in each dialog, the counterpart of the mark that the modal
        // diff is checked for on the right.
        QCOMPARE(markedLines(*dialog->findChild<QPlainTextEdit*>("textViewerLeft")->document(), changedMark)
                     .size(),
                 1);
    }
    dialogs.first()->close();
    QTRY_COMPARE_WITH_TIMEOUT(page.findChildren<DiffDialog*>().size(), 1, 5000);
}

void DumpPagesTest::diffPageReportsFailure()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    DiffPage page(&settings);
    // A path that was typed has passed no chooser, so it can name a file that does not exist.
    page.findChild<QLineEdit*>("lineEditLeftDicomFile")->setText(m_dir.filePath("missing.dcm"));
    page.findChild<QLineEdit*>("lineEditRightDicomFile")->setText(m_second);

    page.findChild<QPushButton*>("pushButtonDiff")->click();

    QCOMPARE(prompts.messageBoxes.size(), 1);
    QCOMPARE(prompts.messageBoxes.at(0).text,
             "Failed to diff files: " + DumpTestFiles::missingReason(m_dir.filePath("missing.dcm")));
    QVERIFY(page.findChildren<DiffDialog*>().isEmpty());
}

// The page shows the remembered ignore list; Return in a path field diffs with the list as edited, which the
// settings then remember in its own form.
void DumpPagesTest::returnStartsDiffWithRememberedIgnoreList()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    // Set before the page is built, which is when the field is filled from the settings.
    settings.ignore = QStringList{"0010,0020"};
    DiffPage page(&settings);
    auto* ignore = page.findChild<QLineEdit*>("lineEditIgnore");
    QVERIFY(ignore);
    QCOMPARE(ignore->text(), QString("0010,0020"));
    auto* left = page.findChild<QLineEdit*>("lineEditLeftDicomFile");
    auto* right = page.findChild<QLineEdit*>("lineEditRightDicomFile");
    left->setText(m_first);

    // Return with one path only does nothing.
    QTest::keyClick(left, Qt::Key_Return);
    QVERIFY(page.findChildren<DiffDialog*>().isEmpty());

    right->setText(m_second);
    QTest::keyClick(right, Qt::Key_Return);
    QList<DiffDialog*> dialogs = page.findChildren<DiffDialog*>();
    QCOMPARE(dialogs.size(), 1);
    // The files differ in the ignored tag alone, so they count as identical with one difference
    // ignored, and no line is marked.
    QCOMPARE(dialogs.first()->findChild<QLabel*>("labelSummary")->text(), QString("identical, 1 ignored"));
    QVERIFY(
        markedLines(*dialogs.first()->findChild<QPlainTextEdit*>("textViewerLeft")->document(), changedMark)
            .isEmpty());
    // Deleted at once, so that the next search finds the new dialog alone. close() would leave the
    // old one there until the event loop runs.
    delete dialogs.first();

    // Three rules with untidy spaces, parentheses, a semicolon and capitals. They are remembered
    // as 0010,0020 then private then 0002,xxxx, one entry each and in the same order.
    ignore->setText("  (0010,0020);PRIVATE 0002,XXXX ");
    // Key_Enter is the key on the number pad, which has to work like Key_Return.
    QTest::keyClick(left, Qt::Key_Enter);
    dialogs = page.findChildren<DiffDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs.first()->findChild<QLabel*>("labelSummary")->text(), QString("identical, 1 ignored"));
    QCOMPARE(settings.ignore, (QStringList{"0010,0020", "private", "0002,xxxx"}));
    delete dialogs.first();

    // An empty list ignores nothing.
    ignore->clear();
    // Return in the ignore field starts the diff as well, not just in the two path fields.
    QTest::keyClick(ignore, Qt::Key_Return);
    dialogs = page.findChildren<DiffDialog*>();
    QCOMPARE(dialogs.size(), 1);
    // With nothing ignored the Patient ID counts again. The summary names the files without their
    // folders.
    QCOMPARE(dialogs.first()->findChild<QLabel*>("labelSummary")->text(),
             QString("1 changed, 0 only in first.dcm, 0 only in second.dcm"));
    QCOMPARE(settings.ignore, QStringList());
    QVERIFY(prompts.messageBoxes.isEmpty());
}

// A rule that cannot be read is named; nothing is compared and the remembered list stays.
void DumpPagesTest::unreadableIgnoreListStopsDiff()
{
    FakePrompts prompts;
    MemoryDumpSettings settings;
    settings.ignore = QStringList{"private"};
    DiffPage page(&settings);
    page.findChild<QLineEdit*>("lineEditLeftDicomFile")->setText(m_first);
    page.findChild<QLineEdit*>("lineEditRightDicomFile")->setText(m_second);
    // The first rule reads well and the second lacks its element part. One bad rule stops the
    // whole diff, and the good one is not remembered either.
    page.findChild<QLineEdit*>("lineEditIgnore")->setText("0010,0020 0010");

    page.findChild<QPushButton*>("pushButtonDiff")->click();

    QCOMPARE(prompts.messageBoxes.size(), 1);
    QCOMPARE(prompts.messageBoxes.at(0).title, QString("Invalid Ignore List"));
    QCOMPARE(prompts.messageBoxes.at(0).text,
             QString("'0010' is no tag (gggg,eeee), group (gggg,xxxx) or \"private\""));
    QVERIFY(page.findChildren<DiffDialog*>().isEmpty());
    QCOMPARE(settings.ignore, QStringList{"private"});
}

// Two trees in different layouts, dropped on the page: one instance missing on the right, one extra, one
// changed, one held twice on the left. The table lists each once, grouped by kind; double-clicking the
// changed pair opens its two-file diff.
void DumpPagesTest::droppedFoldersShowTheirDifferences()
{
    const QString left = m_dir.filePath("trees/left");
    const QString right = m_dir.filePath("trees/right");
    // The two trees share no folder names, so a comparison by relative path would find no pairs.
    for (const QString& folder : {left + "/sub", right + "/x/1"}) {
        QVERIFY(QDir().mkpath(folder));
    }
    // Files are matched by SOP Instance UID, so each file gets its own here. Patient ID is the
    // value varied to make a pair differ.
    const auto write = [](const char* uid, const QString& path, const char* patientId = "ID1") {
        DcmDataset dataset = DumpTestFiles::baseDataset();
        dataset.putAndInsertString(DCM_SOPInstanceUID, uid);
        dataset.putAndInsertString(DCM_PatientID, patientId);
        return DumpTestFiles::save(dataset, path);
    };
    // Instance 100 is on both sides and equal, 101 on the left alone, 102 on both with another
    // Patient ID, and 103 on the right alone. The second 100 on the left is the duplicate.
    QVERIFY(write("1.2.3.100", left + "/a.dcm"));
    QVERIFY(write("1.2.3.101", left + "/b.dcm"));
    QVERIFY(write("1.2.3.102", left + "/c.dcm"));
    QVERIFY(write("1.2.3.100", left + "/sub/dup.dcm"));
    QVERIFY(write("1.2.3.100", right + "/x/1/one"));
    QVERIFY(write("1.2.3.102", right + "/x/three.dcm", "ID2"));
    QVERIFY(write("1.2.3.103", right + "/extra.dcm"));

    FakePrompts prompts;
    MemoryDumpSettings settings;
    DiffPage page(&settings);
    // Dropped on the page itself and not on a field. Two folders switch it to folder mode, the
    // first filling the left path and the second the right.
    dragAndDrop(&page, {QUrl::fromLocalFile(left), QUrl::fromLocalFile(right)});
    QVERIFY(page.findChild<QRadioButton*>("radioButtonFolders")->isChecked());
    QCOMPARE(page.findChild<QLineEdit*>("lineEditRightDicomFile")->text(), right);

    page.findChild<QPushButton*>("pushButtonDiff")->click();
    auto* dialog = page.findChild<DiffFolderDialog*>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QSignalSpy filled(dialog, &DiffFolderDialog::finishedFilling);
    // wait() needs a signal sent after it starts. This holds because the event loop does not run
    // between the click and this line.
    QVERIFY(filled.wait(20000));

    QCOMPARE(dialog->findChild<QLabel*>("labelSummary")->text(),
             QString("1 pairs identical, 1 different, 1 only in left, 1 only in right, 1 duplicate"));
    auto* table = dialog->findChild<QTableView*>("tableViewDifferences");
    QAbstractItemModel* model = table->model();
    QStringList rows;
    for (int row = 0; row < model->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < model->columnCount(); ++column) {
            cells << model->index(row, column).data().toString();
        }
        rows << cells.join('|');
    }
    // The columns are kind, UID, number of changes, left path, right path and remark. The
    // identical pair, 100, has no row and shows in the summary alone.
    const QStringList expected{
        "only in left|1.2.3.101||" + left + "/b.dcm||",
        "only in right|1.2.3.103|||" + right + "/extra.dcm|",
        "changed|1.2.3.102|1|" + left + "/c.dcm|" + right + "/x/three.dcm|",
        "duplicate in left|1.2.3.100||" + left + "/sub/dup.dcm||the same instance as '" + left + "/a.dcm'",
    };
    QCOMPARE(rows, expected);

    // A row on one side only opens nothing; the changed pair opens its diff.
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // A click goes first, as with a real mouse: an item view takes a double click for a cell if
    // that cell was the last one pressed. The position is in viewport coordinates, so the events
    // go to the viewport.
    const auto doubleClick = [table](int row) {
        const QRect cell = table->visualRect(table->model()->index(row, 1));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    };
    // Shows that the double click reached the table, so that finding no dialog for row 0 is due to
    // the row and not to a click that missed.
    QSignalSpy doubleClicks(table, &QTableView::doubleClicked);
    doubleClick(0);
    QCOMPARE(doubleClicks.size(), 1);
    QVERIFY(dialog->findChildren<DiffDialog*>().isEmpty());
    // Row 2 is the changed pair in the expected list above.
    doubleClick(2);
    const QList<DiffDialog*> pairs = dialog->findChildren<DiffDialog*>();
    QCOMPARE(pairs.size(), 1);
    QVERIFY(pairs.first()->isVisible());
    QCOMPARE(pairs.first()->findChild<QLabel*>("labelLeftFile")->text(), left + "/c.dcm");
    QCOMPARE(pairs.first()->findChild<QLabel*>("labelRightFile")->text(), right + "/x/three.dcm");
    QCOMPARE(pairs.first()->findChild<QLabel*>("labelSummary")->text(),
             QString("1 changed, 0 only in c.dcm, 0 only in three.dcm"));
    QVERIFY(prompts.messageBoxes.isEmpty());

    // Stop: the job ends without an outcome, and the window says so. The toolkit's dictionary, which reading
    // a file may need, is held until the stop has been asked for.
    DiffFolderDialog stopped(left, right, {}, nullptr);
    QSignalSpy ended(&stopped, &DiffFolderDialog::finishedFilling);
    // Small trees could be compared before the button is clicked. With the write lock held, a job
    // that needs the dictionary has to wait, and isRunning() can be relied on below.
    dcmDataDict.wrlock();
    stopped.start();
    QVERIFY(stopped.isRunning());
    stopped.findChild<QPushButton*>("pushButtonStop")->click();
    // Released before the wait, since a job blocked on the dictionary could not end otherwise.
    dcmDataDict.wrunlock();
    QVERIFY(ended.wait(10000));
    QVERIFY(!stopped.isRunning());
    QCOMPARE(stopped.findChild<QLabel*>("labelProgress")->text(), QString("Stopped"));
    QCOMPARE(stopped.findChild<QLabel*>("labelSummary")->text(),
             QString("Stopped before the end: nothing to show."));
    QCOMPARE(stopped.model().rowCount(), 0);
}

// Supplies a main() with a QApplication, which widgets need. The moc file is included after it
// because the class with Q_OBJECT is declared in a source file.
QTEST_MAIN(DumpPagesTest)
#include "tst_DumpPages.moc"
