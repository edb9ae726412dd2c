#include "StoreFixtures.h"
#include "StoreScp.h"

#include "dicom/Association.h"
#include "dicom/Network.h"

#include <QtTest>

#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>

using namespace Quillon;
using namespace StoreTest;

Q_DECLARE_METATYPE(Quillon::TransferSyntax)
Q_DECLARE_METATYPE(std::optional<Quillon::TransferSyntax>)

namespace {

// What storescp wrote, by SOP Instance UID, with the transfer syntax of each file.
struct Received
{
    std::map<std::string, std::unique_ptr<DcmDataset>> datasets;
    std::map<std::string, std::string> syntaxes;
};

Received receivedBy(const StoreScp& storescp)
{
    Received received;
    const QDir folder(storescp.folder());
    for (const QString& name : folder.entryList(QDir::Files)) {
        DcmFileFormat file;
        if (file.loadFile(folder.filePath(name).toUtf8().constData()).bad()) {
            continue;
        }
        file.loadAllDataIntoMemory();
        const std::string uid = stringOf(*file.getDataset(), DCM_SOPInstanceUID);
        received.syntaxes[uid] = stringOf(*file.getMetaInfo(), DCM_TransferSyntaxUID);
        received.datasets[uid] = std::make_unique<DcmDataset>(*file.getDataset());
    }
    return received;
}

std::string uidOf(TransferSyntax syntax)
{
    return transferSyntaxUid(syntax);
}

} // namespace

class StorePeersTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        J2kTest::quietLogs();
        Dicom::setNetworkTimeout(std::chrono::seconds(5));
    }

    // storescp keeps what it receives: the same data set as the source, or, converted, the same pixels.
    void storescpReceivesTheSources_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<std::optional<TransferSyntax>>("target");
        const std::vector<std::optional<TransferSyntax>> targets{
            std::nullopt, TransferSyntax::ImplicitVrLittleEndian, TransferSyntax::ExplicitVrLittleEndian,
            TransferSyntax::ExplicitVrBigEndian};
        for (Mode mode : allModes()) {
            for (const auto& target : targets) {
                const QString name =
                    target ? QString::fromStdString(transferSyntaxName(*target)) : "as they are";
                QTest::newRow(qPrintable(modeName(mode) + ", " + name)) << mode << target;
            }
        }
    }

    void storescpReceivesTheSources()
    {
        QFETCH(Mode, mode);
        QFETCH(std::optional<TransferSyntax>, target);

        Folder folder;
        std::map<std::string, std::unique_ptr<DcmDataset>> sources;
        int n = 0;
        for (Source source : {Source::Mono8, Source::Signed16, Source::Rgb8, Source::NoPixels}) {
            auto dataset = makeSource(source);
            const std::string uid = folder.add(QString("s%1.dcm").arg(n++), *dataset);
            sources[uid] = std::move(dataset);
        }
        StoreScp storescp;
        QVERIFY(storescp.port());
        StoreTaskConfig config = storeConfig(storescp.port(), mode, {folder.path()}, "STORESCP");
        config.target = target;
        StoreRun run(std::move(config));
        run.run();

        QCOMPARE(run.errors(), QStringList());
        QCOMPARE(run.counts(), QString("4/0/0/0/0"));
        const Received received = receivedBy(storescp);
        QCOMPARE(received.datasets.size(), sources.size());
        for (const auto& [uid, source] : sources) {
            QVERIFY(received.datasets.count(uid));
            DcmDataset& got = *received.datasets.at(uid);
            const std::string expectedSyntax =
                target ? uidOf(*target) : std::string(UID_LittleEndianExplicitTransferSyntax);
            QCOMPARE(received.syntaxes.at(uid), expectedSyntax);
            QVERIFY(decodedPixels(got) == decodedPixels(*source));
            if (!target) {
                QCOMPARE(Dicom::printDataset(got), Dicom::printDataset(*source));
            }
        }
    }

    // storescp, accepting every syntax, keeps what each target made of the sources: lossless targets give the
    // same pixels under the same SOP Instance UID; lossy ones arrive under a new UID, marked lossy.
    void storescpKeepsEveryTarget_data()
    {
        QTest::addColumn<TransferSyntax>("target");
        for (int t = 0; t <= static_cast<int>(TransferSyntax::RleLossless); ++t) {
            const auto target = static_cast<TransferSyntax>(t);
            QTest::newRow(transferSyntaxName(target).c_str()) << target;
        }
    }

    void storescpKeepsEveryTarget()
    {
        QFETCH(TransferSyntax, target);
        Folder folder;
        std::map<std::string, std::unique_ptr<DcmDataset>> sources;
        int n = 0;
        for (Source source : {Source::Mono8, Source::Rgb8, Source::NoPixels}) {
            auto dataset = makeSource(source);
            const std::string uid = folder.add(QString("s%1.dcm").arg(n++), *dataset);
            sources[uid] = std::move(dataset);
        }
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(), QStringList{"+xa"});
        QVERIFY(storescp.port());
        StoreTaskConfig config = storeConfig(storescp.port(), Mode::Single, {folder.path()}, "STORESCP");
        config.target = target;
        StoreRun run(std::move(config));
        run.run();

        QCOMPARE(run.errors(), QStringList());
        QCOMPARE(run.counts(), QString("3/0/0/0/0"));
        const Received received = receivedBy(storescp);
        QCOMPARE(received.datasets.size(), sources.size());
        for (const auto& [uid, syntax] : received.syntaxes) {
            QCOMPARE(syntax, uidOf(target));
        }
        const bool lossy =
            target == TransferSyntax::JpegLossy8Bit || target == TransferSyntax::JpegLossy12Bit;
        for (const auto& [uid, source] : sources) {
            const bool hasPixels = source->tagExists(DCM_PixelData);
            if (lossy && hasPixels) {
                QVERIFY(!received.datasets.count(uid));
                continue;
            }
            QVERIFY(received.datasets.count(uid));
            QVERIFY(decodedPixels(*received.datasets.at(uid)) == decodedPixels(*source));
        }
        for (const auto& [uid, got] : received.datasets) {
            if (!sources.count(uid)) {
                QVERIFY(lossy);
                QCOMPARE(stringOf(*got, DCM_LossyImageCompression), std::string("01"));
            }
        }
    }

    // storescp takes only uncompressed data: compressed files go decoded on the uncompressed context, with a
    // warning naming the file and the syntax; lossy data stay marked lossy.
    void uncompressedAlternative_data()
    {
        QTest::addColumn<Mode>("mode");
        for (Mode mode : allModes()) {
            QTest::newRow(qPrintable(modeName(mode))) << mode;
        }
    }

    void uncompressedAlternative()
    {
        QFETCH(Mode, mode);
        Folder folder;
        std::map<std::string, std::unique_ptr<DcmDataset>> sources;
        std::map<std::string, QString> paths;
        int n = 0;
        for (Source source : {Source::Jpeg2000, Source::Rle, Source::Jpeg}) {
            auto dataset = makeSource(source);
            if (source == Source::Jpeg) {
                // A JPEG file that does not say it is lossy is marked so once decoded.
                dataset->findAndDeleteElement(DCM_LossyImageCompression);
                dataset->findAndDeleteElement(DCM_LossyImageCompressionMethod);
                dataset->findAndDeleteElement(DCM_LossyImageCompressionRatio);
            }
            const QString name = QString("c%1.dcm").arg(n++);
            const std::string uid = folder.add(name, *dataset);
            paths[uid] = folder.path(name);
            sources[uid] = std::move(dataset);
        }
        StoreScp storescp;
        QVERIFY(storescp.port());
        StoreRun run(storeConfig(storescp.port(), mode, {folder.path()}, "STORESCP"));
        run.run();

        QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors().join('\n') + run.log.debugs().join('\n')));
        QCOMPARE(run.counts(), QString("3/0/0/0/0"));
        QStringList expectedWarnings;
        const Received received = receivedBy(storescp);
        for (const auto& [uid, source] : sources) {
            expectedWarnings
                << QString("Sending file '%1' as 1.2.840.10008.1.2.1 since the peer does not accept its "
                           "transfer syntax %2")
                       .arg(paths.at(uid), DcmXfer(source->getCurrentXfer()).getXferID());
            QVERIFY(received.datasets.count(uid));
            DcmDataset& got = *received.datasets.at(uid);
            QCOMPARE(received.syntaxes.at(uid), std::string(UID_LittleEndianExplicitTransferSyntax));
            QVERIFY(decodedPixels(got) == decodedPixels(*source));
            const bool lossy = source->getCurrentXfer() == EXS_JPEGProcess1;
            QCOMPARE(stringOf(got, DCM_LossyImageCompression), std::string(lossy ? "01" : ""));
            QCOMPARE(stringOf(got, DCM_LossyImageCompressionMethod), std::string(lossy ? "ISO_10918_1" : ""));
        }
        QStringList warnings = run.warnings();
        warnings.sort();
        expectedWarnings.sort();
        QCOMPARE(warnings, expectedWarnings);
        for (const StoreRecord& record : run.report.records) {
            QCOMPARE(record.transferSyntaxUid, std::string(UID_LittleEndianExplicitTransferSyntax));
        }
    }

    // Every target of the catalogue reaches a peer that takes it: the data go in that syntax, and data coded
    // lossily go under their new SOP Instance UID.
    void everyTargetGoesInItsSyntax_data()
    {
        QTest::addColumn<TransferSyntax>("target");
        for (int t = 0; t <= static_cast<int>(TransferSyntax::RleLossless); ++t) {
            const auto target = static_cast<TransferSyntax>(t);
            QTest::newRow(transferSyntaxName(target).c_str()) << target;
        }
    }

    void everyTargetGoesInItsSyntax()
    {
        QFETCH(TransferSyntax, target);
        Folder folder;
        std::map<std::string, Source> sources;
        int n = 0;
        for (Source source : {Source::Mono8, Source::Rgb8, Source::Jpeg2000, Source::NoPixels}) {
            auto dataset = makeSource(source);
            sources[folder.add(QString("s%1.dcm").arg(n++), *dataset)] = source;
        }
        TestPeer peer;
        QVERIFY(peer.port());
        StoreTaskConfig config = storeConfig(peer.port(), Mode::Single, {folder.path()});
        config.target = target;
        StoreRun run(std::move(config));
        run.run();

        QCOMPARE(run.errors(), QStringList());
        QCOMPARE(run.counts(), QString("4/0/0/0/0"));
        const QMultiMap<QString, QString> stored = storedByPeer(peer, 4);
        QCOMPARE(stored.size(), 4);
        const bool lossyTarget =
            target == TransferSyntax::JpegLossy8Bit || target == TransferSyntax::JpegLossy12Bit;
        for (const StoreRecord& record : run.report.records) {
            QCOMPARE(record.transferSyntaxUid, uidOf(target));
            QCOMPARE(stored.value(QString::fromStdString(record.sopInstanceUid)),
                     QString::fromStdString(uidOf(target)));
        }
        int renamed = 0;
        for (const auto& [uid, source] : sources) {
            if (!stored.contains(QString::fromStdString(uid))) {
                ++renamed;
                QVERIFY(lossyTarget && source != Source::NoPixels);
            }
        }
        QCOMPARE(renamed, lossyTarget ? 3 : 0);
        // One Info line per file whose syntax differs from the target.
        const int converting =
            run.infos()
                .filter(QRegularExpression("^Converting dataset from \\S+ to " +
                                           QRegularExpression::escape(QString::fromStdString(uidOf(target))) +
                                           "$"))
                .size();
        int differing = 0;
        for (const auto& [uid, source] : sources) {
            const std::string own = source == Source::Jpeg2000
                                        ? uidOf(TransferSyntax::Jpeg2000Lossless)
                                        : uidOf(TransferSyntax::ExplicitVrLittleEndian);
            differing += own != uidOf(target);
        }
        QCOMPARE(converting, differing);
    }
};

QTEST_GUILESS_MAIN(StorePeersTest)
#include "tst_storepeers.moc"
