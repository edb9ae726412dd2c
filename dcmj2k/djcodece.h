// The JPEG 2000 encoders: uncompressed pixel data to either JPEG 2000 transfer syntax.
#ifndef DCMJ2K_DJCODECE_H
#define DCMJ2K_DJCODECE_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcofsetl.h"

class DJ2KCodecParameter;
class DJ2KRepresentationParameter;
class DicomImage;

class DJ2KEncoderBase : public DcmCodec
{
public:
    DJ2KEncoderBase() = default;
    ~DJ2KEncoderBase() override = default;

    /// Not supported: returns EC_IllegalCall.
    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override;

    /// Not supported: returns EC_IllegalCall.
    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                            const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo,
                            Uint32& startFragment, void* buffer, Uint32 bufSize,
                            OFString& decompressedColorModel) const override;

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

    /// Not supported: returns EC_IllegalCall.
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                                DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset,
                                                OFString& decompressedColorModel) const override;

    virtual E_TransferSyntax supportedTransferSyntax() const = 0;

private:
    /// Frames taken from DCMTK's rendered image (absolute pixel range, no modality transformation).
    OFCondition cookedEncode(const Uint16* pixelData, const Uint32 length, DcmItem* dataset,
                             const DJ2KRepresentationParameter& repParam, DcmPixelSequence* pixSeq,
                             DcmOffsetList& offsetList, const DJ2KCodecParameter& cp,
                             double& compressionRatio) const;

    /// Frames taken from the stored pixel data as they are.
    OFCondition rawEncode(const Uint16* pixelData, const Uint32 length, DcmItem* dataset,
                          const DJ2KRepresentationParameter& repParam, DcmPixelSequence* pixSeq,
                          DcmOffsetList& offsetList, const DJ2KCodecParameter& cp,
                          double& compressionRatio) const;

    /// True when this encoder codes `repParam` without loss.
    bool codesLosslessly(const DJ2KRepresentationParameter& repParam) const;

    /// Marks a dataset that now holds irreversibly compressed pixel data.
    static OFCondition updateLossyAttributes(DcmItem* dataset, double compressionRatio);

    /// Moves overlays embedded in the pixel data into Overlay Data elements of their own.
    static OFCondition adjustOverlays(DcmItem* dataset, DicomImage& image);
};

/// Produces JPEG 2000 Image Compression (Lossless Only).
class DJ2KEncoderLossLessOnly : public DJ2KEncoderBase
{
public:
    E_TransferSyntax supportedTransferSyntax() const override;
};

/// Produces JPEG 2000 Image Compression, irreversible when asked for a compression ratio of 2 or more.
class DJ2KEncoder : public DJ2KEncoderBase
{
public:
    E_TransferSyntax supportedTransferSyntax() const override;
};

#endif
