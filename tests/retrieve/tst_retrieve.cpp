// The retrieve job against the toolkit's dcmqrscp: C-MOVE to a receiver and C-GET into a folder, of a study,
// a series and one image; a move to a destination the archive does not know; a stop in the middle; an
// instance whose storage class the job does not offer to take. Against the test peer: a move without pending
// responses that outlasts the network limit.

#include "RetrieveFixtures.h"
#include "RunningJob.h"
#include "TestPeer.h"

#include "dicom/Network.h"
#include "tasks/Reporter.h"
#include "tasks/RetrieveTask.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <memory>
#include <mutex>

using namespace Quillon;
using namespace ReceiveTest;
using namespace RetrieveTest;

namespace {

const std::string studyA = "1.2.826.0.1.5550199.21.1";
const std::string studyB = "1.2.826.0.1.5550199.21.2";
const std::string studyMany = "1.2.826.0.1.5550199.21.3";
const int manyCount = 60;

std::string seriesOf(const std::string& study, int series)
{
    return study + "." + std::to_string(series);
}

std::string sopOf(const std::string& study, int series, int image)
{
    return seriesOf(study, series) + "." + std::to_string(image);
}

// The log and the instances that a job told.
class JobWatch
{
public:
    explicit JobWatch(RetrieveTask& task, Reporter& reporter)
    {
        QObject::connect(
            &reporter, &Reporter::newMessage, &reporter,
            [this](const QString& text, MessageCategory category) {
                // The protocol's dump would hide the job's own words; of it only the cancel is kept.
                if (category == MessageCategory::Debug && !text.startsWith("Sent C-CANCEL-RQ")) {
                    return;
                }
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_log += text + '\n';
            },
            Qt::DirectConnection);
        QObject::connect(
            &task, &RetrieveTask::instanceReceived, &reporter,
            [this](const ReceivedInstance& instance) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_instances.push_back(instance);
            },
            Qt::DirectConnection);
        QObject::connect(
            &task, &RetrieveTask::progress, &reporter,
            [this](int, int completed, int, int) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                ++m_progress;
                m_lastCompleted = completed;
            },
            Qt::DirectConnection);
    }

    QString log()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    std::vector<ReceivedInstance> instances()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_instances;
    }
    int progressCount()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }

private:
    std::mutex m_mutex;
    QString m_log;
    std::vector<ReceivedInstance> m_instances;
    int m_progress = 0;
    int m_lastCompleted = 0;
};

std::unique_ptr<DcmDataset> identifier(DcmTagKey key, const std::string& value)
{
    auto dataset = std::make_unique<DcmDataset>();
    dataset->putAndInsertString(key, value.c_str());
    return dataset;
}

} // namespace

class RetrieveTaskTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void arrivesIdentical_data();
    void arrivesIdentical();
    void severalRequestsOnOneAssociation();
    void unknownMoveDestinationSaysWhatToConfigure();
    void stopSendsCancelInTheMiddle_data();
    void stopSendsCancelInTheMiddle();
    void classNotOfferedFailsItsInstance();
    void ownReceiverForTheMove();
    void moveWithoutPendingResponsesWaitsWhileInstancesArrive_data();
    void moveWithoutPendingResponsesWaitsWhileInstancesArrive();

private:
    RetrieveTask::Parameters parameters(Dicom::RetrieveMethod method, Dicom::RetrieveLevel level) const;
    // A C-MOVE of a study to our own AE title "MOVER", received by the job's own receiver on port into
    // folder.
    RetrieveTask::Parameters moveToOwnReceiver(const char* studyUid, const QString& folder, int port) const;
    // The file that was archived for sop.
    QString archived(const std::string& sop) const { return m_sources.value(QString::fromStdString(sop)); }

    QTemporaryDir m_sourceFolder;
    QTemporaryDir m_moveFolder;
    QMap<QString, QString> m_sources;
    std::unique_ptr<RunningReceiver> m_receiver;
    std::unique_ptr<Archive> m_archive;
};

void RetrieveTaskTest::initTestCase()
{
    QStringList files;
    const auto add = [&](const std::string& study, int series, int image,
                         const char* sopClass = UID_SecondaryCaptureImageStorage) {
        const std::string sop = sopOf(study, series, image);
        const QString path = m_sourceFolder.filePath(QString::fromStdString(sop) + ".dcm");
        QVERIFY(writeArchived(path, study, seriesOf(study, series), sop, sopClass));
        files << path;
        m_sources.insert(QString::fromStdString(sop), path);
    };
    for (int image = 1; image <= 3; ++image) {
        add(studyA, 1, image);
    }
    for (int image = 1; image <= 2; ++image) {
        add(studyA, 2, image);
    }
    add(studyB, 1, 1);
    add(studyB, 1, 2, UID_RawDataStorage);
    for (int image = 1; image <= manyCount; ++image) {
        add(studyMany, 1, image);
    }
    m_receiver = std::make_unique<RunningReceiver>(settingsFor(m_moveFolder.path()));
    QVERIFY(m_receiver->port() > 0);
    m_archive = std::make_unique<Archive>(files, QList<QPair<QString, int>>{{"ORVANE", m_receiver->port()}});
    QVERIFY2(m_archive->port() > 0, qPrintable(m_archive->failure()));
}

