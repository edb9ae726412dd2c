/*
 * Holds one decoder and one codec parameter in static members and hands both to DCMTK's codec
 * list, with registered_ deciding whether a call to either function does anything.
 */
#include "dcmj2k/djdecode.h"

#include "dcmj2k/djcodecd.h"
#include "dcmj2k/djcparam.h"

OFBool DJ2KDecoderRegistration::registered_ = OFFalse;
DJ2KCodecParameter* DJ2KDecoderRegistration::cp_ = nullptr;
DJ2KDecoder* DJ2KDecoderRegistration::decoder_ = nullptr;

void DJ2KDecoderRegistration::registerCodecs(J2kUidCreation uidCreation,
                                             J2kPlanarConfiguration planarConfiguration,
                                             OFBool ignoreOffsetTable, Uint32 threadCount)
{
    // A second call changes nothing, so its arguments are ignored until cleanup() has run.
    if (registered_)
        return;
    cp_ = new DJ2KCodecParameter(uidCreation, planarConfiguration, ignoreOffsetTable, threadCount);
    decoder_ = new DJ2KDecoder();
    (void)DcmCodecList::registerCodec(decoder_, nullptr, cp_);
    registered_ = OFTrue;
}

void DJ2KDecoderRegistration::cleanup()
{
    if (!registered_)
        return;
    (void)DcmCodecList::deregisterCodec(decoder_);
    // Deleted only after deregistration, because the codec list was given these pointers.
    delete decoder_;
    delete cp_;
    decoder_ = nullptr;
    cp_ = nullptr;
    registered_ = OFFalse;
}
