#include "DiffMarks.h"
#include "DiffTestFiles.h"
#include "DumpTestFiles.h"
#include "FakePrompts.h"
#include "ModalWait.h"

#include "dicom/Dump.h"
#include "tasks/JobRunner.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DiffTask.h"

#include <dcmtk/dcmdata/dcdict.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace Quillon;

class DiffTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // The job on two files.
    void filesOnTheWorker_data();
    void filesOnTheWorker();
    void missingLeftFileFails();

    // The dialog.
    void dialogShowsTheDiff();
    void dialogSummary_data();
    void dialogSummary();
    void nextAndPreviousMoveBothViews();
    void dialogReportsFailure_data();
    void dialogReportsFailure();
    void dialogNoticesUndecodableValues();
    void scrollBarsAreCoupledVertically();
    void busyDialogClosedEarly();

private:
    QTemporaryDir m_dir;
    QString m_base;
    QString m_changedValue;
    QString m_twoMoreElements;
    QString m_insertedNearTop;
    QString m_removed;
    QString m_undecodable;
    QString m_longLeft;
    QString m_longRight;
};

void DiffTest::initTestCase()
{
    m_base = m_dir.filePath("base.dcm");
    QVERIFY(DumpTestFiles::saveBase(m_base));

    m_changedValue = m_dir.filePath("changed.dcm");
    QVERIFY(DumpTestFiles::saveChangedPatientId(m_changedValue));

    DcmDataset longer = DumpTestFiles::baseDataset();
    longer.putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4.6");
    longer.putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4.7");
    m_twoMoreElements = m_dir.filePath("longer.dcm");
    QVERIFY(DumpTestFiles::save(longer, m_twoMoreElements));

    DcmDataset inserted = DumpTestFiles::baseDataset();
    inserted.putAndInsertString(DCM_ImageType, "ORIGINAL");
    m_insertedNearTop = m_dir.filePath("inserted.dcm");
    QVERIFY(DumpTestFiles::save(inserted, m_insertedNearTop));

    DcmDataset removed = DumpTestFiles::baseDataset();
    delete removed.remove(DCM_PatientName);
    m_removed = m_dir.filePath("removed.dcm");
    QVERIFY(DumpTestFiles::save(removed, m_removed));

    m_undecodable = m_dir.filePath("undecodable.dcm");
    QVERIFY(DumpTestFiles::saveUndecodable(m_undecodable));

    // Three differences far apart, a long sequence alike on both sides between the first two: an element
    // inserted near the top on the right, a changed value below the sequence, an element on the left only
    // below that.
    DcmDataset longLeft = DumpTestFiles::baseDataset();
    DiffTestFiles::addSeriesItems(60)(longLeft);
    DcmDataset longRight = longLeft;
    longLeft.putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4.6");
    longRight.putAndInsertString(DCM_ImageType, "ORIGINAL");
    DiffTestFiles::changePatientId(longRight);
    QVERIFY(QDir().mkpath(m_dir.filePath("long")));
    m_longLeft = m_dir.filePath("long/left.dcm");
    m_longRight = m_dir.filePath("long/right.dcm");
    QVERIFY(DumpTestFiles::save(longLeft, m_longLeft));
    QVERIFY(DumpTestFiles::save(longRight, m_longRight));
}

void DiffTest::filesOnTheWorker_data()
{
    QTest::addColumn<QString>("right");
    QTest::addColumn<QStringList>("leftMarked");    // parts of the left lines marked red, in order
    QTest::addColumn<QStringList>("rightMarked");   // parts of the right lines marked green, in order
    QTest::addColumn<QStringList>("changedMarked"); // parts of the lines marked amber on both sides

    QTest::newRow("file against itself") << m_base << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("one changed value") << m_changedValue << QStringList{} << QStringList{}
                                       << QStringList{"(0010,0020) LO [ID1]", "(0010,0020) LO [ID2]"};
    QTest::newRow("two more elements")
        << m_twoMoreElements << QStringList{}
        << QStringList{"(0020,000d) UI [1.2.3.4.6]", "(0020,000e) UI [1.2.3.4.7]"} << QStringList{};
    // Every later line stays aligned and unmarked.
    QTest::newRow("one element inserted near the top")
        << m_insertedNearTop << QStringList{} << QStringList{"(0008,0008) CS [ORIGINAL]"} << QStringList{};
    QTest::newRow("one element removed")
        << m_removed << QStringList{"(0010,0010) PN [Doe^John]"} << QStringList{} << QStringList{};
}

