#pragma once

// Small DICOM files for the dump and diff tests, built in code.

#include "PipeDeadline.h"
#include "TempTree.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <utility>
#include <vector>

namespace DumpTestFiles {

// A secondary capture data set with a patient and no Specific Character Set.
inline DcmDataset baseDataset()
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
    dataset.putAndInsertString(DCM_PatientName, "Doe^John");
    dataset.putAndInsertString(DCM_PatientID, "ID1");
    return dataset;
}

// Adds 64 x 64 16-bit pixels: 8192 bytes, more than the toolkit reads into memory at load time.
inline void addLargePixelData(DcmDataset& dataset)
{
    const std::vector<Uint16> pixels(64 * 64, 0x0102);
    dataset.putAndInsertUint16(DCM_Rows, 64);
    dataset.putAndInsertUint16(DCM_Columns, 64);
    dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
}

// Writes the data set with a meta header, Explicit VR Little Endian.
inline bool save(DcmDataset& dataset, const QString& path)
{
    DcmFileFormat file(&dataset);
    return file.saveFile(OFFilename(path.toUtf8().constData()), EXS_LittleEndianExplicit).good();
}

inline bool saveBase(const QString& path)
{
    DcmDataset dataset = baseDataset();
    return save(dataset, path);
}

// The base data set with another Patient ID: its dump differs from the base's in exactly one line.
inline bool saveChangedPatientId(const QString& path)
{
    DcmDataset dataset = baseDataset();
    dataset.putAndInsertString(DCM_PatientID, "ID2");
    return save(dataset, path);
}

// The base data set in UTF-8 with a patient name holding a byte that UTF-8 does not have.
inline bool saveUndecodable(const QString& path)
{
    DcmDataset dataset = baseDataset();
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    dataset.putAndInsertString(DCM_PatientName, "Bad\xff^Name");
    return save(dataset, path);
}

// The notice above the dump of that file.
inline QString undecodableNotice()
{
    return QString::fromUtf8(
        "One value could not be decoded; the bytes that are not valid in the character set "
        "show as \xEF\xBF\xBD: (0010,0010) PatientName in 'ISO_IR 192'");
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A text file, which the toolkit does not take for DICOM.
inline bool writeNotDicom(const QString& path)
{
    return writeBytes(path, "These are some notes, not a DICOM file.\n");
}

inline QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the dump says of a file that is no DICOM file, and of one that is not there.
inline QString notDicomReason(const QString& path)
{
    return QString("'%1' is not a DICOM file (no preamble and no readable data set)").arg(path);
}

inline QString missingReason(const QString& path)
{
    return QString("'%1' does not exist").arg(path);
}

// An input that cannot be dumped, and the reason the dump gives.
struct Unloadable
{
    const char* name;
    QString path;
    QString reason;
};

// The named pipe among unloadableFiles(folder): code that opened it would wait for a writer.
inline QString pipePath(const QString& folder)
{
    return QDir(folder).filePath("pipe");
}

// The inputs that cannot be dumped, made in `folder`, with what is wrong with each, in words: a folder, a
// pipe or a device is refused unopened; a file the toolkit fails to load is named as missing, empty,
// truncated or no DICOM file.
inline std::vector<Unloadable> unloadableFiles(const QString& folder)
{
    const QDir dir(folder);
    const QString notDicom = dir.filePath("notes.txt");
    writeNotDicom(notDicom);
    const QString complete = dir.filePath("complete.dcm");
    saveBase(complete);
    const QByteArray bytes = readBytes(complete);
    const QString truncated = dir.filePath("truncated.dcm");
    writeBytes(truncated, bytes.left(bytes.size() - 3));
    // A data set without preamble and meta header, cut inside its last value.
    DcmDataset bare = baseDataset();
    const QString bareFile = dir.filePath("bare.dcm");
    bare.saveFile(bareFile.toUtf8().constData(), EXS_LittleEndianImplicit);
    const QByteArray bareBytes = readBytes(bareFile);
    const QString bareTruncated = dir.filePath("bare-truncated.dcm");
    writeBytes(bareTruncated, bareBytes.left(bareBytes.size() - 2));
    const QString empty = dir.filePath("empty.dcm");
    writeBytes(empty, QByteArray());
    const QString folderPath = dir.filePath("folder");
    dir.mkpath(folderPath);
    const QString pipe = pipePath(folder);
    if (!QFileInfo::exists(pipe)) {
        makePipe(pipe);
    }
    const QString missing = dir.filePath("missing.dcm");
    const QString cut("'%1' is truncated at byte %2: its data set goes on past the end of the file");
    return {{"not DICOM", notDicom, notDicomReason(notDicom)},
            {"truncated", truncated, cut.arg(truncated).arg(bytes.size() - 3)},
            {"truncated without preamble", bareTruncated, cut.arg(bareTruncated).arg(bareBytes.size() - 2)},
            {"empty file", empty, QString("'%1' is empty, not a DICOM file").arg(empty)},
            {"missing", missing, missingReason(missing)},
            {"empty path", QString(), QString("No file was named")},
            {"folder", folderPath, QString("'%1' is a folder, not a file").arg(folderPath)},
            {"named pipe", pipe, QString("'%1' is a named pipe (FIFO), not a file").arg(pipe)},
            {"device", "/dev/null", QString("'/dev/null' is a character device, not a file")}};
}

} // namespace DumpTestFiles
