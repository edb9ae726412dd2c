#include "MessageLog.h"
#include "StoreTestData.h"

#include "dicom/Convert.h"
#include "dicom/Exception.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmimgle/dipixel.h>

#include "dcmj2k/j2kparallel.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace Quillon;
using namespace StoreTest;

Q_DECLARE_METATYPE(StoreTest::Source)
Q_DECLARE_METATYPE(Quillon::TransferSyntax)
Q_DECLARE_METATYPE(std::shared_ptr<DcmDataset>)

namespace {

const std::vector<Source> allSources{Source::Mono8,    Source::Signed16, Source::Rgb8,    Source::Jpeg,
                                     Source::Jpeg2000, Source::Rle,      Source::NoPixels};

std::string currentUid(DcmDataset& dataset)
{
    return DcmXfer(dataset.getCurrentXfer()).getXferID();
}

// The values of an image as the toolkit decodes them: for grey images the modality values (the stored values
// through Rescale Slope and Intercept), for colour images the RGB samples at 8 bits, whatever the colour
// model and planar configuration it is coded in. peak: the width of the range the values can take.
struct ImageValues
{
    std::vector<double> values;
    double peak = 0;
};

template <typename T> void appendValues(const void* data, unsigned long count, std::vector<double>& values)
{
    const T* samples = static_cast<const T*>(data);
    values.insert(values.end(), samples, samples + count);
}

ImageValues decodedValues(const DcmDataset& dataset)
{
    Dicom::registerCodecsOnce();
    DcmDataset copy(dataset);
    DicomImage image(&copy, copy.getCurrentXfer());
    ImageValues result;
    if (image.getStatus() != EIS_Normal) {
        return result;
    }
    if (!image.isMonochrome()) {
        const auto* rgb = static_cast<const Uint8*>(image.getOutputData(8));
        if (rgb != nullptr) {
            result.values.assign(rgb, rgb + image.getOutputDataSize(8));
        }
        result.peak = 255;
        return result;
    }
    double lowest = 0;
    double highest = 0;
    const DiPixel* pixels = image.getInterData();
    if (pixels == nullptr || !image.getMinMaxValues(lowest, highest, 1)) {
        return result;
    }
    result.peak = highest - lowest;
    switch (pixels->getRepresentation()) {
    case EPR_Uint8:
        appendValues<Uint8>(pixels->getData(), pixels->getCount(), result.values);
        break;
    case EPR_Sint8:
        appendValues<Sint8>(pixels->getData(), pixels->getCount(), result.values);
        break;
    case EPR_Uint16:
        appendValues<Uint16>(pixels->getData(), pixels->getCount(), result.values);
        break;
    case EPR_Sint16:
        appendValues<Sint16>(pixels->getData(), pixels->getCount(), result.values);
        break;
    case EPR_Uint32:
        appendValues<Uint32>(pixels->getData(), pixels->getCount(), result.values);
        break;
    case EPR_Sint32:
        appendValues<Sint32>(pixels->getData(), pixels->getCount(), result.values);
        break;
    }
    return result;
}

// The peak signal-to-noise ratio of the lossy values against the original ones, in dB.
double psnr(const std::vector<double>& original, const std::vector<double>& lossy, double peak)
{
    double squares = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        squares += (original[i] - lossy[i]) * (original[i] - lossy[i]);
    }
    const double meanSquare = squares / static_cast<double>(original.size());
    return meanSquare == 0 ? std::numeric_limits<double>::infinity()
                           : 10 * std::log10(peak * peak / meanSquare);
}

// An RGB image of 8 or 16 bits whose colours change smoothly across it, with noise in the lowest bits of each
// sample (three of 8 bits, eleven of 16).
std::shared_ptr<DcmDataset> smoothColour(Uint16 planarConfiguration, Uint16 bits = 8)
{
    J2kTest::ImageLayout layout = bits == 8 ? J2kTest::rgb8(planarConfiguration) : J2kTest::rgb16();
    layout.planarConfiguration = planarConfiguration;
    const std::size_t pixelCount = std::size_t(layout.columns) * layout.rows;
    std::vector<Uint16> samples(pixelCount * 3);
    Uint32 state = 12345;
    for (Uint16 y = 0; y < layout.rows; ++y) {
        for (Uint16 x = 0; x < layout.columns; ++x) {
            const Uint32 smooth[3] = {40U + 2 * x, 30U + 3 * y, 200U - x - y};
            for (int s = 0; s < 3; ++s) {
                state = state * 1664525U + 1013904223U;
                const std::size_t pixel = std::size_t(y) * layout.columns + x;
                const std::size_t index = planarConfiguration == 0 ? pixel * 3 + s : s * pixelCount + pixel;
                samples[index] = static_cast<Uint16>((smooth[s] << (bits - 8)) + (state >> (37 - bits)));
            }
        }
    }
    J2kTest::Bytes pixels(samples.size() * bits / 8);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (bits == 8) {
            pixels[i] = static_cast<Uint8>(samples[i]);
        } else {
            std::memcpy(&pixels[2 * i], &samples[i], 2);
        }
    }
    return J2kTest::makeDataset(layout, pixels);
}

