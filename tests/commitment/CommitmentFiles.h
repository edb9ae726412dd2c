#pragma once

// Small DICOM files for the commitment tests, made in a temporary folder: each holds a SOP Class UID and a
// SOP Instance UID and nothing else of interest.

#include "TempTree.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QString>
#include <QStringList>

class CommitmentFiles : public TempTree
{
public:
    static QString instanceUid(int number) { return QString("1.2.826.0.1.5550199.99.11.%1").arg(number); }

    // A file with the instance of that number, or without a SOP Instance UID when number is 0; returns its
    // path.
    QString dicom(const QString& name, int number)
    {
        DcmFileFormat file;
        DcmDataset& dataset = *file.getDataset();
        dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
        if (number > 0) {
            dataset.putAndInsertString(DCM_SOPInstanceUID, instanceUid(number).toLatin1().constData());
        }
        dataset.putAndInsertString(DCM_PatientName, "Commit^Test");
        const QString path = pathForFile(name);
        if (file.saveFile(OFFilename(path.toUtf8().constData()), EXS_LittleEndianExplicit).bad()) {
            qFatal("cannot write %s", qPrintable(name));
        }
        return path;
    }

    // The paths of count DICOM files with the instances 1 to count.
    QStringList dicoms(int count)
    {
        QStringList paths;
        for (int i = 1; i <= count; ++i) {
            paths << dicom(QString("instance%1.dcm").arg(i), i);
        }
        return paths;
    }
};
