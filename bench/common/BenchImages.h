#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QFile>
#include <QString>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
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

// The process's peak resident memory so far, in KiB.
inline long peakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The frames of the benchmarks' large multi-frame image: 512 x 512 pixels of 16 bits.
constexpr std::uint32_t largeFrameRows = 512;
constexpr std::uint32_t largeFrameColumns = 512;
constexpr std::uint32_t largeFrameBytes = largeFrameRows * largeFrameColumns * 2;

// Writes a multi-frame grey image of `frames` large frames: everything but the pixel data with the toolkit,
// then the pixel data element (the last of the data set) appended frame by frame, so that making the file
// does not itself raise the process's peak memory. Every byte of frame i is frameByte(i). Throws
// std::runtime_error when the file cannot be written.
inline void writeLargeMultiFrameFile(const std::string& path, const std::string& sopInstanceUid,
                                     std::uint32_t frames,
                                     const std::function<char(std::uint32_t)>& frameByte)
{
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str());
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset.putAndInsertString(DCM_PatientName, "M\xfcller^J\xf6rg");
    dataset.putAndInsertString(DCM_PatientID, "BENCH");
    dataset.putAndInsertString(DCM_Modality, "OT");
    dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset.putAndInsertUint16(DCM_Rows, largeFrameRows);
    dataset.putAndInsertUint16(DCM_Columns, largeFrameColumns);
    dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset.putAndInsertUint16(DCM_BitsStored, 16);
    dataset.putAndInsertUint16(DCM_HighBit, 15);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    const OFCondition saved = file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
    if (saved.bad()) {
        throw std::runtime_error("Writing " + path + " failed: " + saved.text());
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const auto putLittleEndian = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    putLittleEndian(0x7fe0, 2);
    putLittleEndian(0x0010, 2);
    out.write("OW\0\0", 4);
    putLittleEndian(largeFrameBytes * frames, 4);
    std::vector<char> frame(largeFrameBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), frameByte(i));
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
    if (!out) {
        throw std::runtime_error("Writing the pixel data of " + path + " failed");
    }
}

} // namespace Bench
