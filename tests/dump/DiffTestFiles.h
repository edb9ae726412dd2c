#pragma once

// Changes to the dump tests' base data set (DumpTestFiles.h) for the diff tests, built in code.

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <functional>
#include <string>
#include <vector>

namespace DiffTestFiles {

inline void addStudyDescription(DcmDataset& dataset)
{
    dataset.putAndInsertString(DCM_StudyDescription, "Bench study");
}

inline void changePatientId(DcmDataset& dataset)
{
    dataset.putAndInsertString(DCM_PatientID, "ID2");
}

// A Referenced Series Sequence of `count` items, each with a Series Instance UID "1.2.3.N"; the last one's
// is lastUid when given.
inline std::function<void(DcmDataset&)> addSeriesItems(int count, const std::string& lastUid = {})
{
    return [count, lastUid](DcmDataset& dataset) {
        for (int i = 0; i < count; ++i) {
            DcmItem* item = nullptr;
            dataset.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, -2);
            const std::string uid =
                i == count - 1 && !lastUid.empty() ? lastUid : "1.2.3." + std::to_string(i);
            item->putAndInsertString(DCM_SeriesInstanceUID, uid.c_str());
        }
    };
}

// The same names in Latin-1 and in UTF-8.
inline void latin1Names(DcmDataset& dataset)
{
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset.putAndInsertString(DCM_PatientName, "M\xfcller^J\xf6rg");
    dataset.putAndInsertString(DCM_StudyDescription, "K\xf6rper");
}

inline void utf8Names(DcmDataset& dataset)
{
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    dataset.putAndInsertString(DCM_PatientName, "M\xc3\xbcller^J\xc3\xb6rg");
    dataset.putAndInsertString(DCM_StudyDescription, "K\xc3\xb6rper");
}

// 64 x 64 pixels of 16 bits (8192 bytes, more than a load reads into memory), all alike but the one at
// `odd`.
constexpr int pixelCount = 64 * 64;

inline std::function<void(DcmDataset&)> addPixels(int odd)
{
    return [odd](DcmDataset& dataset) {
        std::vector<Uint16> pixels(pixelCount, 0x0102);
        pixels.at(static_cast<std::size_t>(odd)) = 0x0999;
        dataset.putAndInsertUint16(DCM_Rows, 64);
        dataset.putAndInsertUint16(DCM_Columns, 64);
        dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
        dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(),
                                        static_cast<unsigned long>(pixels.size()));
    };
}

// A private creator and one element of its block.
inline void addPrivate(DcmDataset& dataset)
{
    dataset.putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "ORVANE TEST");
    dataset.putAndInsertString(DcmTag(0x0009, 0x1001, EVR_LO), "secret");
}

} // namespace DiffTestFiles
