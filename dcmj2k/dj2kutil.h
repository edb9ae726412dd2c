// Shared definitions of the JPEG 2000 codec module: logger, enumerations and error conditions.
#ifndef DCMJ2K_DJ2KUTIL_H
#define DCMJ2K_DJ2KUTIL_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/ofstd/ofcond.h"

/// The module's logger, "dcmtk.dcm2k".
extern OFLogger DCM_dcmj2kLogger;

#define DCMJ2K_TRACE(msg) OFLOG_TRACE(DCM_dcmj2kLogger, msg)
#define DCMJ2K_DEBUG(msg) OFLOG_DEBUG(DCM_dcmj2kLogger, msg)
#define DCMJ2K_INFO(msg) OFLOG_INFO(DCM_dcmj2kLogger, msg)
#define DCMJ2K_WARN(msg) OFLOG_WARN(DCM_dcmj2kLogger, msg)
#define DCMJ2K_ERROR(msg) OFLOG_ERROR(DCM_dcmj2kLogger, msg)

/// When a compressed or decompressed image receives a new SOP Instance UID.
enum J2kUidCreation
{
    /// only after lossy compression
    EJ2KUC_default = 0,
    /// after every compression and decompression
    EJ2KUC_always = 1,
    /// never
    EJ2KUC_never = 2
};

/// Planar configuration of decompressed colour images.
enum J2kPlanarConfiguration
{
    /// keep the planar configuration that the dataset declares
    EJ2KPC_restore = 0,
    /// keep the planar configuration that the dataset declares
    EJ2KPC_auto = 1,
    /// always colour-by-pixel
    EJ2KPC_colorByPixel = 2,
    /// always colour-by-plane
    EJ2KPC_colorByPlane = 3
};

/// Module number of the module's error conditions.
const unsigned short OFM_dcmj2k = 1024;

extern const OFConditionConst EC_J2KUncompressedBufferTooSmall;
extern const OFConditionConst EC_J2KCompressedBufferTooSmall;
extern const OFConditionConst EC_J2KCodecUnsupportedImageType;
extern const OFConditionConst EC_J2KCodecInvalidParameters;
extern const OFConditionConst EC_J2KCodecUnsupportedValue;
extern const OFConditionConst EC_J2KInvalidCompressedData;
extern const OFConditionConst EC_J2KUnsupportedBitDepthForTransform;
extern const OFConditionConst EC_J2KUnsupportedColorTransform;
extern const OFConditionConst EC_J2KUnsupportedBitDepth;
extern const OFConditionConst EC_J2KCannotComputeNumberOfFragments;
extern const OFConditionConst EC_J2KImageDataMismatch;
extern const OFConditionConst EC_J2KUnsupportedPhotometricInterpretation;
extern const OFConditionConst EC_J2KUnsupportedPixelRepresentation;
extern const OFConditionConst EC_J2KUnsupportedImageType;
extern const OFConditionConst EC_J2KTooMuchCompressedData;

#endif
