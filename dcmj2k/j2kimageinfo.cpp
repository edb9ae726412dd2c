/*
 * Locates the dataset or item around a pixel data element and reads the attributes that describe
 * the image's layout. findPixelItem() yields an item of the kind readImageInfo() takes; the latter
 * falls back to defaults for the number of frames and the planar configuration, and rejects empty
 * images and sample counts other than 1 and 3.
 */
#include "dcmj2k/j2kimageinfo.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcuid.h"

namespace {

// Colour images without a usable Planar Configuration: some SOP classes imply colour-by-plane.
Uint16 planarConfigurationFromSopClass(DcmItem* dataset, const OFString& photometricInterpretation)
{
    OFString sopClass;
    if (dataset->findAndGetOFString(DCM_SOPClassUID, sopClass).bad())
        return 0;
    if (sopClass == UID_RETIRED_HardcopyColorImageStorage)
        return 1;
    if (photometricInterpretation == "YBR_FULL" &&
        (sopClass == UID_UltrasoundMultiframeImageStorage || sopClass == UID_UltrasoundImageStorage))
        return 1;
    return 0;
}

} // namespace

OFCondition findPixelItem(const DcmStack& objStack, DcmItem*& item, bool& isDataset)
{
    // Works on a copy so that the caller's stack keeps its top; removing the pixel data element
    // exposes its parent.
    DcmStack stack(objStack);
    (void)stack.pop();
    DcmObject* parent = stack.top();
    if (parent == nullptr || (parent->ident() != EVR_dataset && parent->ident() != EVR_item))
        return EC_InvalidTag;
    item = dynamic_cast<DcmItem*>(parent);
    if (item == nullptr)
        return EC_IllegalParameter;
    isDataset = parent->ident() == EVR_dataset;
    return EC_Normal;
}

OFCondition readImageInfo(DcmItem* dataset, J2kImageInfo& info)
{
    if (dataset == nullptr)
        return EC_IllegalParameter;

    // Clears values from an earlier use, since the planar configuration below is set only for
    // colour images.
    info = J2kImageInfo();
    Uint16 pixelRepresentation = 0;
    // Each read runs only if the one before succeeded, so the first failing attribute decides the
    // error returned.
    OFCondition result = dataset->findAndGetUint16(DCM_BitsAllocated, info.bitsAllocated);
    if (result.good())
        result = dataset->findAndGetUint16(DCM_BitsStored, info.bitsStored);
    if (result.good())
        result = dataset->findAndGetUint16(DCM_HighBit, info.highBit);
    if (result.good())
        result = dataset->findAndGetUint16(DCM_SamplesPerPixel, info.samplesPerPixel);
    if (result.good())
        result = dataset->findAndGetUint16(DCM_Columns, info.columns);
    if (result.good())
        result = dataset->findAndGetUint16(DCM_Rows, info.rows);
    if (result.good())
        result = dataset->findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
    if (result.good())
        result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, info.photometricInterpretation);
    if (result.bad())
        return result;
    info.isSigned = pixelRepresentation > 0;

    // A missing, unreadable or non-positive count is taken as a single frame.
    if (dataset->findAndGetSint32(DCM_NumberOfFrames, info.numberOfFrames).bad() || info.numberOfFrames < 1)
        info.numberOfFrames = 1;

    if (info.samplesPerPixel > 1) {
        // Only 0 and 1 are accepted from the dataset; a value of 2 is treated like a missing one.
        if (dataset->findAndGetUint16(DCM_PlanarConfiguration, info.planarConfiguration).bad() ||
            info.planarConfiguration > 1)
            info.planarConfiguration =
                planarConfigurationFromSopClass(dataset, info.photometricInterpretation);
    }

    if ((info.samplesPerPixel != 1 && info.samplesPerPixel != 3) || info.rows == 0 || info.columns == 0)
        return EC_InvalidTag;
    return EC_Normal;
}
