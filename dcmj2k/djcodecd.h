// The JPEG 2000 decoder: both JPEG 2000 transfer syntaxes to uncompressed pixel data.
#ifndef DCMJ2K_DJCODECD_H
#define DCMJ2K_DJCODECD_H

#include "dcmj2k/j2kimageinfo.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/ofstd/ofstring.h"

#include <vector>

class DJ2KCodecParameter;

class DJ2KDecoder : public DcmCodec
{
public:
    DJ2KDecoder() = default;
    ~DJ2KDecoder() override = default;

    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override;

    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                            const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo,
                            Uint32& startFragment, void* buffer, Uint32 bufSize,
                            OFString& decompressedColorModel) const override;

    /// Not supported: returns EC_IllegalCall.
    OFCondition encode(const Uint16* pixelData, const Uint32 length,
                       const DcmRepresentationParameter* toRepParam, DcmPixelSequence*& pixSeq,
                       const DcmCodecParameter* cp, DcmStack& objStack, OFBool& removeOldRep) const override;

    /// Not supported: returns EC_IllegalCall.
    OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter* fromRepParam,
                       DcmPixelSequence* fromPixSeq, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& toPixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;

    OFBool canChangeCoding(const E_TransferSyntax oldRepType,
                           const E_TransferSyntax newRepType) const override;

    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                                DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset,
                                                OFString& decompressedColorModel) const override;

private:
    /// Number of items, from `startItem` on, that hold frame `currentFrame`; 0 when it cannot be told.
    static Uint32 computeNumberOfFragments(Sint32 numberOfFrames, Uint32 currentFrame, Uint32 startItem,
                                           OFBool ignoreOffsetTable, DcmPixelSequence* pixSeq);

    /// Reads the image attributes for decoding and lowers the frame count to the fragments present.
    static OFCondition readDecodableImageInfo(DcmItem* dataset, DcmPixelSequence* pixSeq, J2kImageInfo& info);

    /// The data of frame `frameNo`, whose items start at `startFragment`; moves `startFragment` past them.
    static OFCondition gatherFrame(DcmPixelSequence* pixSeq, const DJ2KCodecParameter& cp,
                                   const J2kImageInfo& info, Uint32 frameNo, Uint32& startFragment,
                                   std::vector<Uint8>& data);

    /// The image attributes of the decoded frames: the planar configuration that `cp` asks for.
    static J2kImageInfo decodedImageInfo(const J2kImageInfo& info, const DJ2KCodecParameter& cp);

    /// The colour model of the decoded pixels: OpenJPEG undoes a multiple-component transform.
    static OFString decodedColorModel(const OFString& photometricInterpretation);
};

#endif
