/*
 * Carries the compression ratio as a parameter object that can be copied and compared through its
 * base class.
 */
#include "dcmj2k/djrparam.h"

#include <cstring>

DJ2KRepresentationParameter::DJ2KRepresentationParameter(int compressionRatio)
    : compressionRatio_(compressionRatio)
{
}

DcmRepresentationParameter* DJ2KRepresentationParameter::clone() const
{
    return new DJ2KRepresentationParameter(*this);
}

const char* DJ2KRepresentationParameter::className() const
{
    return "DJ2KRepresentationParameter";
}

OFBool DJ2KRepresentationParameter::operator==(const DcmRepresentationParameter& arg) const
{
    const char* argName = arg.className();
    // The class name is compared first because the cast below is valid only for this type.
    if (argName == nullptr || std::strcmp(argName, className()) != 0)
        return OFFalse;
    return static_cast<const DJ2KRepresentationParameter&>(arg).compressionRatio_ == compressionRatio_;
}
