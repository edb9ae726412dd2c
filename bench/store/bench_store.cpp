// Store speed, printed as figures and goal lines.
//
// 1. One association, no conversion: 500 files of about 40 KB to storescp (writing to a temporary folder),
//    sent by StoreTask on a single association and by DCMTK's storescu (TCP_NODELAY=1) in the same run.
// 2. Conversion on the machine's cores: 40 CT slices of 512 x 512 x 16 bits to JPEG 2000 lossless in each
// mode
//    against the test peer, compared with the same conversions done one after the other with the codec held
//    to one thread.
//
// Usage: bench_store [files, default 500] [slices, default 40]

#include "StoreScp.h"
#include "TestPeer.h"

#include "dcmj2k/djencode.h"
#include "dicom/Convert.h"
#include "tasks/Reporter.h"
#include "tasks/StoreTask.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

using namespace Quillon;

namespace {

// A CT-like slice of columns x rows 16-bit pixels with a smooth pattern and some noise.
std::unique_ptr<DcmDataset> makeSlice(Uint16 columns, Uint16 rows, unsigned seed)
{
    auto dataset = std::make_unique<DcmDataset>();
    char uid[100];
    dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    dataset->putAndInsertString(DCM_PatientName, "Bench^Store");
    dataset->putAndInsertString(DCM_Modality, "CT");
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset->putAndInsertUint16(DCM_Rows, rows);
    dataset->putAndInsertUint16(DCM_Columns, columns);
    dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset->putAndInsertUint16(DCM_BitsStored, 12);
    dataset->putAndInsertUint16(DCM_HighBit, 11);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint16> pixels(static_cast<std::size_t>(columns) * rows);
    std::mt19937 random(seed);
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < columns; ++x) {
            pixels[y * columns + x] = static_cast<Uint16>((x * 7 + y * 5 + random() % 16) & 0x0fff);
        }
    }
    dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    return dataset;
}

void writeFiles(const QString& folder, int count, Uint16 columns, Uint16 rows)
{
    for (int i = 0; i < count; ++i) {
        DcmFileFormat file(makeSlice(columns, rows, static_cast<unsigned>(i)).get());
        file.saveFile(
            QDir(folder).filePath(QString("f%1.dcm").arg(i, 5, 10, QChar('0'))).toUtf8().constData(),
            EXS_LittleEndianExplicit);
    }
}

// Seconds that a store of the folder takes; -1 when not every file was sent.
double storeSeconds(int port, const std::string& aet, const QString& folder, bool single, bool parallel,
                    std::optional<TransferSyntax> target, std::size_t files)
{
    StoreTaskConfig config;
    config.ownAet = "BENCH";
    config.remote = Dicom::RemoteNode{aet, "127.0.0.1", port};
    config.paths.emplace_back(folder.toStdString());
    config.useSingleAssociation = single;
    config.parallel = parallel;
    config.target = target;
    Reporter reporter; // nobody listens; the messages are still built, as in a real job
    StoreTask task(std::move(config), &reporter);
    StoreReport report;
    QObject::connect(&task, &StoreTask::storeFinished, [&report](const StoreReport& r) { report = r; });
    QElapsedTimer timer;
    timer.start();
    task.run();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    return report.summary.sent == files ? seconds : -1.0;
}

void goal(const char* what, double measured, double target, const char* unit)
{
    std::printf("goal %s: %.1f %s (goal %.1f %s) %s\n", what, measured, unit, target, unit,
                measured >= target ? "met" : "short");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? qMax(1, QString(argv[1]).toInt()) : 500;
    const int slices = argc > 2 ? qMax(1, QString(argv[2]).toInt()) : 40;

    // 1. One association, no conversion.
    QTemporaryDir small;
    writeFiles(small.path(), files, 128, 156); // 39,936 bytes of pixels each
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    StoreScp storescp("STORESCP", environment);
    if (!storescp.port()) {
        std::fprintf(stderr, "storescp did not start\n");
        return 1;
    }
    QProcess storescu;
    storescu.setProcessEnvironment(environment);
    storescu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    storescu.start("storescu", {"-aet", "BENCH", "-aec", "STORESCP", "+sd", "127.0.0.1",
                                QString::number(storescp.port()), small.path()});
    storescu.waitForFinished(600000);
    const double storescuSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const double ours = storeSeconds(storescp.port(), "STORESCP", small.path(), true, false, std::nullopt,
                                     static_cast<std::size_t>(files));
    std::printf("%d files of about 40 KB to storescp on one association\n", files);
    std::printf("storescu (TCP_NODELAY=1): %8.1f files/s\n", files / storescuSeconds);
    if (ours < 0) {
        std::printf("StoreTask: not every file was sent\n");
        return 1;
    }
    std::printf("StoreTask:                %8.1f files/s (ratio %.2f)\n", files / ours,
                storescuSeconds / ours);
    goal("one association, no conversion", files / ours, files / storescuSeconds, "files/s");

    // 2. Conversion to JPEG 2000 lossless.
    QTemporaryDir large;
    writeFiles(large.path(), slices, 512, 512);
    {
        // The same conversions one after the other, the codec held to one thread.
        DJ2KEncoderRegistration::registerCodecs(OFTrue, 0, OFTrue, EJ2KUC_default, OFFalse, 1);
        Reporter reporter;
        timer.restart();
        for (const QString& name : QDir(large.path()).entryList(QDir::Files)) {
            DcmFileFormat file;
            file.loadFile(QDir(large.path()).filePath(name).toUtf8().constData());
            Dicom::convertDataset(*file.getDataset(), TransferSyntax::Jpeg2000Lossless, reporter);
        }
        DJ2KEncoderRegistration::cleanup();
        DJ2KEncoderRegistration::registerCodecs();
    }
    const double oneThread = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    std::printf(
        "%d slices of 512 x 512 x 16 bits to JPEG 2000 lossless, converting only, one thread: %.2f s\n",
        slices, oneThread);
    TestPeer peer({}, 600);
    if (!peer.port()) {
        std::fprintf(stderr, "the test peer did not start\n");
        return 1;
    }
    const struct
    {
        const char* name;
        bool single;
        bool parallel;
    } modes[] = {
        {"one file at a time", false, false}, {"single association", true, false}, {"parallel", false, true}};
    for (const auto& mode : modes) {
        const double seconds =
            storeSeconds(peer.port(), "TESTPEER", large.path(), mode.single, mode.parallel,
                         TransferSyntax::Jpeg2000Lossless, static_cast<std::size_t>(slices));
        if (seconds < 0) {
            std::printf("%s: not every file was sent\n", mode.name);
            continue;
        }
        std::printf("%-20s %.2f s, %.2f x one thread\n", mode.name, seconds, oneThread / seconds);
        goal((std::string("conversion, ") + mode.name).c_str(), oneThread / seconds, 1.6, "x");
    }
    return 0;
}
