#pragma once

// Folders of small DICOM files for the dump-tags tests, made in a temporary folder.

#include "DumpTestFiles.h"
#include "TempTree.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

#include <vector>

namespace TagTree {

// The tags asked for: two from the data set, one from the meta header, a multi-valued one, the character
// set and the instance UID.
inline std::vector<DcmTag> tags()
{
    return {DcmTag(DCM_PatientName),          DcmTag(DCM_PatientID),
            DcmTag(DCM_TransferSyntaxUID),    DcmTag(DCM_ImageType),
            DcmTag(DCM_SpecificCharacterSet), DcmTag(DCM_SOPInstanceUID)};
}

inline DcmDataset imageDataset(const char* instanceUid)
{
    DcmDataset dataset = DumpTestFiles::baseDataset();
    dataset.putAndInsertString(DCM_SOPInstanceUID, instanceUid);
    dataset.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
    return dataset;
}

// A folder of files in a temporary folder; paths are relative to it.
class Folder : public TempTree
{
public:
    void save(const QString& relative, DcmDataset dataset)
    {
        if (!DumpTestFiles::save(dataset, pathForFile(relative))) {
            qFatal("cannot write %s", qPrintable(relative));
        }
    }
};

// Files that each have a row, at several depths and one with a non-ASCII name, beside what has none: notes
// that are not DICOM, a pipe, a link loop and a dangling link. A link to a file counts as the file.
//
//   top.dcm                       Doe^John, no character set
//   link.dcm -> top.dcm
//   notes.txt                     not DICOM
//   pipe                          a named pipe
//   dangling.dcm -> gone.dcm
//   sub/latin1.dcm                ISO_IR 100, name in Latin-1
//   sub/raw.dcm                   a data set without meta header, Implicit VR
//   sub/loop -> ..                back to the top folder
//   sub/deeper/ファイル é.dcm      no Patient ID
inline void makeMixed(Folder& folder)
{
    folder.save("top.dcm", imageDataset("1.2.3.1"));
    folder.addLink("link.dcm", folder.path("top.dcm"));
    DumpTestFiles::writeNotDicom(folder.path("notes.txt"));
    folder.addPipe("pipe");
    folder.addLink("dangling.dcm", folder.path("gone.dcm"));

    DcmDataset latin1 = imageDataset("1.2.3.2");
    latin1.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    latin1.putAndInsertString(DCM_PatientName, "M\xfcller^Jos\xe9");
    latin1.putAndInsertString(DCM_PatientID, "ID2");
    folder.save("sub/latin1.dcm", latin1);
    folder.addLink("sub/loop", "..");

    DcmDataset raw = imageDataset("1.2.3.4");
    raw.putAndInsertString(DCM_PatientName, "Raw^Data");
    if (raw.saveFile(folder.path("sub/raw.dcm").toUtf8().constData(), EXS_LittleEndianImplicit).bad()) {
        qFatal("cannot write sub/raw.dcm");
    }

    DcmDataset nonAscii = imageDataset("1.2.3.3");
    nonAscii.findAndDeleteElement(DCM_PatientID);
    nonAscii.putAndInsertString(DCM_PatientName, "Roe^Jane");
    folder.save(QString::fromUtf8("sub/deeper/ファイル é.dcm"), nonAscii);
}

} // namespace TagTree
