#pragma once

#include "server/ScpService.h"

namespace Quillon::Dicom {

// Verification: answers C-ECHO with success, in the three uncompressed transfer syntaxes.
class VerificationService : public ScpService
{
public:
    bool servesSopClass(const std::string& sopClassUid) const override;
    const std::vector<std::string>& transferSyntaxes() const override;
    bool takes(T_DIMSE_Command command, const std::string& abstractSyntax) const override;
    bool handle(const ScpMessageContext& context, T_DIMSE_Message& message) override;
};

} // namespace Quillon::Dicom
