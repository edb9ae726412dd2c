#include "dicom/Convert.h"

#include "dicom/Exception.h"
#include "tasks/Reporter.h"

#include "dcmj2k/djdecode.h"
#include "dcmj2k/djencode.h"
#include "dcmj2k/j2kparallel.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimage/diregist.h> // colour images for the lossy JPEG and JPEG-LS encoders
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace Quillon::Dicom {

namespace {

std::atomic<bool> registered{false};

// Conversions running now. The codecs must not be removed under a conversion, so at exit they are left in
// place when a job that the program did not wait for is still converting.
std::atomic<int> conversionsInFlight{0};

class InFlight
{
public:
    InFlight() { ++conversionsInFlight; }
    ~InFlight() { --conversionsInFlight; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

void cleanupCodecs()
{
    if (conversionsInFlight.load() != 0) {
        return;
    }
    DcmRLEDecoderRegistration::cleanup();
    DcmRLEEncoderRegistration::cleanup();
    DJDecoderRegistration::cleanup();
    DJEncoderRegistration::cleanup();
    DJLSDecoderRegistration::cleanup();
    DJLSEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
}

void registerCodecs()
{
    DcmRLEEncoderRegistration::registerCodecs(OFFalse, 0, OFTrue, OFFalse);
    DcmRLEDecoderRegistration::registerCodecs(OFFalse, OFFalse);
    DJDecoderRegistration::registerCodecs();
    // Lossy JPEG of colour images is chroma-subsampled 4:2:2 and labelled YBR_FULL_422. A grey image with
    // more bits than the process codes (8 or 12) is mapped into them from the range its values use, and the
    // new Rescale Slope and Intercept map the coded values back to the original ones, so that the values keep
    // their meaning (without them the encoder only adapts the window and the values are lost).
    const OFBool useModalityRescale = OFTrue;
    DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_default, OFFalse, 0, 0, 0, OFTrue, ESS_422,
                                          OFTrue, OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, OFTrue,
                                          useModalityRescale, OFFalse, OFFalse, OFTrue);
    DJLSDecoderRegistration::registerCodecs();
    // Raw encoding: the toolkit's cooked JPEG-LS encoder pads an odd-length codestream with a zero byte after
    // the end-of-image marker instead of the standard 0xFF fill before it, and its own decoder then refuses
    // the data as "trailing data after image". The raw encoder pads as the standard says.
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse);
    DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_restore, OFFalse);
    DJ2KEncoderRegistration::registerCodecs(OFTrue, 0, OFTrue, EJ2KUC_default, OFFalse);
    std::atexit(cleanupCodecs);
    registered.store(true);
}

// The bits stored of an image and, for a grey one, the slope from its stored values to its modality values (1
// when none; colour images have none).
struct ValueScale
{
    explicit ValueScale(DcmDataset& dataset)
    {
        dataset.findAndGetUint16(DCM_BitsStored, bitsStored);
        Uint16 samplesPerPixel = 1;
        dataset.findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
        grey = samplesPerPixel == 1;
        if (dataset.findAndGetFloat64(DCM_RescaleSlope, slope).bad()) {
            slope = 1;
        }
    }
    Uint16 bitsStored = 0;
    bool grey = true;
    Float64 slope = 1;
};

// Lossy JPEG codes 8 or 12 bits. An image whose values span more is scaled into them, with a coarser step
// between its values, and it says so; grey values that fit are only shifted and keep every step.
void reportScaledValues(DcmDataset& dataset, const ValueScale& before, TransferSyntax target,
                        Reporter& reporter)
{
    const ValueScale after(dataset);
    if (after.bitsStored >= before.bitsStored || (after.grey && after.slope == before.slope)) {
        return;
    }
    OFString slope;
    OFString intercept;
    dataset.findAndGetOFString(DCM_RescaleSlope, slope);
    dataset.findAndGetOFString(DCM_RescaleIntercept, intercept);
    std::string text =
        fmt::format("{} keeps {} of the image's {} bits stored: its values are scaled into them",
                    transferSyntaxName(target), after.bitsStored, before.bitsStored);
    if (!slope.empty()) {
        text += fmt::format(" (Rescale Slope {}, Rescale Intercept {})", slope.c_str(), intercept.c_str());
    }
    reporter.info(text);
}

} // namespace

void registerCodecsOnce()
{
    // A function-local static is initialised once; threads that arrive meanwhile wait for it.
    static const bool done = [] {
        registerCodecs();
        return true;
    }();
    (void)done;
}

bool codecsRegistered()
{
    return registered.load();
}

void convertDataset(DcmDataset& dataset, TransferSyntax target, Reporter& reporter, unsigned codecThreads)
{
    const DcmXfer current(dataset.getCurrentXfer());
    const std::string targetUid = transferSyntaxUid(target);
    const DcmXfer wanted(targetUid.c_str());
    if (current.getXfer() == wanted.getXfer()) {
        return;
    }

    registerCodecsOnce();
    const InFlight inFlight;
    // Every codec below draws its threads from this lease: the JPEG 2000 codec uses what it holds, the
    // others code on the calling thread alone.
    const J2kParallel::ThreadLease lease(codecThreads);
    const ValueScale before(dataset);
    const auto start = std::chrono::steady_clock::now();
    const OFCondition cond = dataset.chooseRepresentation(wanted.getXfer(), nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (cond.bad() || dataset.getCurrentXfer() != wanted.getXfer()) {
        throw Exception(fmt::format("Failed to convert dataset from '{}' to '{}': {}", current.getXferID(),
                                    targetUid,
                                    cond.bad() ? cond.text() : "the toolkit kept the former encoding"));
    }
    reportScaledValues(dataset, before, target, reporter);
    reporter.debug(fmt::format("Conversion from '{}' to '{}' took {} ms", current.getXferID(), targetUid,
                               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

} // namespace Quillon::Dicom
