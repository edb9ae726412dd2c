// Where the decoder and the encoders find an image, and the image attributes they read from it.
#ifndef DCMJ2K_J2KIMAGEINFO_H
#define DCMJ2K_J2KIMAGEINFO_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofcond.h"
#include "dcmtk/ofstd/ofstring.h"
#include "dcmtk/ofstd/oftypes.h"

class DcmItem;
class DcmStack;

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

/// The item that holds the pixel data element on top of `objStack`; `isDataset` tells whether it is the
/// dataset itself rather than an item of a sequence.
OFCondition findPixelItem(const DcmStack& objStack, DcmItem*& item, bool& isDataset);

/// Reads the image attributes of `dataset`; a missing attribute or an image that no codec can hold fails.
OFCondition readImageInfo(DcmItem* dataset, J2kImageInfo& info);

#endif
