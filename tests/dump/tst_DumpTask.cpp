/*
 * Runs DumpTask on small files in a temporary folder and checks which signals it emits, with which
 * arguments and in what order. initTestCase writes two loadable files and a text file once, and
 * the tests share those paths without changing them. Four tests call run() directly, so the spies
 * hold their results as soon as it returns. The last one hands the task to startJob and needs the
 * event loop to receive anything.
 */
#include "DumpTestFiles.h"

#include "dicom/Dump.h"
#include "tasks/DumpTask.h"
#include "tasks/JobRunner.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Quillon;

using Dumps = std::vector<std::pair<QString, QString>>;

class DumpTaskTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dumpsEveryFileInOrder();
    void stopsAtFirstFailure();
    void emptyListSucceedsEmpty();
    void canceledJobEmitsNothing();
    void resultsCrossToTheGuiThread();

private:
    // Gets the expected text by dumping the file directly, so the tests hold no fixed dump and
    // follow changes of its format.
    QString dumpOf(const QString& path)
    {
        return QString::fromStdString(Dicom::dumpDicomFile(path.toStdString()));
    }

    QTemporaryDir m_dir;
    QString m_first;
    QString m_second;
    QString m_notDicom;
};

void DumpTaskTest::initTestCase()
{
    m_first = m_dir.filePath("first.dcm");
    QVERIFY(DumpTestFiles::saveBase(m_first));
    // The space and the é make the task carry a non-ASCII path unchanged from its input to its
    // signals.
    m_second = m_dir.filePath(QString::fromUtf8("zweite Datei é.dcm"));
    QVERIFY(DumpTestFiles::saveChangedPatientId(m_second));
    m_notDicom = m_dir.filePath("notes.txt");
    QVERIFY(DumpTestFiles::writeNotDicom(m_notDicom));
}

void DumpTaskTest::dumpsEveryFileInOrder()
{
    DumpTask task(std::vector<QString>{m_first, m_second});
    QSignalSpy succeeded(&task, &DumpTask::dumpSucceeded);
    QSignalSpy allSucceeded(&task, &DumpTask::dumpsSucceeded);
    QSignalSpy failed(&task, &DumpTask::dumpFailed);

    task.run();

    QCOMPARE(succeeded.size(), 2);
    QCOMPARE(succeeded.at(0), (QVariantList{dumpOf(m_first), m_first, QString()}));
    QCOMPARE(succeeded.at(1), (QVariantList{dumpOf(m_second), m_second, QString()}));
    QCOMPARE(allSucceeded.size(), 1);
    const Dumps expected{{m_first, dumpOf(m_first)}, {m_second, dumpOf(m_second)}};
    QVERIFY(allSucceeded.at(0).at(0).value<Dumps>() == expected);
    QCOMPARE(failed.size(), 0);
}

void DumpTaskTest::stopsAtFirstFailure()
{
    // The bad file stands in the middle: one success before it, one failure, and no signal for
    // m_second after it.
    DumpTask task(std::vector<QString>{m_first, m_notDicom, m_second});
    QSignalSpy succeeded(&task, &DumpTask::dumpSucceeded);
    QSignalSpy allSucceeded(&task, &DumpTask::dumpsSucceeded);
    QSignalSpy failed(&task, &DumpTask::dumpFailed);

    task.run();

    QCOMPARE(succeeded.size(), 1);
    QCOMPARE(succeeded.at(0).at(1).toString(), m_first);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), DumpTestFiles::notDicomReason(m_notDicom));
    QCOMPARE(failed.at(0).at(1).toString(), m_notDicom);
    QCOMPARE(allSucceeded.size(), 0);
}

void DumpTaskTest::emptyListSucceedsEmpty()
{
    DumpTask task(std::vector<QString>{});
    QSignalSpy succeeded(&task, &DumpTask::dumpSucceeded);
    QSignalSpy allSucceeded(&task, &DumpTask::dumpsSucceeded);
    QSignalSpy failed(&task, &DumpTask::dumpFailed);

    task.run();

    QCOMPARE(allSucceeded.size(), 1);
    // An empty list still ends with one dumpsSucceeded, so a receiver waiting for the end is not
    // left hanging.
    QVERIFY(allSucceeded.at(0).at(0).value<Dumps>().empty());
    QCOMPARE(succeeded.size() + failed.size(), 0);
}

void DumpTaskTest::canceledJobEmitsNothing()
{
    DumpTask task(m_first);
    QSignalSpy succeeded(&task, &DumpTask::dumpSucceeded);
    QSignalSpy allSucceeded(&task, &DumpTask::dumpsSucceeded);
    QSignalSpy failed(&task, &DumpTask::dumpFailed);

    task.cancel();
    task.run();

    QCOMPARE(succeeded.size() + allSucceeded.size() + failed.size(), 0);
}

// The signals are emitted on a pool thread and must reach receivers on this thread through queued
// connections, the list of dumps included.
void DumpTaskTest::resultsCrossToTheGuiThread()
{
    DumpTask task(std::vector<QString>{m_first, m_second});
    QStringList received;
    Dumps dumps;
    // Passing this as context makes Qt run the lambda in this object's thread; without it, the
    // lambda would run on the emitting thread.
    connect(&task, &DumpTask::dumpSucceeded, this, [&](const QString&, const QString& filePath) {
        QCOMPARE(QThread::currentThread(), thread());
        received << filePath;
    });
    connect(&task, &DumpTask::dumpsSucceeded, this, [&](const Dumps& all) { dumps = all; });

    // A queued connection copies its arguments by metatype, so the type must be registered under
    // exactly this name or the list never arrives.
    QVERIFY(QMetaType::type("std::vector<std::pair<QString, QString>>") != QMetaType::UnknownType);

    QFuture<void> future = startJob(task);
    // This wait spins the event loop, which delivers the queued signals. Blocking on the future
    // alone would leave them undelivered.
    QTRY_VERIFY_WITH_TIMEOUT(dumps.size() == 2, 10000);
    future.waitForFinished();

    QCOMPARE(received, (QStringList{m_first, m_second}));
    QCOMPARE(dumps.at(1).first, m_second);
}

QTEST_GUILESS_MAIN(DumpTaskTest)
#include "tst_DumpTask.moc"
