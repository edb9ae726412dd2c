// What the job makes of the reports it kept: the event information read into committed and failed
// instances, and the state of every requested instance.

#include "dicom/StorageCommitment.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QtTest>

using namespace Quillon;
using State = Dicom::InstanceCommitment::State;

namespace {

// One entry of a report written as "uid" (committed), "uid!0x0112" (failed with that reason) or "uid!"
// (failed without a reason); reports are separated by "|".
DcmDataset eventInformation(const QStringList& entries)
{
    DcmDataset dataset;
    // The transaction UID is the same in every report; the tests look only at the instances.
    dataset.putAndInsertString(DCM_TransactionUID, "1.2.3");
    for (const QString& entry : entries) {
        // split() keeps empty parts, so "1!" still gives two: their number says that the instance
        // failed, the second part only whether there is a reason.
        const QStringList parts = entry.split('!');
        auto* item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPClassUID, UID_SecondaryCaptureImageStorage);
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, parts[0].toLatin1().constData());
        // The reason is read as hexadecimal: "0112" is stored as 0x0112, which describe() prints
        // back as "112".
        if (parts.size() > 1 && !parts[1].isEmpty()) {
            item->putAndInsertUint16(DCM_FailureReason, static_cast<Uint16>(parts[1].toUShort(nullptr, 16)));
        }
        // The sequence is created with its first item and later ones are appended; the data set
        // takes over the item, so nothing here deletes it.
        dataset.insertSequenceItem(parts.size() > 1 ? DCM_FailedSOPSequence : DCM_ReferencedSOPSequence,
                                   item);
    }
    return dataset;
}

// The state as the text the rows compare with; a reason is written in hexadecimal without leading
// zeros, so 0x0213 becomes "failed 213".
QString describe(const Dicom::InstanceCommitment& instance)
{
    switch (instance.state) {
    case State::Committed:
        return "committed";
    case State::Failed:
        return instance.failureReason ? QString("failed %1").arg(*instance.failureReason, 0, 16) : "failed";
    case State::NotReported:
        return "not reported";
    }
    // Reached only by a value that is none of the three states; without a default label the
    // compiler can warn when a new state has no case.
    return QString();
}

} // namespace

class CommitmentResultTest : public QObject
{
    Q_OBJECT

private slots:
    // Each string in the reports column is one report, its entries separated by commas; the states
    // stand in the order of the requested instances.
    void stateOfEveryRequestedInstance_data()
    {
        QTest::addColumn<QStringList>("requested");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QStringList>("states");
        QTest::newRow("committed, failed and missing")
            << QStringList{"1", "2", "3"} << QStringList{"1,2!0112"}
            << QStringList{"committed", "failed 112", "not reported"};
        QTest::newRow("failed without a reason")
            << QStringList{"1"} << QStringList{"1!"} << QStringList{"failed"};
        // The first report fails 1 and commits 2, the second names 1 alone: 1 takes its newer
        // state and 2 keeps the one it had.
        QTest::newRow("a later report counts")
            << QStringList{"1", "2"} << QStringList{"1!0110,2", "1"} << QStringList{"committed", "committed"};
        QTest::newRow("an instance not requested is left out")
            << QStringList{"1"} << QStringList{"9,1!0213"} << QStringList{"failed 213"};
        QTest::newRow("an instance requested twice")
            << QStringList{"1", "1"} << QStringList{"1"} << QStringList{"committed", "committed"};
        QTest::newRow("no report") << QStringList{"1"} << QStringList() << QStringList{"not reported"};
    }

    void stateOfEveryRequestedInstance()
    {
        QFETCH(QStringList, requested);
        QFETCH(QStringList, reports);
        QFETCH(QStringList, states);
        std::vector<Dicom::SopReference> instances;
        for (const QString& uid : requested) {
            instances.push_back({UID_SecondaryCaptureImageStorage, uid.toStdString()});
        }
        std::vector<Dicom::CommitmentReport> read;
        for (const QString& report : reports) {
            DcmDataset dataset = eventInformation(report.split(','));
            read.push_back(Dicom::readCommitmentReport(dataset));
        }
        const std::vector<Dicom::InstanceCommitment> result = Dicom::commitmentOfInstances(instances, read);
        QStringList actual;
        for (std::size_t i = 0; i < result.size(); ++i) {
            // The results must come in the order of the request, or the states below would belong
            // to other instances.
            QCOMPARE(QString::fromStdString(result[i].reference.sopInstanceUid), requested[int(i)]);
            actual << describe(result[i]);
        }
        // Comparing the whole list also catches a result that is too short, which the loop above
        // would pass.
        QCOMPARE(actual, states);
    }

    // Neither sequence is present here; an absent sequence reads as an empty list.
    void emptyEventInformationReportsNothing()
    {
        DcmDataset empty;
        const Dicom::CommitmentReport report = Dicom::readCommitmentReport(empty);
        QVERIFY(report.committed.empty());
        QVERIFY(report.failed.empty());
    }
};

QTEST_GUILESS_MAIN(CommitmentResultTest)
#include "tst_CommitmentResult.moc"
