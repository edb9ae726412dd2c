#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QFile>
#include <QString>

#include <string>
#include <vector>

namespace Bench {

// The image pixel module of the benchmarks' small grey image: 32 x 32 pixels of 16 bits with 12 stored, each
// pixel `value`, so that a file of it is about 2 KB of pixels and each file's pixels can differ.
inline void putSmallGreyPixels(DcmDataset& dataset, Uint16 value)
{
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset.putAndInsertUint16(DCM_Rows, 32);
    dataset.putAndInsertUint16(DCM_Columns, 32);
    dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset.putAndInsertUint16(DCM_BitsStored, 12);
    dataset.putAndInsertUint16(DCM_HighBit, 11);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    const std::vector<Uint16> pixels(32 * 32, value);
    dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
}

// Writes the benchmarks' small CT image numbered `number` below uidRoot: its own SOP Instance UID, and one
// patient, study and series per hundred numbers.
inline bool writeSmallCtFile(const QString& path, int number, const std::string& uidRoot)
{
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    const std::string group = std::to_string(number / 100);
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, (uidRoot + "1." + std::to_string(number)).c_str());
    d.putAndInsertString(DCM_StudyInstanceUID, (uidRoot + "2." + group).c_str());
    d.putAndInsertString(DCM_SeriesInstanceUID, (uidRoot + "3." + group).c_str());
    d.putAndInsertString(DCM_Modality, "CT");
    d.putAndInsertString(DCM_PatientName, ("Bench^Patient" + group).c_str());
    d.putAndInsertString(DCM_PatientID, ("P" + group).c_str());
    putSmallGreyPixels(d, static_cast<Uint16>(number % 4096));
    return file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

} // namespace Bench