// The files are compared on the worker; the documents are written on the GUI thread, with the aligned dumps:
// a line on one side only faces an empty line on the other.
void DiffTest::filesOnTheWorker()
{
    QFETCH(QString, right);
    QFETCH(QStringList, leftMarked);
    QFETCH(QStringList, rightMarked);
    QFETCH(QStringList, changedMarked);
    QTextDocument leftDocument;
    QTextDocument rightDocument;
    QList<QThread*> writers;
    for (QTextDocument* document : {&leftDocument, &rightDocument}) {
        connect(
            document, &QTextDocument::contentsChange, this, [&] { writers << QThread::currentThread(); },
            Qt::DirectConnection);
    }
    DiffTask task(m_base, &leftDocument, right, &rightDocument);
    QSignalSpy succeeded(&task, &DiffTask::diffSucceeded);

    QFuture<void> future = startJob(task);
    QVERIFY(succeeded.wait(10000));
    future.waitForFinished();

    QVERIFY(!writers.isEmpty());
    for (QThread* writer : writers) {
        QCOMPARE(writer, thread());
    }
    const AlignedDumps& dumps = task.result().dumps;
    QCOMPARE(leftDocument.toPlainText(), dumps.leftText());
    QCOMPARE(rightDocument.toPlainText(), dumps.rightText());
    QCOMPARE(leftDocument.blockCount(), rightDocument.blockCount());
    if (right == m_base) {
        QCOMPARE(leftDocument.toPlainText(),
                 QString::fromStdString(Dicom::dumpDicomFile(m_base.toStdString())));
    }
    const auto startsWith = [](const QStringList& texts, const QStringList& parts) {
        if (texts.size() != parts.size()) {
            return false;
        }
        for (int i = 0; i < parts.size(); ++i) {
            if (!texts.at(i).startsWith(parts.at(i))) {
                return false;
            }
        }
        return true;
    };
    QVERIFY2(startsWith(markedTexts(leftDocument, leftMark), leftMarked),
             qPrintable(markedTexts(leftDocument, leftMark).join('|')));
    QVERIFY2(startsWith(markedTexts(rightDocument, rightMark), rightMarked),
             qPrintable(markedTexts(rightDocument, rightMark).join('|')));
    QVERIFY(markedLines(rightDocument, leftMark).isEmpty());
    QVERIFY(markedLines(leftDocument, rightMark).isEmpty());
    QStringList changed = markedTexts(leftDocument, changedMark) + markedTexts(rightDocument, changedMark);
    QVERIFY2(startsWith(changed, changedMarked), qPrintable(changed.join('|')));
    QCOMPARE(markedLines(leftDocument, changedMark), markedLines(rightDocument, changedMark));
    // Facing a line on one side only: an empty line.
    for (const int line : markedLines(rightDocument, rightMark)) {
        QCOMPARE(leftDocument.findBlockByNumber(line).text(), QString());
    }
    for (const int line : markedLines(leftDocument, leftMark)) {
        QCOMPARE(rightDocument.findBlockByNumber(line).text(), QString());
    }
}

// The left file fails first; the right one, which would fail with another reason, is never read.
void DiffTest::missingLeftFileFails()
{
    const QString notDicom = m_dir.filePath("notes.txt");
    QVERIFY(DumpTestFiles::writeNotDicom(notDicom));
    QTextDocument leftDocument;
    QTextDocument rightDocument;
    DiffTask task(m_dir.filePath("missing.dcm"), &leftDocument, notDicom, &rightDocument);
    QSignalSpy succeeded(&task, &DiffTask::diffSucceeded);
    QSignalSpy failed(&task, &DiffTask::diffFailed);

    QFuture<void> future = startJob(task);
    QVERIFY(failed.wait(10000));
    future.waitForFinished();
    QTest::qWait(0);

    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), DumpTestFiles::missingReason(m_dir.filePath("missing.dcm")));
    QCOMPARE(succeeded.size(), 0);
    QVERIFY(leftDocument.isEmpty() && rightDocument.isEmpty());
}

