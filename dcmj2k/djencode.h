// Process-wide registration of the JPEG 2000 encoders with DCMTK's codec list.
#ifndef DCMJ2K_DJENCODE_H
#define DCMJ2K_DJENCODE_H

#include "dcmj2k/dj2kutil.h"
#include "dcmtk/config/osconfig.h"

class DJ2KCodecParameter;
class DJ2KEncoderLossLessOnly;
class DJ2KEncoder;

class DJ2KEncoderRegistration
{
public:
    /// Registers both encoders unless they are registered; `threadCount` 0 lets OpenJPEG use every
    /// hardware thread.
    static void registerCodecs(OFBool preferCookedEncoding = OFTrue, Uint32 fragmentSize = 0,
                               OFBool createOffsetTable = OFTrue, J2kUidCreation uidCreation = EJ2KUC_default,
                               OFBool convertToSC = OFFalse, Uint32 threadCount = 0);

    /// Deregisters and deletes both encoders; registering again afterwards works.
    static void cleanup();

private:
    static OFBool registered_;
    static DJ2KCodecParameter* cp_;
    static DJ2KEncoderLossLessOnly* losslessEncoder_;
    static DJ2KEncoder* encoder_;
};

#endif
