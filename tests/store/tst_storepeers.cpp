/*
 * Runs whole store tasks against a real receiver and checks what arrived, what was reported and
 * what was logged. A test writes its source data sets into a temporary folder, keeps them by SOP
 * Instance UID, starts either DCMTK's storescp or the scriptable TestPeer, and then runs a
 * StoreRun over the folder. With storescp the received files are read back and compared with the
 * sources by UID; with TestPeer only the UID and transfer syntax of each stored instance are
 * compared. A lossy conversion gives an image a new UID, so tests with lossy targets also have to
 * account for source UIDs that never arrive.
 */
#include "StoreFixtures.h"
#include "StoreScp.h"

#include "dicom/Association.h"
#include "dicom/Convert.h"
#include "dicom/Network.h"

#include <QtTest>

#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>

using namespace Quillon;
using namespace StoreTest;

// Lets test data columns and QFETCH carry these types through QVariant. The macro specialises a Qt
// template, so it has to stand outside any other namespace and name its types in full.
Q_DECLARE_METATYPE(Quillon::TransferSyntax)
Q_DECLARE_METATYPE(std::optional<Quillon::TransferSyntax>)

namespace {

// What storescp wrote, by SOP Instance UID, with the transfer syntax of each file.
struct Received
{
    // Copies owned here, independent of the files in storescp's folder. The keys are the same as
    // those of the syntaxes below.
    std::map<std::string, std::unique_ptr<DcmDataset>> datasets;
    // Taken from the file meta header, which states the syntax the file was written in.
    std::map<std::string, std::string> syntaxes;
};

// Call it once the task has run: it reads the folder as it is at that moment. A file that does not
// load is left out, and two files with one SOP Instance UID leave one entry, so callers compare
// the number of entries with the number of sources to notice either.
Received receivedBy(const StoreScp& storescp)
{
    Received received;
    const QDir folder(storescp.folder());
    for (const QString& name : folder.entryList(QDir::Files)) {
        DcmFileFormat file;
        if (file.loadFile(folder.filePath(name).toUtf8().constData()).bad()) {
            continue;
        }
        // DCMTK can leave long values such as pixel data in the file and read them on demand.
        // Loading them first makes the copy below complete in memory, so that it no longer needs
        // the file.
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

// A "target" column and a row for each syntax of the catalogue.
void addTargetRows()
{
    QTest::addColumn<TransferSyntax>("target");
    // Walks the enumerators by value, which relies on their running without gaps from 0 to
    // RleLossless. One declared after RleLossless would get no rows until this bound is moved.
    for (int t = 0; t <= static_cast<int>(TransferSyntax::RleLossless); ++t) {
        const auto target = static_cast<TransferSyntax>(t);
        QTest::newRow(transferSyntaxName(target).c_str()) << target;
    }
}

} // namespace

// Qt Test runs each slot ending in _data first and then the slot of the same name once per row.
// QVERIFY and QCOMPARE return from the slot when they fail, so the lines after a check may rely on
// it, such as at(uid) after count(uid).
class StorePeersTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // This slot runs once before the first test, so both settings hold for the whole process.
        J2kTest::quietLogs();
        // Generous: no test here is about the limit.
        Dicom::setNetworkTimeout(std::chrono::seconds(30));
    }

    // storescp keeps what it receives: the same data set as the source, or, converted, the same pixels.
    void storescpReceivesTheSources_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<std::optional<TransferSyntax>>("target");
        // No value means that the files are sent without conversion. The other targets are the
        // three uncompressed syntaxes, which storescp takes without further options.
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

