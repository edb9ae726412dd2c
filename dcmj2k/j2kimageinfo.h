// Image attributes that the decoder and the encoders read from a dataset.
#ifndef DCMJ2K_J2KIMAGEINFO_H
#define DCMJ2K_J2KIMAGEINFO_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofcond.h"
#include "dcmtk/ofstd/ofstring.h"
#include "dcmtk/ofstd/oftypes.h"

class DcmItem;

struct J2kImageInfo
{
    Uint16 columns = 0;
    Uint16 rows = 0;
    Uint16 samplesPerPixel = 0;
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    Uint16 highBit = 0;
    Uint16 planarConfiguration = 0;
    Sint32 numberOfFrames = 1;
    /// Pixel Representation greater than 0.
    OFBool isSigned = OFFalse;
    OFString photometricInterpretation;
};

/// Reads the image attributes of `dataset`; a missing attribute or an image that no codec can hold fails.
OFCondition readImageInfo(DcmItem* dataset, J2kImageInfo& info);

#endif