void RetrieveTaskTest::cleanupTestCase()
{
    m_archive.reset();
    m_receiver.reset();
}

RetrieveTask::Parameters RetrieveTaskTest::parameters(Dicom::RetrieveMethod method,
                                                      Dicom::RetrieveLevel level) const
{
    RetrieveTask::Parameters result;
    result.ownAet = "RETRIEVER";
    result.remote = {"QRSCP", "127.0.0.1", m_archive->port()};
    result.method = method;
    result.level = level;
    result.moveDestination = "ORVANE";
    return result;
}

RetrieveTask::Parameters RetrieveTaskTest::moveToOwnReceiver(const char* studyUid, const QString& folder,
                                                             int port) const
{
    RetrieveTask::Parameters result = parameters(Dicom::RetrieveMethod::Move, Dicom::RetrieveLevel::Study);
    result.ownAet = "MOVER";
    result.moveDestination = "MOVER";
    result.identifiers.push_back(identifier(DCM_StudyInstanceUID, studyUid));
    ReceiverSettings settings = settingsFor(folder);
    settings.ownAet = "MOVER";
    settings.port = port;
    result.receiver = settings;
    return result;
}

void RetrieveTaskTest::arrivesIdentical_data()
{
    QTest::addColumn<bool>("get");
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("expected");
    const QStringList study{"1.1", "1.2", "1.3", "2.1", "2.2"};
    for (const bool get : {false, true}) {
        const char* method = get ? "C-GET" : "C-MOVE";
        QTest::addRow("%s of a study", method) << get << int(Dicom::RetrieveLevel::Study) << study;
        QTest::addRow("%s of a series", method)
            << get << int(Dicom::RetrieveLevel::Series) << QStringList{"2.1", "2.2"};
        QTest::addRow("%s of an image", method)
            << get << int(Dicom::RetrieveLevel::Image) << QStringList{"1.2"};
    }
}

// Every instance arrives with the data set the archive holds, in the study layout, and is told.
void RetrieveTaskTest::arrivesIdentical()
{
    QFETCH(bool, get);
    QFETCH(int, level);
    QFETCH(QStringList, expected);
    QTemporaryDir getFolder;
    const auto retrieveLevel = static_cast<Dicom::RetrieveLevel>(level);
    RetrieveTask::Parameters p =
        parameters(get ? Dicom::RetrieveMethod::Get : Dicom::RetrieveMethod::Move, retrieveLevel);
    auto request = identifier(DCM_StudyInstanceUID, studyA);
    if (retrieveLevel != Dicom::RetrieveLevel::Study) {
        request->putAndInsertString(DCM_SeriesInstanceUID, seriesOf(studyA, level == 2 ? 2 : 1).c_str());
    }
    if (retrieveLevel == Dicom::RetrieveLevel::Image) {
        request->putAndInsertString(DCM_SOPInstanceUID, sopOf(studyA, 1, 2).c_str());
    }
    p.identifiers.push_back(std::move(request));
    p.folder = getFolder.path();
    const size_t movedBefore = m_receiver->instances().size();

    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    QVERIFY2(task.result() == RetrieveTask::Result::Done, qPrintable(watch.log()));
    QVERIFY(watch.progressCount() >= 1);
    QVERIFY2(watch.log().contains(QString("%1 completed, 0 failed").arg(expected.size())),
             qPrintable(watch.log()));

    const QString folder = get ? QDir(getFolder.path()).absolutePath() : m_moveFolder.path();
    if (get) {
        QCOMPARE(int(watch.instances().size()), expected.size());
    } else {
        QVERIFY(m_receiver->waitForInstances(int(movedBefore) + expected.size()));
    }
    for (const QString& image : expected) {
        const std::string sop = studyA + "." + image.toStdString();
        const std::string series = sop.substr(0, sop.rfind('.'));
        const QString kept =
            QString("%1/%2/%3/%4.dcm").arg(folder).arg(studyA.c_str()).arg(series.c_str()).arg(sop.c_str());
        QVERIFY2(QFile::exists(kept), qPrintable(kept + "\n" + watch.log()));
        QCOMPARE(dataSetBytes(kept), dataSetBytes(archived(sop)));
    }
    if (get) {
        // Told as the receiver tells its instances, with the file's path.
        const ReceivedInstance first = watch.instances().front();
        QVERIFY(QFile::exists(first.path));
        QCOMPARE(first.patientName, QString::fromUtf8("Müller^Jürgen"));
        QCOMPARE(first.callingAet, QString("QRSCP"));
        QCOMPARE(filesBelow(folder).size(), expected.size());
    }
}

