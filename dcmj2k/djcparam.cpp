/*
 * Sets up the options that the JPEG 2000 codecs read while they work. Each of the two constructors
 * takes the options for one direction and gives the rest fixed values, so that every field is set.
 */
#include "dcmj2k/djcparam.h"

DJ2KCodecParameter::DJ2KCodecParameter(J2kUidCreation uidCreation, J2kPlanarConfiguration planarConfiguration,
                                       OFBool ignoreOffsetTable, Uint32 threadCount)
    : fragmentSize_(0), createOffsetTable_(OFTrue), preferCookedEncoding_(OFTrue), uidCreation_(uidCreation),
      convertToSC_(OFFalse), planarConfiguration_(planarConfiguration), ignoreOffsetTable_(ignoreOffsetTable),
      threadCount_(threadCount)
{
}

DJ2KCodecParameter::DJ2KCodecParameter(OFBool preferCookedEncoding, Uint32 fragmentSize,
                                       OFBool createOffsetTable, J2kUidCreation uidCreation,
                                       OFBool convertToSC, Uint32 threadCount)
    : fragmentSize_(fragmentSize), createOffsetTable_(createOffsetTable),
      preferCookedEncoding_(preferCookedEncoding), uidCreation_(uidCreation), convertToSC_(convertToSC),
      planarConfiguration_(EJ2KPC_auto), ignoreOffsetTable_(OFFalse), threadCount_(threadCount)
{
}

// The copy is complete because the fields are plain values with no pointers among them. The caller
// owns the new object.
DcmCodecParameter* DJ2KCodecParameter::clone() const
{
    return new DJ2KCodecParameter(*this);
}

const char* DJ2KCodecParameter::className() const
{
    return "DJ2KCodecParameter";
}
