/*
 * Registers two encoder objects with DCMTK's codec list, both working from the one codec parameter
 * in cp_. The static pointers own all three objects from registerCodecs() until cleanup(), and
 * registered_ turns a repeated call of either into a no-op.
 */
#include "dcmj2k/djencode.h"

#include "dcmj2k/djcodece.h"
#include "dcmj2k/djcparam.h"

OFBool DJ2KEncoderRegistration::registered_ = OFFalse;
DJ2KCodecParameter* DJ2KEncoderRegistration::cp_ = nullptr;
DJ2KEncoderLossLessOnly* DJ2KEncoderRegistration::losslessEncoder_ = nullptr;
DJ2KEncoder* DJ2KEncoderRegistration::encoder_ = nullptr;

void DJ2KEncoderRegistration::registerCodecs(OFBool preferCookedEncoding, Uint32 fragmentSize,
                                             OFBool createOffsetTable, J2kUidCreation uidCreation,
                                             OFBool convertToSC, Uint32 threadCount)
{
    // The options of the first call stay in force until cleanup().
    if (registered_)
        return;
    cp_ = new DJ2KCodecParameter(preferCookedEncoding, fragmentSize, createOffsetTable, uidCreation,
                                 convertToSC, threadCount);
    losslessEncoder_ = new DJ2KEncoderLossLessOnly();
    encoder_ = new DJ2KEncoder();
    (void)DcmCodecList::registerCodec(losslessEncoder_, nullptr, cp_);
    (void)DcmCodecList::registerCodec(encoder_, nullptr, cp_);
    registered_ = OFTrue;
}

void DJ2KEncoderRegistration::cleanup()
{
    if (!registered_)
        return;
    (void)DcmCodecList::deregisterCodec(losslessEncoder_);
    (void)DcmCodecList::deregisterCodec(encoder_);
    // Both encoders must be out of the list before anything is freed; cp_ is deleted once since
    // they share it.
    delete losslessEncoder_;
    delete encoder_;
    delete cp_;
    losslessEncoder_ = nullptr;
    encoder_ = nullptr;
    cp_ = nullptr;
    registered_ = OFFalse;
}