// One association carries a request per identifier, each to its end.
void RetrieveTaskTest::severalRequestsOnOneAssociation()
{
    QTemporaryDir getFolder;
    RetrieveTask::Parameters p = parameters(Dicom::RetrieveMethod::Get, Dicom::RetrieveLevel::Series);
    for (int series = 1; series <= 2; ++series) {
        auto request = identifier(DCM_StudyInstanceUID, studyA);
        request->putAndInsertString(DCM_SeriesInstanceUID, seriesOf(studyA, series).c_str());
        p.identifiers.push_back(std::move(request));
    }
    p.folder = getFolder.path();
    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    QVERIFY2(task.result() == RetrieveTask::Result::Done, qPrintable(watch.log()));
    QCOMPARE(int(watch.instances().size()), 5);
    QVERIFY2(watch.log().contains(
                 "Request 2 ended: 2 completed, 0 failed, 0 warning, final status 0x0000 (Success)"),
             qPrintable(watch.log()));
    QVERIFY2(watch.log().contains("2 of 2 requests answered, 5 completed, 0 failed"),
             qPrintable(watch.log()));
}

// The archive refuses a destination it does not know; the log says what to configure on it.
void RetrieveTaskTest::unknownMoveDestinationSaysWhatToConfigure()
{
    RetrieveTask::Parameters p = parameters(Dicom::RetrieveMethod::Move, Dicom::RetrieveLevel::Study);
    p.moveDestination = "NOBODY";
    p.identifiers.push_back(identifier(DCM_StudyInstanceUID, studyA));
    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    QCOMPARE(task.result(), RetrieveTask::Result::Failed);
    QVERIFY2(watch.log().contains("0xa801 (Refused: Move destination unknown)"), qPrintable(watch.log()));
    QVERIFY2(watch.log().contains("'QRSCP' does not know the move destination 'NOBODY': add to its list of "
                                  "destinations the AE title 'NOBODY' at host 127.0.0.1"),
             qPrintable(watch.log()));
}

void RetrieveTaskTest::stopSendsCancelInTheMiddle_data()
{
    QTest::addColumn<bool>("get");
    QTest::newRow("C-MOVE") << false;
    QTest::newRow("C-GET") << true;
}

// Stop in the middle of a study: a C-CANCEL goes out, the job ends within seconds, what was kept is whole.
void RetrieveTaskTest::stopSendsCancelInTheMiddle()
{
    QFETCH(bool, get);
    QTemporaryDir getFolder;
    RetrieveTask::Parameters p = parameters(get ? Dicom::RetrieveMethod::Get : Dicom::RetrieveMethod::Move,
                                            Dicom::RetrieveLevel::Study);
    p.identifiers.push_back(identifier(DCM_StudyInstanceUID, studyMany));
    p.folder = getFolder.path();
    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    QElapsedTimer sinceStop;
    // The first pending response stops the job, from the job's own thread.
    QObject::connect(
        &task, &RetrieveTask::progress, &reporter,
        [&](int remaining, int, int, int) {
            if (remaining > 0 && !task.isCanceled()) {
                sinceStop.start();
                task.cancel();
            }
        },
        Qt::DirectConnection);
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    QVERIFY2(sinceStop.isValid(), qPrintable(watch.log()));
    QVERIFY2(sinceStop.elapsed() < 5000, qPrintable(watch.log()));
    QCOMPARE(task.result(), RetrieveTask::Result::Stopped);
    QVERIFY2(watch.log().contains("Sent C-CANCEL-RQ"), qPrintable(watch.log()));
    QVERIFY2(watch.log().contains("Retrieve stopped by the user"), qPrintable(watch.log()));
    if (get) {
        const QStringList kept = filesBelow(getFolder.path());
        QVERIFY2(kept.size() < manyCount, qPrintable(kept.join('\n')));
        for (const QString& file : kept) {
            QVERIFY2(!file.startsWith('.'), qPrintable(file)); // nothing left half-written
        }
    }
}

// An instance of a class the C-GET did not offer to take fails alone; its UID is listed.
void RetrieveTaskTest::classNotOfferedFailsItsInstance()
{
    QTemporaryDir getFolder;
    RetrieveTask::Parameters p = parameters(Dicom::RetrieveMethod::Get, Dicom::RetrieveLevel::Study);
    p.identifiers.push_back(identifier(DCM_StudyInstanceUID, studyB));
    p.folder = getFolder.path();
    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    QVERIFY2(task.result() == RetrieveTask::Result::SomeFailed, qPrintable(watch.log()));
    QCOMPARE(int(watch.instances().size()), 1);
    QCOMPARE(watch.instances().front().sopInstanceUid, QString::fromStdString(sopOf(studyB, 1, 1)));
    QVERIFY2(
        watch.log().contains(QString("Failed SOP Instance UID List: %1").arg(sopOf(studyB, 1, 2).c_str())),
        qPrintable(watch.log()));
    QVERIFY2(watch.log().contains("1 completed, 1 failed"), qPrintable(watch.log()));
}

