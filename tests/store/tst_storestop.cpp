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

    // Stop while a file is in flight gives it the 2 s of grace that such a file has, then ends it, in every
    // mode, and the file fails with words that say where it was:
    // - a peer that stops reading while a large file is written: the write waits for room in the socket
    //   buffers and would end only by the network limit; the connection is closed under it (an A-ABORT cannot
    //   go out in the middle of a PDU);
    // - a peer that takes the file and never answers: the association is aborted, and the A-ABORT reaches the
    //   peer, as nothing closed the connection under the wait.
    void stopEndsTheFileInFlight_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("large");
        QTest::addColumn<QString>("peerMode");
        QTest::addColumn<QString>("inFlight");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("peerSees");
        for (Mode mode : allModes()) {
            QTest::newRow(qPrintable(modeName(mode) + ", write blocked"))
                << mode << true << "silent"
                << "request arrived, left unread"
                << "Store failed: Stopped: the peer did not take the C-STORE-RQ within 2 s of the stop; the "
                   "connection was closed"
                << QString();
            QTest::newRow(qPrintable(modeName(mode) + ", answer awaited"))
                << mode << false << "unanswered"
                << "not answering C-STORE-RQ"
                << "Store failed: Stopped: the peer did not answer the C-STORE-RQ within 2 s of the stop"
                << "association aborted";
        }
    }

    void stopEndsTheFileInFlight()
    {
        QFETCH(Mode, mode);
        QFETCH(bool, large);
        QFETCH(QString, peerMode);
        QFETCH(QString, inFlight);
        QFETCH(QString, error);
        QFETCH(QString, peerSees);
        Folder folder;
        if (large) {
            // 32 MB of pixels: more than the socket buffers of both sides take, so the write cannot finish.
            J2kTest::ImageLayout layout = J2kTest::ct16();
            layout.columns = 4096;
            layout.rows = 4096;
            folder.add("large.dcm", *J2kTest::makeDataset(layout));
        } else {
            folder.addDicom("small.dcm");
        }
        TestPeer peer({"--requests", peerMode}, 2 * networkLimit.count());
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        QElapsedTimer sinceStop;
        {
            RunningJob job(run.task);
            QVERIFY(peer.waitForOutput(inFlight, 30000));
            run.task.cancel();
            sinceStop.start();
            // The stop is expected to take 2.2 s: more than five times that, well below the network limit.
            QVERIFY2(job.waitForEnd(12000), "the store did not end within 12 s of the stop");
        }
        QVERIFY2(sinceStop.elapsed() < 12000, qPrintable(QString::number(sinceStop.elapsed())));
        QCoreApplication::sendPostedEvents();

        QCOMPARE(run.counts(), QString("0/0/1/0/0"));
        QCOMPARE(run.errors(), QStringList{error});
        if (!peerSees.isEmpty()) {
            QVERIFY2(peer.waitForOutput(peerSees, 10000), qPrintable(peer.output()));
        }
    }
};

QTEST_GUILESS_MAIN(StoreStopTest)
#include "tst_storestop.moc"