// The image with 16 bits stored, its values unchanged.
std::shared_ptr<DcmDataset> within16Bits(std::shared_ptr<DcmDataset> dataset)
{
    dataset->putAndInsertUint16(DCM_BitsStored, 16);
    dataset->putAndInsertUint16(DCM_HighBit, 15);
    return dataset;
}

std::shared_ptr<DcmDataset> convertedTo(std::shared_ptr<DcmDataset> dataset, TransferSyntax target)
{
    Reporter reporter;
    Dicom::convertDataset(*dataset, target, reporter);
    return dataset;
}

// The threads of this process now, as the kernel counts them.
int threadsOfThisProcess()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:")) {
            return line.mid(8).trimmed().toInt();
        }
    }
    return -1;
}

} // namespace

class ConvertTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { J2kTest::quietLogs(); }

    // Runs first, before anything in this process has registered a codec.
    void sameSyntaxDoesNothing()
    {
        auto dataset = J2kTest::makeDataset(J2kTest::mono8());
        Reporter reporter;
        MessageLog log(reporter);
        Dicom::convertDataset(*dataset, TransferSyntax::ExplicitVrLittleEndian, reporter);
        QVERIFY(log.messages.isEmpty());
        QVERIFY(!Dicom::codecsRegistered());
    }

    // The first real conversion of the process registers the codecs; two threads get there together.
    void twoThreadsConvertTogetherOnFirstUse()
    {
        QVERIFY(!Dicom::codecsRegistered());
        auto first = J2kTest::makeDataset(J2kTest::ct16(true));
        auto second = J2kTest::makeDataset(J2kTest::rgb8());
        std::string failures;
        auto convert = [&failures](DcmDataset& dataset, TransferSyntax target) {
            Reporter reporter;
            try {
                Dicom::convertDataset(dataset, target, reporter);
            } catch (const std::exception& e) {
                failures += e.what();
            }
        };
        std::thread a(convert, std::ref(*first), TransferSyntax::Jpeg2000Lossless);
        std::thread b(convert, std::ref(*second), TransferSyntax::JpegLsLossless);
        a.join();
        b.join();
        QCOMPARE(QString::fromStdString(failures), QString());
        QVERIFY(Dicom::codecsRegistered());
        QCOMPARE(currentUid(*first), transferSyntaxUid(TransferSyntax::Jpeg2000Lossless));
        QCOMPARE(currentUid(*second), transferSyntaxUid(TransferSyntax::JpegLsLossless));
    }

    // Every source against every target. Lossless targets give back the source's pixels unchanged; the two
    // lossy JPEG targets mark the result lossy and give it a new SOP Instance UID; JPEG 2000 Lossy and
    // JPEG-LS Lossy code without loss under their lossy UIDs (the encoders' defaults).
    // How close the lossy values stay is checked on images made for it below.
    void matrix_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addColumn<TransferSyntax>("target");
        QTest::addColumn<bool>("lossy");
        for (Source source : allSources) {
            for (int t = 0; t <= static_cast<int>(TransferSyntax::RleLossless); ++t) {
                const auto target = static_cast<TransferSyntax>(t);
                const bool lossyTarget =
                    target == TransferSyntax::JpegLossy8Bit || target == TransferSyntax::JpegLossy12Bit;
                const bool alreadyThere = source == Source::Jpeg && target == TransferSyntax::JpegLossy8Bit;
                const bool lossy = lossyTarget && !alreadyThere && source != Source::NoPixels;
                const QString name =
                    sourceName(source) + " to " + QString::fromStdString(transferSyntaxName(target));
                QTest::newRow(qPrintable(name)) << source << target << lossy;
            }
        }
    }

    void matrix()
    {
        QFETCH(Source, source);
        QFETCH(TransferSyntax, target);
        QFETCH(bool, lossy);

        auto original = makeSource(source);
        auto dataset = std::make_unique<DcmDataset>(*original);
        const std::string sourceUid = currentUid(*dataset);
        Reporter reporter;
        MessageLog log(reporter);
        Dicom::convertDataset(*dataset, target, reporter);

        QCOMPARE(currentUid(*dataset), transferSyntaxUid(target));
        if (sourceUid == transferSyntaxUid(target)) {
            QVERIFY(log.messages.isEmpty());
        } else {
            // A 16-bit image coded as lossy JPEG is scaled into fewer bits, and an Info line says so first.
            const bool narrowed = lossy && (source == Source::Signed16 || source == Source::Jpeg2000);
            QCOMPARE(log.messages.size(), narrowed ? 2 : 1);
            QCOMPARE(log.messages[0].category, narrowed ? MessageCategory::Info : MessageCategory::Debug);
            QCOMPARE(log.messages.back().category, MessageCategory::Debug);
            QVERIFY2(log.messages.back().text.contains(
                         QRegularExpression(QString("^Conversion from '%1' to '%2' took \\d+ ms$")
                                                .arg(QString::fromStdString(sourceUid),
                                                     QString::fromStdString(transferSyntaxUid(target))))),
                     qPrintable(log.messages.back().text));
        }

        const J2kTest::Bytes before = decodedPixels(*original);
        const J2kTest::Bytes after = decodedPixels(*dataset);
        if (source == Source::NoPixels) {
            QVERIFY(!dataset->tagExists(DCM_PixelData));
            return;
        }
        QVERIFY(!after.empty());
        const std::string instanceBefore = stringOf(*original, DCM_SOPInstanceUID);
        const std::string instanceAfter = stringOf(*dataset, DCM_SOPInstanceUID);
        if (lossy) {
            QCOMPARE(stringOf(*dataset, DCM_LossyImageCompression), std::string("01"));
            QVERIFY(instanceAfter != instanceBefore);
            const bool colour = source == Source::Rgb8 || source == Source::Rle;
            QCOMPARE(stringOf(*dataset, DCM_PhotometricInterpretation),
                     std::string(colour ? "YBR_FULL_422" : "MONOCHROME2"));
        } else {
            QVERIFY(after == before);
            QCOMPARE(instanceAfter, instanceBefore);
            QCOMPARE(stringOf(*dataset, DCM_LossyImageCompression),
                     stringOf(*original, DCM_LossyImageCompression));
        }
    }

    // A lossy round trip keeps the values within a stated error: the peak signal-to-noise ratio against the
    // original values, both decoded by the toolkit (grey images as modality values, through any Rescale Slope
    // and Intercept; colour images as RGB, whatever colour model and planar configuration they are coded in),
    // is 35 dB or more at the default quality. The bound is set by the weakest image: grey 8-bit noise over
    // its whole range comes back at about 36 dB; the others give 38 to 85 dB. Grey values that span more
    // bits than the process codes are scaled into them, and the new Rescale Slope and Intercept keep their
    // meaning. The colour images change smoothly, as photographs do: the 4:2:2 chroma subsampling halves
    // the colour resolution, which noise drawn in each channel apart (the matrix's RGB source) does not
    // survive (about 14 dB), whatever the coder.
    void lossyJpegKeepsTheValues_data()
    {
        QTest::addColumn<std::shared_ptr<DcmDataset>>("original");
        QTest::addColumn<TransferSyntax>("target");
        QTest::addColumn<int>("bitsStored");
        QTest::addColumn<bool>("scaled");
        // Each image with the bits its values span.
        const std::vector<std::tuple<QString, std::shared_ptr<DcmDataset>, int>> images{
            {"8-bit grey", J2kTest::makeDataset(J2kTest::mono8()), 8},
            {"12-bit grey", J2kTest::makeDataset(J2kTest::ct16()), 12},
            {"16-bit grey within 12 bits", within16Bits(J2kTest::makeDataset(J2kTest::ct16())), 12},
            {"16-bit signed grey", J2kTest::makeDataset(J2kTest::ct16(true)), 16},
            {"16-bit signed grey as JPEG 2000", makeSource(Source::Jpeg2000), 16},
            {"RGB", smoothColour(0), 8},
            {"RGB by plane", smoothColour(1), 8},
            {"RGB as RLE", convertedTo(smoothColour(0), TransferSyntax::RleLossless), 8},
            {"16-bit RGB", smoothColour(0, 16), 16},
        };
        for (const auto& [name, original, usedBits] : images) {
            Uint16 bitsStored = 0;
            original->findAndGetUint16(DCM_BitsStored, bitsStored);
            for (TransferSyntax target : {TransferSyntax::JpegLossy8Bit, TransferSyntax::JpegLossy12Bit}) {
                const int codedBits = target == TransferSyntax::JpegLossy8Bit ? 8 : 12;
                const QString row = name + " to " + QString::fromStdString(transferSyntaxName(target));
                QTest::newRow(qPrintable(row))
                    << original << target << int(bitsStored) << (usedBits > codedBits);
            }
        }
    }

    void lossyJpegKeepsTheValues()
    {
        QFETCH(std::shared_ptr<DcmDataset>, original);
        QFETCH(TransferSyntax, target);
        QFETCH(int, bitsStored);
        QFETCH(bool, scaled);
        DcmDataset dataset(*original);
        Reporter reporter;
        MessageLog log(reporter);
        Dicom::convertDataset(dataset, target, reporter);
        QCOMPARE(currentUid(dataset), transferSyntaxUid(target));

        // Values that span more bits than the process codes are scaled into them, with words before the
        // time the conversion took.
        const QString codedBits = target == TransferSyntax::JpegLossy8Bit ? "8" : "12";
        const QString scaling =
            QString("%1 keeps %2 of the image's %3 bits stored: its values are scaled into them")
                .arg(QString::fromStdString(transferSyntaxName(target)), codedBits)
                .arg(bitsStored);
        QCOMPARE(log.messages.size(), scaled ? 2 : 1);
        if (scaled) {
            QCOMPARE(log.messages[0].category, MessageCategory::Info);
            QVERIFY2(log.messages[0].text.startsWith(scaling), qPrintable(log.messages[0].text));
        }

        const ImageValues before = decodedValues(*original);
        const ImageValues after = decodedValues(dataset);
        QVERIFY(!before.values.empty());
        QCOMPARE(after.values.size(), before.values.size());
        const double ratio = psnr(before.values, after.values, before.peak);
        QVERIFY2(ratio >= 35, qPrintable(QString("PSNR %1 dB").arg(ratio)));
    }

    // Conversions on more threads than cores at once share the cores: the codec threads in use together, as
    // the lease counts them and as the kernel sees them beside the callers, are never more than the cores.
    void concurrentConversionsShareTheCores()
    {
        const unsigned cores = J2kParallel::threadBudget();
        const unsigned callers = std::max(4u, 2 * cores);
        J2kTest::ImageLayout layout = J2kTest::ct16();
        layout.columns = 512;
        layout.rows = 512;
        std::vector<std::unique_ptr<DcmDataset>> datasets;
        for (unsigned i = 0; i < callers; ++i) {
            layout.seed = i + 1;
            datasets.push_back(J2kTest::makeDataset(layout));
        }
        Dicom::registerCodecsOnce();
        const int before = threadsOfThisProcess();
        QVERIFY(before > 0);

        std::atomic<bool> done{false};
        std::atomic<int> mostThreads{before};
        std::thread sampler([&] {
            while (!done) {
                mostThreads = std::max(mostThreads.load(), threadsOfThisProcess());
                std::this_thread::yield();
            }
        });
        std::atomic<int> failures{0};
        std::vector<std::thread> converters;
        for (unsigned i = 0; i < callers; ++i) {
            converters.emplace_back([&, i] {
                Reporter reporter;
                try {
                    Dicom::convertDataset(*datasets[i], TransferSyntax::Jpeg2000Lossless, reporter);
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        }
        for (std::thread& converter : converters) {
            converter.join();
        }
        done = true;
        sampler.join();

        QCOMPARE(failures.load(), 0);
        QVERIFY2(J2kParallel::peakLeasedThreads() <= cores,
                 qPrintable(QString::number(J2kParallel::peakLeasedThreads())));
        // Beyond the threads that were there, the sampler and the callers (each waits or codes), the codec
        // may have started threads of its own only within the cores.
        const int codecThreads = mostThreads - before - 1 - static_cast<int>(callers);
        QVERIFY2(codecThreads <= static_cast<int>(cores),
                 qPrintable(QString("%1 codec threads on %2 cores").arg(codecThreads).arg(cores)));
        for (const auto& dataset : datasets) {
            QCOMPARE(currentUid(*dataset), transferSyntaxUid(TransferSyntax::Jpeg2000Lossless));
        }
    }

    void damagedDataFailsWithBothUids()
    {
        const J2kTest::ImageLayout layout = J2kTest::mono8();
        auto dataset = J2kTest::makeEncapsulated(layout, {{}, {0xff, 0x4f, 0xff, 0x51, 0x00, 0x01}});
        Reporter reporter;
        MessageLog log(reporter);
        try {
            Dicom::convertDataset(*dataset, TransferSyntax::ExplicitVrLittleEndian, reporter);
            QFAIL("converting damaged data succeeded");
        } catch (const Dicom::Exception& e) {
            QVERIFY2(
                QString(e.what()).startsWith("Failed to convert dataset from '1.2.840.10008.1.2.4.90' to "
                                             "'1.2.840.10008.1.2.1': "),
                e.what());
            QVERIFY(QString(e.what()).size() > 90);
        }
        QVERIFY(log.messages.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ConvertTest)
#include "tst_convert.moc"
