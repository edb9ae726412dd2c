#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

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

} // namespace Bench
