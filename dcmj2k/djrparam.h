// Representation parameter of the JPEG 2000 transfer syntaxes.
#ifndef DCMJ2K_DJRPARAM_H
#define DCMJ2K_DJRPARAM_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixel.h"

class DJ2KRepresentationParameter : public DcmRepresentationParameter
{
public:
    /// 1 codes without loss; 2 or more codes irreversibly at that compression ratio.
    explicit DJ2KRepresentationParameter(int compressionRatio = 1);
    DJ2KRepresentationParameter(const DJ2KRepresentationParameter&) = default;
    DJ2KRepresentationParameter& operator=(const DJ2KRepresentationParameter&) = delete;
    ~DJ2KRepresentationParameter() override = default;

    DcmRepresentationParameter* clone() const override;
    const char* className() const override;
    OFBool operator==(const DcmRepresentationParameter& arg) const override;

    int getCompressionRatio() const { return compressionRatio_; }

private:
    int compressionRatio_;
};

#endif