void DiffTest::dialogShowsTheDiff()
{
    FakePrompts prompts;
    DiffDialog dialog(nullptr);
    auto* left = dialog.findChild<QPlainTextEdit*>("textViewerLeft");
    auto* right = dialog.findChild<QPlainTextEdit*>("textViewerRight");
    QVERIFY(left && right);
    QCOMPARE(dialog.findChild<QLabel*>("labelLeftFile")->text(), QString());

    QVERIFY(dialog.diffFiles(m_base, m_changedValue));

    QVERIFY(prompts.messageBoxes.isEmpty());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.findChild<QLabel*>("labelLeftFile")->text(), m_base);
    QCOMPARE(dialog.findChild<QLabel*>("labelRightFile")->text(), m_changedValue);
    QCOMPARE(markedTexts(*left->document(), changedMark).size(), 1);
    QCOMPARE(markedTexts(*right->document(), changedMark).size(), 1);
    QCOMPARE(left->textCursor().position(), 0);
    QCOMPARE(right->textCursor().position(), 0);
}

void DiffTest::dialogSummary_data()
{
    QTest::addColumn<QString>("right");
    QTest::addColumn<QStringList>("ignore");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<int>("marked"); // lines marked on both sides together
    QTest::newRow("identical") << m_base << QStringList{} << "identical" << 0;
    QTest::newRow("one inserted") << m_insertedNearTop << QStringList{}
                                  << "0 changed, 0 only in base.dcm, 1 only in inserted.dcm" << 1;
    QTest::newRow("one changed") << m_changedValue << QStringList{}
                                 << "1 changed, 0 only in base.dcm, 0 only in changed.dcm" << 2;
    // Ignored: counted apart, and unmarked.
    QTest::newRow("changed tag ignored")
        << m_changedValue << QStringList{"0010,0020"} << "identical, 1 ignored" << 0;
    QTest::newRow("group ignored") << m_twoMoreElements << QStringList{"0020,xxxx"} << "identical, 2 ignored"
                                   << 0;
    // Two files of one name are named by their paths.
    const QString otherBase = m_dir.filePath("other/base.dcm");
    QVERIFY(QDir().mkpath(m_dir.filePath("other")));
    QVERIFY(DumpTestFiles::saveChangedPatientId(otherBase));
    QTest::newRow("same names") << otherBase << QStringList{}
                                << QString("1 changed, 0 only in %1, 0 only in %2").arg(m_base, otherBase)
                                << 2;
}

void DiffTest::dialogSummary()
{
    QFETCH(QString, right);
    QFETCH(QStringList, ignore);
    QFETCH(QString, summary);
    QFETCH(int, marked);
    FakePrompts prompts;
    DiffDialog dialog(nullptr);

    QVERIFY(dialog.diffFiles(m_base, right, *DiffIgnoreList::parse(ignore)));

    QCOMPARE(dialog.findChild<QLabel*>("labelSummary")->text(), summary);
    auto* left = dialog.findChild<QPlainTextEdit*>("textViewerLeft");
    auto* rightView = dialog.findChild<QPlainTextEdit*>("textViewerRight");
    int count = 0;
    for (const QColor& color : {leftMark, rightMark, changedMark}) {
        count +=
            markedLines(*left->document(), color).size() + markedLines(*rightView->document(), color).size();
    }
    QCOMPARE(count, marked);
}

