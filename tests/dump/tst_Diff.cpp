#include "DiffMarks.h"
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
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace Quillon;

using Dumps = std::vector<std::pair<QString, QString>>;

class DiffTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Comparison and marking of two texts.
    void marks_data();
    void marks();
    void wrongNumberOfDumpsFails_data();
    void wrongNumberOfDumpsFails();

    // The job on two files.
    void filesOnTheWorker_data();
    void filesOnTheWorker();
    void missingLeftFileFails();

    // The dialog.
    void dialogShowsTheDiff();
    void dialogReportsFailure_data();
    void dialogReportsFailure();
    void dialogNoticesUndecodableValues();
    void scrollBarsAreCoupledVertically();
    void busyDialogClosedEarly();

private:
    // Fills the documents through the job's slot, as the queued delivery from the worker does.
    static bool invokeDiff(DiffTask& task, Dumps dumps);

    QTemporaryDir m_dir;
    QString m_base;
    QString m_changedValue;
    QString m_twoMoreElements;
    QString m_undecodable;
};

bool DiffTest::invokeDiff(DiffTask& task, Dumps dumps)
{
    return QMetaObject::invokeMethod(&task, "diff", Qt::DirectConnection,
                                     QGenericArgument("std::vector<std::pair<QString, QString>>", &dumps));
}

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

    m_undecodable = m_dir.filePath("undecodable.dcm");
    QVERIFY(DumpTestFiles::saveUndecodable(m_undecodable));
}

void DiffTest::marks_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<QList<int>>("leftMarks");
    QTest::addColumn<QList<int>>("rightMarks");

    QTest::newRow("identical") << "a\nb\nc\n"
                               << "a\nb\nc\n"
                               << QList<int>{} << QList<int>{};
    QTest::newRow("one line differs") << "a\nx\nc\n"
                                      << "a\ny\nc\n"
                                      << QList<int>{1} << QList<int>{1};
    QTest::newRow("letter case") << "a\nAbc\nc\n"
                                 << "a\nabc\nc\n"
                                 << QList<int>{1} << QList<int>{1};
    QTest::newRow("trailing spaces") << "a\nabc\nc\n"
                                     << "a\nabc  \nc\n"
                                     << QList<int>{1} << QList<int>{1};
    QTest::newRow("two more lines right") << "a\nb\n"
                                          << "a\nb\nc\nd\n"
                                          << QList<int>{} << QList<int>{2, 3};
    QTest::newRow("two more lines left") << "a\nb\nc\nd\n"
                                         << "a\nb\n"
                                         << QList<int>{2, 3} << QList<int>{};
    QTest::newRow("no final line break") << "a\nb"
                                         << "a\nb\nc" << QList<int>{} << QList<int>{2};
    QTest::newRow("line inserted") << "a\nb\nb\nc\n"
                                   << "a\nX\nb\nb\nc\n"
                                   << QList<int>{1, 3} << QList<int>{1, 3, 4};
}

void DiffTest::marks()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(QList<int>, leftMarks);
    QFETCH(QList<int>, rightMarks);
    QTextDocument leftDocument;
    QTextDocument rightDocument;
    DiffTask task("left.dcm", &leftDocument, "right.dcm", &rightDocument);
    QSignalSpy succeeded(&task, &DiffTask::diffSucceeded);

    QVERIFY(invokeDiff(task, {{"left.dcm", left}, {"right.dcm", right}}));

    QCOMPARE(succeeded.size(), 1);
    QCOMPARE(leftDocument.toPlainText(), left);
    QCOMPARE(rightDocument.toPlainText(), right);
    QCOMPARE(markedLines(leftDocument, leftMark), leftMarks);
    QCOMPARE(markedLines(rightDocument, rightMark), rightMarks);
}

void DiffTest::wrongNumberOfDumpsFails_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("three") << 3;
}

void DiffTest::wrongNumberOfDumpsFails()
{
    QFETCH(int, count);
    QTextDocument leftDocument;
    QTextDocument rightDocument;
    DiffTask task("left.dcm", &leftDocument, "right.dcm", &rightDocument);
    QSignalSpy succeeded(&task, &DiffTask::diffSucceeded);
    QSignalSpy failed(&task, &DiffTask::diffFailed);

    QVERIFY(invokeDiff(task, Dumps(count, {"file.dcm", "a\n"})));

    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("Dumping files failed"));
    QCOMPARE(succeeded.size(), 0);
    QVERIFY(leftDocument.isEmpty() && rightDocument.isEmpty());
}

void DiffTest::filesOnTheWorker_data()
{
    QTest::addColumn<QString>("right");
    QTest::addColumn<QStringList>("leftMarked");  // parts of the marked left lines, in order
    QTest::addColumn<QStringList>("rightMarked"); // parts of the marked right lines, in order

    QTest::newRow("file against itself") << m_base << QStringList{} << QStringList{};
    QTest::newRow("one changed value")
        << m_changedValue << QStringList{"(0010,0020) LO [ID1]"} << QStringList{"(0010,0020) LO [ID2]"};
    QTest::newRow("two more elements")
        << m_twoMoreElements << QStringList{}
        << QStringList{"(0020,000d) UI [1.2.3.4.6]", "(0020,000e) UI [1.2.3.4.7]"};
}

void DiffTest::filesOnTheWorker()
{
    QFETCH(QString, right);
    QFETCH(QStringList, leftMarked);
    QFETCH(QStringList, rightMarked);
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
    QCOMPARE(leftDocument.toPlainText(), QString::fromStdString(Dicom::dumpDicomFile(m_base.toStdString())));
    QCOMPARE(rightDocument.toPlainText(), QString::fromStdString(Dicom::dumpDicomFile(right.toStdString())));
    const QStringList leftTexts = markedTexts(leftDocument, leftMark);
    const QStringList rightTexts = markedTexts(rightDocument, rightMark);
    QCOMPARE(leftTexts.size(), leftMarked.size());
    QCOMPARE(rightTexts.size(), rightMarked.size());
    for (int i = 0; i < leftMarked.size(); ++i) {
        QVERIFY2(leftTexts.at(i).startsWith(leftMarked.at(i)), qPrintable(leftTexts.at(i)));
    }
    for (int i = 0; i < rightMarked.size(); ++i) {
        QVERIFY2(rightTexts.at(i).startsWith(rightMarked.at(i)), qPrintable(rightTexts.at(i)));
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
    QCOMPARE(markedTexts(*left->document(), leftMark).size(), 1);
    QCOMPARE(markedTexts(*right->document(), rightMark).size(), 1);
    QCOMPARE(left->textCursor().position(), 0);
    QCOMPARE(right->textCursor().position(), 0);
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
    QCOMPARE(markedTexts(*right->document(), rightMark).size(), 1);
}

QTEST_MAIN(DiffTest)
#include "tst_Diff.moc"
