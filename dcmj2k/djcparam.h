// Codec parameter shared by the codecs of one registration.
#ifndef DCMJ2K_DJCPARAM_H
#define DCMJ2K_DJCPARAM_H

#include "dcmj2k/dj2kutil.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"

class DJ2KCodecParameter : public DcmCodecParameter
{
public:
    /// Decoder form: fragment size 0, offset table on, cooked encoding preferred, no Secondary Capture.
    explicit DJ2KCodecParameter(J2kUidCreation uidCreation = EJ2KUC_default,
                                J2kPlanarConfiguration planarConfiguration = EJ2KPC_restore,
                                OFBool ignoreOffsetTable = OFFalse, Uint32 threadCount = 0);

    /// Encoder form: planar configuration EJ2KPC_auto, offset table used.
    DJ2KCodecParameter(OFBool preferCookedEncoding, Uint32 fragmentSize, OFBool createOffsetTable,
                       J2kUidCreation uidCreation, OFBool convertToSC, Uint32 threadCount = 0);

    DJ2KCodecParameter(const DJ2KCodecParameter&) = default;
    DJ2KCodecParameter& operator=(const DJ2KCodecParameter&) = delete;
    ~DJ2KCodecParameter() override = default;

    DcmCodecParameter* clone() const override;
    const char* className() const override;

    Uint32 getFragmentSize() const { return fragmentSize_; }
    OFBool getCreateOffsetTable() const { return createOffsetTable_; }
    OFBool cookedEncodingPreferred() const { return preferCookedEncoding_; }
    J2kUidCreation getUIDCreation() const { return uidCreation_; }
    OFBool getConvertToSC() const { return convertToSC_; }
    J2kPlanarConfiguration getPlanarConfiguration() const { return planarConfiguration_; }
    OFBool ignoreOffsetTable() const { return ignoreOffsetTable_; }

    /// Worker threads that OpenJPEG may use for one frame; 0 means one per hardware thread.
    Uint32 getThreadCount() const { return threadCount_; }

private:
    Uint32 fragmentSize_;
    OFBool createOffsetTable_;
    OFBool preferCookedEncoding_;
    J2kUidCreation uidCreation_;
    OFBool convertToSC_;
    J2kPlanarConfiguration planarConfiguration_;
    OFBool ignoreOffsetTable_;
    Uint32 threadCount_;
};

#endif