// F8 and Shift+F8 put the cursors of both views on the same difference and scroll them alike; the buttons
// are enabled while there is a difference to go to.
void DiffTest::nextAndPreviousMoveBothViews()
{
    FakePrompts prompts;
    DiffDialog dialog(nullptr);
    dialog.resize(800, 300);
    auto* left = dialog.findChild<QPlainTextEdit*>("textViewerLeft");
    auto* right = dialog.findChild<QPlainTextEdit*>("textViewerRight");
    auto* next = dialog.findChild<QPushButton*>("pushButtonNextDifference");
    auto* previous = dialog.findChild<QPushButton*>("pushButtonPreviousDifference");
    QVERIFY(left && right && next && previous);
    QVERIFY(!next->isEnabled() && !previous->isEnabled());
    QVERIFY(dialog.diffFiles(m_longLeft, m_longRight));
    QCOMPARE(dialog.findChild<QLabel*>("labelSummary")->text(),
             QString("1 changed, 1 only in left.dcm, 1 only in right.dcm"));
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    // Where the three differences are, by their marks.
    const QList<int> inserted = markedLines(*right->document(), rightMark);
    const QList<int> changed = markedLines(*left->document(), changedMark);
    const QList<int> removed = markedLines(*left->document(), leftMark);
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(removed.size(), 1);
    QVERIFY(inserted.first() < changed.first() && changed.first() < removed.first());
    QVERIFY2(changed.first() - inserted.first() > 100, "the differences are not far apart");
    QVERIFY(next->isEnabled() && !previous->isEnabled());

    const auto onLine = [&](int line) {
        return left->textCursor().blockNumber() == line && right->textCursor().blockNumber() == line &&
               left->verticalScrollBar()->value() == right->verticalScrollBar()->value();
    };
    QTest::keyClick(&dialog, Qt::Key_F8);
    QVERIFY(onLine(inserted.first()));
    QTest::keyClick(&dialog, Qt::Key_F8);
    QVERIFY(onLine(changed.first()));
    // The changed line is in view, far down.
    QVERIFY(left->verticalScrollBar()->value() > 50);
    QVERIFY(left->cursorRect().top() >= 0 && left->cursorRect().bottom() <= left->viewport()->height());
    QTest::keyClick(&dialog, Qt::Key_F8);
    QVERIFY(onLine(removed.first()));
    QVERIFY(!next->isEnabled() && previous->isEnabled());
    // Past the last one, F8 stays.
    QTest::keyClick(&dialog, Qt::Key_F8);
    QVERIFY(onLine(removed.first()));

    QTest::keyClick(&dialog, Qt::Key_F8, Qt::ShiftModifier);
    QVERIFY(onLine(changed.first()));
    previous->click();
    QVERIFY(onLine(inserted.first()));
    QVERIFY(next->isEnabled() && !previous->isEnabled());

    // A line clicked on (on either side) is where the next search starts.
    right->setTextCursor(QTextCursor(right->document()->findBlockByNumber(changed.first())));
    QTest::keyClick(&dialog, Qt::Key_F8);
    QVERIFY(onLine(removed.first()));
    left->setTextCursor(QTextCursor(left->document()->findBlockByNumber(changed.first() - 1)));
    QTest::keyClick(&dialog, Qt::Key_F8);
    QVERIFY(onLine(changed.first()));
}

// Each side says whether its file held values that could not be decoded.
void DiffTest::dialogNoticesUndecodableValues()
{
    FakePrompts prompts;
    DiffDialog dialog(nullptr);

    QVERIFY(dialog.diffFiles(m_base, m_undecodable));

    auto* left = dialog.findChild<QLabel*>("labelLeftNotice");
    auto* right = dialog.findChild<QLabel*>("labelRightNotice");
    QVERIFY(left && right);
    QVERIFY(left->isHidden());
    QVERIFY(!right->isHidden());
    QCOMPARE(right->text(), DumpTestFiles::undecodableNotice());
}

void DiffTest::dialogReportsFailure_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<QString>("reason");
    const QString missing = m_dir.filePath("missing.dcm");
    QTest::newRow("missing left") << missing << m_base << DumpTestFiles::missingReason(missing);
    const QString notDicom = m_dir.filePath("notes.txt");
    QVERIFY(DumpTestFiles::writeNotDicom(notDicom));
    QTest::newRow("not DICOM right") << m_base << notDicom << DumpTestFiles::notDicomReason(notDicom);
    const QString folder = m_dir.filePath("folder");
    QVERIFY(QDir().mkpath(folder));
    QTest::newRow("folder left") << folder << m_base << QString("'%1' is a folder, not a file").arg(folder);
    const QString pipe = DumpTestFiles::pipePath(m_dir.path());
    QVERIFY(makePipe(pipe));
    QTest::newRow("pipe right") << m_base << pipe
                                << QString("'%1' is a named pipe (FIFO), not a file").arg(pipe);
    QTest::newRow("device right") << m_base << "/dev/zero"
                                  << QString("'/dev/zero' is a character device, not a file");
}