    // Uses only sources that are already Explicit VR Little Endian, so that a run without a target
    // has one expected syntax for all of them.
    void storescpReceivesTheSources()
    {
        QFETCH(Mode, mode);
        QFETCH(std::optional<TransferSyntax>, target);

        Folder folder;
        std::map<std::string, std::unique_ptr<DcmDataset>> sources;
        int n = 0;
        for (Source source : {Source::Mono8, Source::Signed16, Source::Rgb8, Source::NoPixels}) {
            auto dataset = makeSource(source);
            // The UID that add returns is the key under which the received data set is looked up
            // later. The file has to be written before the pointer is moved into the map on the
            // next line.
            const std::string uid = folder.add(QString("s%1.dcm").arg(n++), *dataset);
            sources[uid] = std::move(dataset);
        }
        StoreScp storescp;
        // A port of 0 ends the test here, before a task is run against a receiver that is not
        // there.
        QVERIFY(storescp.port());
        StoreTaskConfig config = storeConfig(storescp.port(), mode, {folder.path()}, "STORESCP");
        // Set before the configuration is moved into the run below.
        config.target = target;
        StoreRun run(std::move(config));
        run.run();

        QCOMPARE(run.errors(), QStringList());
        // Of the five counts the first is the files sent and the third the files failed. Four
        // sources all sent give 4/0/0/0/0.
        QCOMPARE(run.counts(), QString("4/0/0/0/0"));
        const Received received = receivedBy(storescp);
        QCOMPARE(received.datasets.size(), sources.size());
        for (const auto& [uid, source] : sources) {
            QVERIFY(received.datasets.count(uid));
            DcmDataset& got = *received.datasets.at(uid);
            const std::string expectedSyntax =
                target ? uidOf(*target) : std::string(UID_LittleEndianExplicitTransferSyntax);
            QCOMPARE(received.syntaxes.at(uid), expectedSyntax);
            // Pixels are compared decoded, so the same check serves every target, whatever byte
            // order the data were sent in.
            QVERIFY(decodedPixels(got) == decodedPixels(*source));
            // Only data that were not converted have to match element by element; for converted
            // ones the pixels above are the measure.
            if (!target) {
                QCOMPARE(Dicom::printDataset(got), Dicom::printDataset(*source));
            }
        }
    }

    // storescp, accepting every syntax, keeps what each target made of the sources: lossless targets give the
    // same pixels under the same SOP Instance UID; lossy ones arrive under a new UID, marked lossy.
    void storescpKeepsEveryTarget_data() { addTargetRows(); }

