/*
 * Builds the datasets that the store tests send, and reads and writes them as DICOM files. The
 * uncompressed images come from the J2K test support; the compressed ones are made from those by
 * the program's own conversion, and the dataset without pixels is put together element by element.
 * Decoding back to plain pixel bytes lets a test compare images across transfer syntaxes.
 */
#include "StoreTestData.h"

#include "dicom/Convert.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <stdexcept>

namespace StoreTest {

namespace {

std::unique_ptr<DcmDataset> converted(std::unique_ptr<DcmDataset> dataset, Quillon::TransferSyntax target)
{
    // Nothing is connected to this reporter, so messages from the conversion are dropped. The
    // dataset is changed in place and handed back.
    Quillon::Reporter reporter;
    Quillon::Dicom::convertDataset(*dataset, target, reporter);
    return dataset;
}

} // namespace

QString sourceName(Source source)
{
    switch (source) {
    case Source::Mono8:
        return "8-bit";
    case Source::Signed16:
        return "16-bit signed";
    case Source::Rgb8:
        return "RGB";
    case Source::Jpeg:
        return "JPEG";
    case Source::Jpeg2000:
        return "JPEG 2000";
    case Source::Rle:
        return "RLE";
    case Source::NoPixels:
        return "no pixel data";
    }
    return {};
}

std::unique_ptr<DcmDataset> makeSource(Source source)
{
    using Quillon::TransferSyntax;
    switch (source) {
    case Source::Mono8:
        return J2kTest::makeDataset(J2kTest::mono8());
    case Source::Signed16:
        return J2kTest::makeDataset(J2kTest::ct16(true));
    case Source::Rgb8:
        return J2kTest::makeDataset(J2kTest::rgb8());
    case Source::Jpeg:
        return converted(J2kTest::makeDataset(J2kTest::mono8()), TransferSyntax::JpegLossy8Bit);
    case Source::Jpeg2000:
        return converted(J2kTest::makeDataset(J2kTest::ct16(true)), TransferSyntax::Jpeg2000Lossless);
    case Source::Rle:
        return converted(J2kTest::makeDataset(J2kTest::rgb8()), TransferSyntax::RleLossless);
    case Source::NoPixels:
        return makeDatasetWithoutPixels(UID_SecondaryCaptureImageStorage);
    }
    throw std::logic_error("unknown source");
}

std::unique_ptr<DcmDataset> makeDatasetWithoutPixels(const std::string& sopClassUid)
{
    auto dataset = std::make_unique<DcmDataset>();
    char uid[100];
    dataset->putAndInsertString(DCM_SOPClassUID, sopClassUid.c_str());
    // A new UID on each call, so several files made this way count as different instances.
    dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    dataset->putAndInsertString(DCM_PatientName, "Store^Test");
    dataset->putAndInsertString(DCM_PatientID, "STORE1");
    dataset->putAndInsertString(DCM_Modality, "OT");
    return dataset;
}

J2kTest::Bytes decodedPixels(const DcmDataset& dataset)
{
    // Choosing a representation changes the dataset, so the caller's stays untouched by working on
    // a copy.
    DcmDataset copy(dataset);
    // Compressed pixel data can only be decoded once the codecs are registered.
    Quillon::Dicom::registerCodecsOnce();
    if (copy.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) {
        return {};
    }
    return J2kTest::pixelBytes(copy);
}

bool writeDicomFile(DcmDataset& dataset, const QString& path)
{
    DcmFileFormat file(&dataset);
    // Writing in the current transfer syntax means that nothing is converted on the way to disk.
    return file.saveFile(path.toUtf8().constData(), dataset.getCurrentXfer()).good();
}

std::unique_ptr<DcmDataset> readDataset(const QString& path)
{
    DcmFileFormat file;
    if (file.loadFile(path.toUtf8().constData()).bad()) {
        return nullptr;
    }
    // DCMTK may leave large values in the file until they are used. Loading them first makes the
    // returned copy independent of the file.
    file.loadAllDataIntoMemory();
    return std::make_unique<DcmDataset>(*file.getDataset());
}

} // namespace StoreTest
