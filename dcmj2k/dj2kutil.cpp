/*
 * Defines the logger and the error conditions that the JPEG 2000 codec sources share through the
 * header. The conditions are constants that functions return as OFCondition results; module and
 * code number tell them apart, so no code may be used twice.
 */
#include "dcmj2k/dj2kutil.h"

OFLogger DCM_dcmj2kLogger = OFLog::getLogger("dcmtk.dcm2k");

// A const object at namespace scope is local to its source file by default. The extern declaration
// in the header makes it visible elsewhere, so a new condition needs a line in both places. The
// decoder returns this one when the caller's buffer is smaller than one frame.
makeOFConditionConst(EC_J2KUncompressedBufferTooSmall, OFM_dcmj2k, 1, OF_error,
                     "Uncompressed pixel data too short for uncompressed image");
makeOFConditionConst(EC_J2KCompressedBufferTooSmall, OFM_dcmj2k, 2, OF_error,
                     "Allocated too small buffer for compressed image data");
// Also the decoder's answer when all frames together exceed the length limit of Pixel Data.
makeOFConditionConst(EC_J2KCodecUnsupportedImageType, OFM_dcmj2k, 3, OF_error,
                     "Codec does not support this JPEG 2000 image");
makeOFConditionConst(EC_J2KCodecInvalidParameters, OFM_dcmj2k, 4, OF_error,
                     "Codec received invalid compression parameters");
makeOFConditionConst(EC_J2KCodecUnsupportedValue, OFM_dcmj2k, 5, OF_error,
                     "Codec received unsupported compression parameters");
makeOFConditionConst(EC_J2KInvalidCompressedData, OFM_dcmj2k, 6, OF_error, "Invalid compressed image data");
makeOFConditionConst(EC_J2KUnsupportedBitDepthForTransform, OFM_dcmj2k, 7, OF_error,
                     "Codec does not support the image's color transformation with this bit depth");
makeOFConditionConst(EC_J2KUnsupportedColorTransform, OFM_dcmj2k, 8, OF_error,
                     "Codec does not support the image's color transformation");
makeOFConditionConst(EC_J2KUnsupportedBitDepth, OFM_dcmj2k, 9, OF_error,
                     "Unsupported bit depth in JPEG 2000 transfer syntax");
// Returned when the pixel sequence holds no fragments, or when the end of a frame among them
// cannot be found.
makeOFConditionConst(EC_J2KCannotComputeNumberOfFragments, OFM_dcmj2k, 10, OF_error,
                     "Cannot compute number of fragments for JPEG 2000 frame");
makeOFConditionConst(EC_J2KImageDataMismatch, OFM_dcmj2k, 11, OF_error,
                     "Image data mismatch between DICOM header and JPEG 2000 bitstream");
makeOFConditionConst(EC_J2KUnsupportedPhotometricInterpretation, OFM_dcmj2k, 12, OF_error,
                     "Unsupported photometric interpretation for JPEG 2000 compression");
makeOFConditionConst(EC_J2KUnsupportedPixelRepresentation, OFM_dcmj2k, 13, OF_error,
                     "Unsupported pixel representation for JPEG 2000 compression");
makeOFConditionConst(EC_J2KUnsupportedImageType, OFM_dcmj2k, 14, OF_error,
                     "Unsupported type of image for JPEG 2000 compression");
makeOFConditionConst(EC_J2KTooMuchCompressedData, OFM_dcmj2k, 15, OF_error,
                     "Too much compressed data, trailing data after image");
