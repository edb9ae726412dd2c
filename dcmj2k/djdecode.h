// Process-wide registration of the JPEG 2000 decoder with DCMTK's codec list.
#ifndef DCMJ2K_DJDECODE_H
#define DCMJ2K_DJDECODE_H

#include "dcmj2k/dj2kutil.h"
#include "dcmtk/config/osconfig.h"

class DJ2KCodecParameter;
class DJ2KDecoder;

class DJ2KDecoderRegistration
{
public:
    /// Registers the decoder unless it is registered; `threadCount` 0 lets OpenJPEG use every hardware
    /// thread.
    static void registerCodecs(J2kUidCreation uidCreation = EJ2KUC_default,
                               J2kPlanarConfiguration planarConfiguration = EJ2KPC_restore,
                               OFBool ignoreOffsetTable = OFFalse, Uint32 threadCount = 0);

    /// Deregisters and deletes the decoder; registering again afterwards works.
    static void cleanup();

private:
    static OFBool registered_;
    static DJ2KCodecParameter* cp_;
    static DJ2KDecoder* decoder_;
};

#endif