// What is not a regular file is refused in words, unopened: a pipe would otherwise keep the busy dialog up
// until something writes to it, and a folder or a device would get the toolkit's puzzling stream errors.
void DiffTest::dialogReportsFailure()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(QString, reason);
    FakePrompts prompts;
    DiffDialog dialog(nullptr);
    const PipeDeadline deadline(DumpTestFiles::pipePath(m_dir.path()), 10000);

    QVERIFY(!dialog.diffFiles(left, right));

    QVERIFY2(!deadline.expired(), "the pipe was opened");
    QCOMPARE(prompts.messageBoxes.size(), 1);
    QCOMPARE(prompts.messageBoxes.at(0).title, QString("Failed to Diff Files"));
    QCOMPARE(prompts.messageBoxes.at(0).text, "Failed to diff files: " + reason);
}

void DiffTest::scrollBarsAreCoupledVertically()
{
    DiffDialog dialog(nullptr);
    dialog.resize(600, 300);
    auto* left = dialog.findChild<QPlainTextEdit*>("textViewerLeft");
    auto* right = dialog.findChild<QPlainTextEdit*>("textViewerRight");
    QStringList lines;
    for (int i = 0; i < 300; ++i) {
        lines << QString("line %1 ").arg(i) + QString(200, 'x');
    }
    left->setLineWrapMode(QPlainTextEdit::NoWrap);
    right->setLineWrapMode(QPlainTextEdit::NoWrap);
    left->setPlainText(lines.join('\n'));
    right->setPlainText(lines.mid(0, 100).join('\n'));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QScrollBar* leftBar = left->verticalScrollBar();
    QScrollBar* rightBar = right->verticalScrollBar();
    QVERIFY(rightBar->maximum() > 20 && leftBar->maximum() > rightBar->maximum());

    leftBar->setValue(20);
    QCOMPARE(rightBar->value(), 20);
    rightBar->setValue(10);
    QCOMPARE(leftBar->value(), 10);

    // The longer side scrolls on to its end while the shorter one stays at its own end.
    leftBar->setValue(leftBar->maximum());
    QCOMPARE(leftBar->value(), leftBar->maximum());
    QCOMPARE(rightBar->value(), rightBar->maximum());

    left->horizontalScrollBar()->setValue(50);
    QCOMPARE(left->horizontalScrollBar()->value(), 50);
    QCOMPARE(right->horizontalScrollBar()->value(), 0);
}

// The busy dialog closes (as Escape would close it) while the job is held up: the job runs to its end and
// its result still arrives. The job is held by keeping the toolkit's data dictionary locked, which every
// load needs, until the dialog has closed.
void DiffTest::busyDialogClosedEarly()
{
    FakePrompts prompts;
    DiffDialog dialog(nullptr);
    bool closedEarly = false;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&] {
        auto* busy = dialog.findChild<QProgressDialog*>();
        if (!busy || !busy->isVisible()) {
            return;
        }
        poller.stop();
        busy->reject();
        closedEarly = true;
        dcmDataDict.wrunlock();
    });
    dcmDataDict.wrlock();
    poller.start(10);
    // Should the busy dialog never be seen, the dictionary is let go all the same and the test fails.
    QTimer lastResort;
    lastResort.setSingleShot(true);
    connect(&lastResort, &QTimer::timeout, this, [&] {
        if (!closedEarly) {
            poller.stop();
            closedEarly = false;
            dcmDataDict.wrunlock();
        }
    });
    lastResort.start(10000);
    const ModalDeadline deadline(20000);

    const bool succeeded = dialog.diffFiles(m_base, m_changedValue);

    QVERIFY(!deadline.expired());
    QVERIFY(closedEarly);
    QVERIFY(succeeded);
    QVERIFY(prompts.messageBoxes.isEmpty());
    auto* right = dialog.findChild<QPlainTextEdit*>("textViewerRight");
    QCOMPARE(markedTexts(*right->document(), changedMark).size(), 1);
}

QTEST_MAIN(DiffTest)
#include "tst_Diff.moc"