// A move to our own AE title with a receiver of the job's own: it listens for the time of the move only.
void RetrieveTaskTest::ownReceiverForTheMove()
{
    QTemporaryDir folder;
    // The archive must know the port before the move, so it is one held free until the job starts.
    std::optional<ClosedLoopbackPort> held(std::in_place);
    const int port = held->port();
    QVERIFY(port > 0);
    QTemporaryDir sourceFolder;
    const QString source = sourceFolder.filePath("x.dcm");
    QVERIFY(writeArchived(source, "1.2.826.0.1.5550199.21.9", "1.2.826.0.1.5550199.21.9.1",
                          "1.2.826.0.1.5550199.21.9.1.1"));
    Archive archive({source}, {{"MOVER", port}});
    QVERIFY2(archive.port() > 0, qPrintable(archive.failure()));
    RetrieveTask::Parameters p = moveToOwnReceiver("1.2.826.0.1.5550199.21.9", folder.path(), port);
    p.remote.port = archive.port();
    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    held.reset();
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    QVERIFY2(task.result() == RetrieveTask::Result::Done, qPrintable(watch.log()));
    QCOMPARE(int(watch.instances().size()), 1);
    QCOMPARE(dataSetBytes(watch.instances().front().path), dataSetBytes(source));
    QVERIFY2(watch.log().contains("Receiver stopped after 1 instances"), qPrintable(watch.log()));
}

void RetrieveTaskTest::moveWithoutPendingResponsesWaitsWhileInstancesArrive_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("done");
    // Four instances a second apart: the move outlasts the network limit, yet something arrives within it.
    QTest::newRow("instances keep arriving") << 4 << 1000 << true;
    // The move's association opens, then nothing comes for longer than the limit.
    QTest::newRow("nothing arrives") << 1 << 8000 << false;
}

// An archive that sends no pending responses: while its instances arrive at our own receiver, the wait for
// the final response goes on past the network limit; with neither a response nor an instance for that long,
// it fails.
void RetrieveTaskTest::moveWithoutPendingResponsesWaitsWhileInstancesArrive()
{
    QFETCH(int, count);
    QFETCH(int, delayMs);
    QFETCH(bool, done);
    const std::chrono::seconds limit(2);
    Dicom::setNetworkTimeout(limit);
    const auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(Dicom::defaultNetworkTimeout); });
    QTemporaryDir folder;
    std::optional<ClosedLoopbackPort> held(std::in_place);
    const int port = held->port();
    QVERIFY(port > 0);
    TestPeer peer({"--move-destination", QString("MOVER=127.0.0.1:%1").arg(port), "--move-count",
                   QString::number(count), "--sub-operation-delay", QString::number(delayMs),
                   "--move-no-pending"});
    QVERIFY(peer.port() > 0);
    RetrieveTask::Parameters p = moveToOwnReceiver("1.2.826.0.1.3680043.2.1125.77", folder.path(), port);
    p.remote = {"TESTPEER", "127.0.0.1", peer.port()};
    Reporter reporter;
    RetrieveTask task(std::move(p), &reporter);
    JobWatch watch(task, reporter);
    held.reset();
    QElapsedTimer took;
    took.start();
    {
        RunningJob job(task);
        QVERIFY(job.waitForEnd(deadlineMs));
    }
    if (done) {
        QVERIFY2(task.result() == RetrieveTask::Result::Done, qPrintable(watch.log()));
        QCOMPARE(int(watch.instances().size()), count);
        // The premise: the move as a whole outlasted the limit.
        QVERIFY(took.elapsed() > std::chrono::milliseconds(limit).count());
    } else {
        QVERIFY2(task.result() == RetrieveTask::Result::Failed, qPrintable(watch.log()));
        QVERIFY2(watch.log().contains("Receiving C-MOVE-RSP failed"), qPrintable(watch.log()));
        QVERIFY2(took.elapsed() < delayMs, qPrintable(QString::number(took.elapsed())));
        QVERIFY(watch.instances().empty());
    }
    // No pending response came, only the final one (if the move got so far).
    QVERIFY2(peer.output().count("sent C-MOVE-RSP") == (done ? 1 : 0), qPrintable(peer.output()));
}

QTEST_GUILESS_MAIN(RetrieveTaskTest)

#include "tst_retrieve.moc"
