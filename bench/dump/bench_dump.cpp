// Dumps a 200 MB multi-frame file and prints how long the dump takes and how much memory the process
// needed at its peak. The file is made in a temporary folder and deleted at the end.
//
// The pixel data is streamed to disk in small pieces, so that making the file does not itself raise the
// peak; the peak is read (getrusage, ru_maxrss) before and after the dumps.

#include "dicom/Dump.h"
#include "dicom/Exception.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/core.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t rows = 512;
constexpr std::uint32_t columns = 512;
constexpr std::uint32_t frames = 400;
constexpr std::uint32_t frameBytes = rows * columns * 2;
constexpr std::uint32_t pixelBytes = frameBytes * frames; // 200 MiB
constexpr int runs = 5;

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void putLittleEndian(std::ofstream& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// Writes everything but the pixel data with the toolkit, then appends the pixel data element (the last
// element of the data set) frame by frame.
void makeFile(const fs::path& path)
{
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6.7");
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset.putAndInsertString(DCM_PatientName, "M\xfcller^J\xf6rg");
    dataset.putAndInsertString(DCM_PatientID, "BENCH");
    dataset.putAndInsertString(DCM_Modality, "OT");
    dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset.putAndInsertUint16(DCM_Rows, rows);
    dataset.putAndInsertUint16(DCM_Columns, columns);
    dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset.putAndInsertUint16(DCM_BitsStored, 16);
    dataset.putAndInsertUint16(DCM_HighBit, 15);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    const OFCondition saved = file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
    if (saved.bad()) {
        throw std::runtime_error(fmt::format("Writing {} failed: {}", path.string(), saved.text()));
    }

    std::ofstream out(path, std::ios::binary | std::ios::app);
    putLittleEndian(out, 0x7fe0, 2);
    putLittleEndian(out, 0x0010, 2);
    out.write("OW\0\0", 4);
    putLittleEndian(out, pixelBytes, 4);
    std::vector<char> frame(frameBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), static_cast<char>(i));
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
    if (!out) {
        throw std::runtime_error(fmt::format("Writing the pixel data of {} failed", path.string()));
    }
}

} // namespace

int main()
{
    const fs::path folder = fs::temp_directory_path() / fmt::format("orvane-bench-dump-{}", ::getpid());
    fs::create_directories(folder);
    const fs::path path = folder / "multiframe.dcm";
    int status = EXIT_SUCCESS;
    try {
        makeFile(path);
        const long peakBefore = peakKilobytes();
        std::vector<double> milliseconds;
        std::size_t dumpSize = 0;
        bool notLoaded = false;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const std::string dump = Quillon::Dicom::dumpDicomFile(path);
            const auto end = std::chrono::steady_clock::now();
            milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            dumpSize = dump.size();
            notLoaded = dump.find("(7fe0,0010) OW (not loaded)") != std::string::npos;
        }
        std::sort(milliseconds.begin(), milliseconds.end());
        const long peakAfter = peakKilobytes();

        fmt::print("file: {} MiB, {} frames of {} x {} x 16 bit\n", fs::file_size(path) >> 20, frames, rows,
                   columns);
        fmt::print(
            "dump (load, UTF-8 conversion, print), {} runs: min {:.2f} ms, median {:.2f} ms, max {:.2f} "
            "ms\n",
            runs, milliseconds.front(), milliseconds[runs / 2], milliseconds.back());
        fmt::print("dump text: {} bytes; pixel data {}\n", dumpSize,
                   notLoaded ? "left on disk (not loaded)" : "LOADED");
        fmt::print("peak memory (ru_maxrss): {} KiB before the dumps, {} KiB after\n", peakBefore, peakAfter);
        if (!notLoaded) {
            status = EXIT_FAILURE;
        }

        // For comparison: the same load with every value read into memory.
        const auto start = std::chrono::steady_clock::now();
        DcmFileFormat whole;
        const OFCondition loaded =
            whole.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, OFnumeric_limits<Uint32>::max());
        const auto end = std::chrono::steady_clock::now();
        fmt::print("for comparison, loading every value: {} in {:.2f} ms, peak memory then {} KiB\n",
                   loaded.text(), std::chrono::duration<double, std::milli>(end - start).count(),
                   peakKilobytes());
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        status = EXIT_FAILURE;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
