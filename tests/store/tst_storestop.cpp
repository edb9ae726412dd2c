#include "RunningJob.h"
#include "StoreFixtures.h"

#include "dicom/Network.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace Quillon;
using namespace StoreTest;

namespace {

// Far beyond what the stop may take, so that a store that ends by the limit is told apart.
constexpr std::chrono::seconds networkLimit{30};

} // namespace

class StoreStopTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        J2kTest::quietLogs();
        Dicom::setNetworkTimeout(networkLimit);
    }

    // A peer that stops reading while a large file is written: the write waits for room in the socket
    // buffers and would end only by the network limit. Stop gives it the 2 s that a file in flight has, then
    // ends it (the stop is looked at every 0.2 s), in every mode, and the file fails with words that say so.
    void stopEndsABlockedWrite_data() { addModeRows(); }

    void stopEndsABlockedWrite()
    {
        QFETCH(Mode, mode);
        Folder folder;
        // 32 MB of pixels: more than the socket buffers of both sides take, so the write cannot finish.
        J2kTest::ImageLayout layout = J2kTest::ct16();
        layout.columns = 4096;
        layout.rows = 4096;
        folder.add("large.dcm", *J2kTest::makeDataset(layout));
        TestPeer peer({"--requests", "silent"}, 2 * networkLimit.count());
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        QElapsedTimer sinceStop;
        {
            RunningJob job(run.task);
            // The peer has the start of the request and reads no more: the write is under way and stays so.
            QVERIFY(peer.waitForOutput("request arrived, left unread", 30000));
            run.task.cancel();
            sinceStop.start();
            // The stop is expected to take 2.2 s: more than five times that, well below the network limit.
            QVERIFY2(job.waitForEnd(12000), "the store did not end within 12 s of the stop");
        }
        QVERIFY2(sinceStop.elapsed() < 12000, qPrintable(QString::number(sinceStop.elapsed())));
        QCoreApplication::sendPostedEvents();

        QCOMPARE(run.counts(), QString("0/0/1/0/0"));
        QCOMPARE(run.errors(),
                 QStringList{"Store failed: Stopped: the peer did not take the C-STORE-RQ within 2 s "
                             "of the stop; the connection was closed"});
    }
};

QTEST_GUILESS_MAIN(StoreStopTest)
#include "tst_storestop.moc"
