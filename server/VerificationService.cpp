/*
 * Answers C-ECHO requests with success and logs each answer, or a warning when it could not be
 * sent. The class keeps no state of its own: association, reporter and caller come with the
 * message context.
 */
#include "server/VerificationService.h"

#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

namespace Quillon::Dicom {

bool VerificationService::servesSopClass(const std::string& sopClassUid) const
{
    return sopClassUid == UID_VerificationSOPClass;
}

const std::vector<std::string>& VerificationService::transferSyntaxes() const
{
    // Created once and shared by all instances of the service.
    static const std::vector<std::string> syntaxes{UID_LittleEndianImplicitTransferSyntax,
                                                   UID_LittleEndianExplicitTransferSyntax,
                                                   UID_BigEndianExplicitTransferSyntax};
    return syntaxes;
}

bool VerificationService::takes(T_DIMSE_Command command, const std::string& /*abstractSyntax*/) const
{
    // A C-ECHO is answered on whichever context it comes.
    return command == DIMSE_C_ECHO_RQ;
}

bool VerificationService::handle(const ScpMessageContext& context, T_DIMSE_Message& message)
{
    // Reading CEchoRQ from the message union is right only for a C-ECHO-RQ, the one command that
    // takes() accepts. The null pointer means no status detail.
    const OFCondition sent = DIMSE_sendEchoResponse(context.association, context.presentationContextId,
                                                    &message.msg.CEchoRQ, STATUS_Success, nullptr);
    if (sent.bad()) {
        context.reporter->warning(
            fmt::format("Answering the C-ECHO of '{}' failed: {}", context.info.callingAet, sent.text()));
        return false;
    }
    context.reporter->info(fmt::format("Answered a C-ECHO from '{}'", context.info.callingAet));
    return true;
}

} // namespace Quillon::Dicom