    // A lossy target leaves two kinds of entries among those received: images under UIDs that no
    // source has, and the source without pixels under its own. The two loops at the end check them
    // from both sides, first from the sources and then from what was received.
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
        // The option +xa makes storescp accept all the transfer syntaxes it supports; without it
        // the compressed targets would be refused.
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
        // Goes over what was received, not over the sources, since images coded lossily are not
        // found under their source's UID.
        for (const auto& [uid, syntax] : received.syntaxes) {
            QCOMPARE(syntax, uidOf(target));
        }
        const bool lossy =
            target == TransferSyntax::JpegLossy8Bit || target == TransferSyntax::JpegLossy12Bit;
        for (const auto& [uid, source] : sources) {
            const bool hasPixels = source->tagExists(DCM_PixelData);
            // With JPEG Lossy (8-bit), for example, the grey and the RGB image must be missing
            // under their old UIDs, while the source without pixels has nothing to code, keeps its
            // UID and goes on to the checks below.
            if (lossy && hasPixels) {
                QVERIFY(!received.datasets.count(uid));
                continue;
            }
            QVERIFY(received.datasets.count(uid));
            QVERIFY(decodedPixels(*received.datasets.at(uid)) == decodedPixels(*source));
        }
        for (const auto& [uid, got] : received.datasets) {
            // An unknown UID is a renamed image, which is allowed only for a lossy target. For a
            // lossless one the first check fails, so a needless new UID is caught here too.
            if (!sources.count(uid)) {
                QVERIFY(lossy);
                QCOMPARE(stringOf(*got, DCM_LossyImageCompression), std::string("01"));
            }
        }
    }

    // storescp takes only uncompressed data: compressed files go decoded on the uncompressed context, with a
    // warning naming the file and the syntax; lossy data stay marked lossy.
    void uncompressedAlternative_data() { addModeRows(); }

    // No target is set, so any decoding comes from what the peer accepts, not from the
    // configuration.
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
                // The method and ratio go as well, so that the method expected after the transfer
                // can only have been written by the conversion.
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
            // The syntax named is the file's own: for the JPEG source, coded with Process 1, the
            // warning ends in 1.2.840.10008.1.2.4.50.
            expectedWarnings
                << QString("Sending file '%1' as 1.2.840.10008.1.2.1 since the peer does not accept its "
                           "transfer syntax %2")
                       .arg(paths.at(uid), DcmXfer(source->getCurrentXfer()).getXferID());
            QVERIFY(received.datasets.count(uid));
            DcmDataset& got = *received.datasets.at(uid);
            QCOMPARE(received.syntaxes.at(uid), std::string(UID_LittleEndianExplicitTransferSyntax));
            QVERIFY(decodedPixels(got) == decodedPixels(*source));
            // Only the JPEG source is lossy. The JPEG 2000 and RLE sources must arrive with both
            // attributes empty, so a mark put on every decoded file would fail here.
            const bool lossy = source->getCurrentXfer() == EXS_JPEGProcess1;
            QCOMPARE(stringOf(got, DCM_LossyImageCompression), std::string(lossy ? "01" : ""));
            QCOMPARE(stringOf(got, DCM_LossyImageCompressionMethod), std::string(lossy ? "ISO_10918_1" : ""));
        }
        // The expected warnings were built in the order of the UIDs, the real ones come in the
        // order of the work, which parallel sending does not fix. Sorting both leaves only their
        // content to compare.
        QStringList warnings = run.warnings();
        warnings.sort();
        expectedWarnings.sort();
        QCOMPARE(warnings, expectedWarnings);
        // A record holds the syntax the data were sent in, not the one of the file on disk.
        for (const StoreRecord& record : run.report.records) {
            QCOMPARE(record.transferSyntaxUid, std::string(UID_LittleEndianExplicitTransferSyntax));
        }
    }

    // Every target of the catalogue reaches a peer that takes it: the data go in that syntax, and data coded
    // lossily go under their new SOP Instance UID.
    void everyTargetGoesInItsSyntax_data() { addTargetRows(); }

    // The sources are kept by kind only, since the peer reports UIDs and syntaxes and no pixels
    // are compared.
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
        // SOP Instance UID to transfer syntax UID. Being a multimap it keeps an instance stored
        // twice as two entries, which the size check below then catches.
        const QMultiMap<QString, QString> stored = storedByPeer(peer);
        QCOMPARE(stored.size(), 4);
        const bool lossyTarget =
            target == TransferSyntax::JpegLossy8Bit || target == TransferSyntax::JpegLossy12Bit;
        // The record has to carry the UID that was sent, new or old: value() gives an empty string
        // for a UID the peer did not store, and the comparison fails.
        for (const StoreRecord& record : run.report.records) {
            QCOMPARE(record.transferSyntaxUid, uidOf(target));
            QCOMPARE(stored.value(QString::fromStdString(record.sopInstanceUid)),
                     QString::fromStdString(uidOf(target)));
        }
        // Counts the source UIDs the peer never saw. A lossy target renames the grey, the RGB and
        // the JPEG 2000 image but not the source without pixels, which makes 3; any other target
        // must rename none.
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
        // Adds one for each source whose own syntax is not the target. Explicit VR Little Endian
        // gives 1 (the JPEG 2000 file), JPEG 2000 Lossless gives 3 (the others), and any other
        // target gives 4.
        int differing = 0;
        for (const auto& [uid, source] : sources) {
            const std::string own = source == Source::Jpeg2000
                                        ? uidOf(TransferSyntax::Jpeg2000Lossless)
                                        : uidOf(TransferSyntax::ExplicitVrLittleEndian);
            differing += own != uidOf(target);
        }
        QCOMPARE(converting, differing);
    }
    // With "Convert" off a compressed file that the peer accepts as it is goes as it is: the peer holds the
    // same syntax and the same compressed bytes, and nothing is said about it.
    void compressedFilesGoAsTheyAre_data() { addModeRows(); }

    // Also expects no warnings at all, in contrast to the run against a storescp that takes only
    // uncompressed data.
    void compressedFilesGoAsTheyAre()
    {
        QFETCH(Mode, mode);
        Folder folder;
        std::map<std::string, std::unique_ptr<DcmDataset>> sources;
        int n = 0;
        for (Source source : {Source::Jpeg2000, Source::Jpeg, Source::Rle}) {
            auto dataset = makeSource(source);
            // std::move is only a cast here. The pointer is taken over inside the assignment,
            // after add has written the data set and returned the key, so using the data set in
            // the same statement is sound.
            sources[folder.add(QString("c%1.dcm").arg(n++), *dataset)] = std::move(dataset);
        }
        StoreScp storescp("STORESCP", QProcessEnvironment::systemEnvironment(), QStringList{"+xa"});
        QVERIFY(storescp.port());
        StoreRun run(storeConfig(storescp.port(), mode, {folder.path()}, "STORESCP"));
        run.run();

        QCOMPARE(run.errors(), QStringList());
        QCOMPARE(run.warnings(), QStringList());
        QCOMPARE(run.counts(), QString("3/0/0/0/0"));
        const Received received = receivedBy(storescp);
        QCOMPARE(received.datasets.size(), sources.size());
        for (const auto& [uid, source] : sources) {
            QVERIFY(received.datasets.count(uid));
            const E_TransferSyntax own = source->getCurrentXfer();
            QCOMPARE(received.syntaxes.at(uid), std::string(DcmXfer(own).getXferID()));
            // Compares the compressed items themselves. Equal decoded pixels would not show
            // whether the data had been decoded and coded again on the way.
            QVERIFY(J2kTest::items(*received.datasets.at(uid), own) == J2kTest::items(*source, own));
        }
    }

    // With "Convert" off a compressed file goes in its own syntax or decompressed, never coded into another
    // compressed syntax that the peer happens to take for its SOP class: a JPEG 2000 file that shares its
    // association with a JPEG-LS one, sent to a peer that takes JPEG-LS only, fails with words that say why.
    void anotherCompressedSyntaxIsNeverUsed_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("error");
        const QString sc = UID_SecondaryCaptureImageStorage;
        // In one association the JPEG-LS file's context is proposed for the same SOP class and
        // accepted, so the message can name a syntax that the peer takes for the class.
        QTest::newRow("single association") << Mode::Single
                                            << "Store failed: The peer accepts SOP class " + sc +
                                                   " only in JPEG-LS Lossless, neither in the file's own "
                                                   "JPEG 2000 Lossless nor uncompressed; "
                                                   "the file is not coded anew";
        // When each file has an association of its own, the JPEG 2000 file proposes its own syntax
        // and the uncompressed ones. The peer refuses them all, so the message lists the proposals
        // instead.
        const QString none = "Store failed: The peer accepts none of the presentation contexts proposed: SOP "
                             "class " +
                             sc + " in JPEG 2000 Lossless; SOP class " + sc +
                             " in Explicit VR Little Endian, Implicit VR Little Endian";
        QTest::newRow("one at a time") << Mode::OneAtATime << none;
        QTest::newRow("parallel") << Mode::Parallel << none;
    }

    void anotherCompressedSyntaxIsNeverUsed()
    {
        QFETCH(Mode, mode);
        QFETCH(QString, error);
        Folder folder;
        // The names sort the JPEG 2000 file before the JPEG-LS one; the checks at the end expect
        // its record at the front.
        const std::string j2k = folder.add("a-j2k.dcm", *makeSource(Source::Jpeg2000));
        auto jpegLs = makeSource(Source::Mono8);
        Reporter reporter;
        // Has to come before the file is added, since add writes the data set as it stands and
        // returns its UID. The conversion is lossless, so the pixels stay the same.
        Dicom::convertDataset(*jpegLs, TransferSyntax::JpegLsLossless, reporter);
        const std::string jls = folder.add("b-jls.dcm", *jpegLs);

        // Refuses every syntax but JPEG-LS Lossless, the uncompressed ones included, which takes
        // away the fallback of sending the file decoded.
        TestPeer peer({"--accept-syntax", QString::fromStdString(uidOf(TransferSyntax::JpegLsLossless))});
        QVERIFY(peer.port());
        StoreRun run(storeConfig(peer.port(), mode, {folder.path()}));
        run.run();

        // One file sent, one failed: the failure of the JPEG 2000 file must not stop the JPEG-LS
        // one.
        QCOMPARE(run.counts(), QString("1/0/1/0/0"));
        QCOMPARE(run.errors(), QStringList{error});
        const QMultiMap<QString, QString> stored = storedByPeer(peer);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.value(QString::fromStdString(jls)),
                 QString::fromStdString(uidOf(TransferSyntax::JpegLsLossless)));
        QCOMPARE(run.report.records.front().outcome, StoreOutcome::Failed);
        QCOMPARE(run.report.records.front().sopInstanceUid, j2k);
    }

    // "Convert" on with a syntax that the peer refuses: the files go uncompressed, converted from the files
    // themselves (a lossy target codes nothing, so the pixels and the SOP Instance UID stay), with a Warning
    // per SOP class that names what the peer refused and a count at the end of the summary.
    void refusedTargetGoesUncompressed_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<TransferSyntax>("target");
        for (Mode mode : allModes()) {
            // One lossless and one lossy target: with the lossy one, unchanged UIDs and a missing
            // lossy mark show that the refused coding was never applied.
            for (TransferSyntax target : {TransferSyntax::Jpeg2000Lossless, TransferSyntax::JpegLossy8Bit}) {
                QTest::newRow(
                    qPrintable(modeName(mode) + ", " + QString::fromStdString(transferSyntaxName(target))))
                    << mode << target;
            }
        }
    }

    void refusedTargetGoesUncompressed()
    {
        QFETCH(Mode, mode);
        QFETCH(TransferSyntax, target);
        Folder folder;
        std::map<std::string, std::unique_ptr<DcmDataset>> sources;
        int n = 0;
        for (Source source : {Source::Mono8, Source::Rgb8, Source::Jpeg2000, Source::NoPixels}) {
            auto dataset = makeSource(source);
            if (source == Source::Rgb8) {
                // Puts the RGB image into a second SOP class, so that the run has to give two
                // warnings: one for the single CT file and one for the three Secondary Capture
                // files. It must be set before the file is written below.
                dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
            }
            sources[folder.add(QString("s%1.dcm").arg(n++), *dataset)] = std::move(dataset);
        }
        // Started without +xa, so it refuses both targets and takes the uncompressed syntaxes.
        StoreScp storescp;
        QVERIFY(storescp.port());
        StoreTaskConfig config = storeConfig(storescp.port(), mode, {folder.path()}, "STORESCP");
        config.target = target;
        StoreRun run(std::move(config));
        run.run();

        QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors().join('\n')));
        QCOMPARE(run.counts(), QString("4/0/0/0/0"));
        const QString refused =
            target == TransferSyntax::Jpeg2000Lossless ? "JPEG 2000 Lossless" : "JPEG Lossy (8-bit)";
        QStringList warnings = run.warnings();
        // The expected list is written in sorted order: the texts differ only in the class UID,
        // and CT, ending in .1.1.2, sorts before Secondary Capture, ending in .1.1.7.
        warnings.sort();
        QCOMPARE(
            warnings,
            (QStringList{
                QString("The peer refused %1 for SOP class %2: its files go as Explicit VR Little Endian")
                    .arg(refused, UID_CTImageStorage),
                QString("The peer refused %1 for SOP class %2: its files go as Explicit VR Little Endian")
                    .arg(refused, UID_SecondaryCaptureImageStorage)}));
        // The count covers both SOP classes together and includes the source without pixels, hence
        // 4. The summary has to be the last Info line of the run.
        QVERIFY2(
            run.infos().last().endsWith("; 4 sent as Explicit VR Little Endian: the peer refused " + refused),
            qPrintable(run.infos().last()));
        QCOMPARE(run.infos().last(), QString::fromStdString(summaryText(run.report.summary)));

        const Received received = receivedBy(storescp);
        QCOMPARE(received.datasets.size(), sources.size());
        // Looks up every source under its original UID, also for the lossy target. None of these
        // sources is lossy itself, so the mark must be empty in all of them.
        for (const auto& [uid, source] : sources) {
            QVERIFY(received.datasets.count(uid));
            QCOMPARE(received.syntaxes.at(uid), std::string(UID_LittleEndianExplicitTransferSyntax));
            QVERIFY(decodedPixels(*received.datasets.at(uid)) == decodedPixels(*source));
            QCOMPARE(stringOf(*received.datasets.at(uid), DCM_LossyImageCompression), std::string());
        }
        for (const StoreRecord& record : run.report.records) {
            QCOMPARE(record.transferSyntaxUid, std::string(UID_LittleEndianExplicitTransferSyntax));
        }
    }

    // A peer that accepts nothing for a SOP class fails its files with words that name the class and the
    // syntaxes proposed; the files of other classes go.
    void classAcceptedInNothingIsNamed_data() { addModeRows(); }

    // Two files, one in a class that the peer is told to refuse and one in the default class of
    // addDicom, which it accepts.
    void classAcceptedInNothingIsNamed()
    {
        QFETCH(Mode, mode);
        Folder folder;
        const std::string refusedClass = "1.2.826.0.1.5550199.99.7";
        folder.addDicom("a.dcm", refusedClass);
        folder.addDicom("b.dcm");
        TestPeer peer({"--refuse", QString::fromStdString(refusedClass)});
        QVERIFY(peer.port());
        StoreTaskConfig config = storeConfig(peer.port(), mode, {folder.path()});
        // With a target set, the proposals for the refused class hold the target besides the
        // uncompressed syntaxes, so the error has to name all three.
        config.target = TransferSyntax::Jpeg2000Lossless;
        StoreRun run(std::move(config));
        run.run();

        QCOMPARE(run.counts(), QString("1/0/1/0/0"));
        QCOMPARE(run.errors().size(), 1);
        const QString error = run.errors().front();
        // Looks for the parts that matter and not for the whole text, so the wording around them
        // and their order are left open.
        for (const QString& part :
             {QString::fromStdString(refusedClass), QString("JPEG 2000 Lossless"),
              QString("Explicit VR Little Endian"), QString("Implicit VR Little Endian")}) {
            QVERIFY2(error.contains(part), qPrintable(error));
        }
        // The instance stored is the file of the accepted class; the refused class must not hold
        // it back.
        QCOMPARE(storedByPeer(peer).size(), 1);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(StorePeersTest)
#include "tst_storepeers.moc"
