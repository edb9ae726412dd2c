/*
 * Runs one C-ECHO round trip over an association opened just for it. The request goes out on the
 * accepted verification context, the reply is checked before its status is read, and failures
 * leave as exceptions.
 */
#include "dicom/Echo.h"

#include "dicom/Association.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

namespace Quillon::Dicom {

unsigned short echo(const std::string& ownAet, const RemoteNode& remote, Reporter* reporter,
                    const std::function<bool()>& stopRequested)
{
    const std::vector<PresentationContext> contexts{{UID_VerificationSOPClass, standardTransferSyntaxes()}};
    Association association(ownAet, remote, contexts, reporter, stopRequested);

    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_ECHO_RQ;
    T_DIMSE_C_EchoRQ& echoRequest = request.msg.CEchoRQ;
    echoRequest.MessageID = association.nextMessageId();
    OFStandard::strlcpy(echoRequest.AffectedSOPClassUID, UID_VerificationSOPClass,
                        sizeof(echoRequest.AffectedSOPClassUID));
    // Tells the peer that no data set follows the command, as C-ECHO has none.
    echoRequest.DataSetType = DIMSE_DATASET_NULL;

    const T_ASC_PresentationContextID contextId =
        ASC_findAcceptedPresentationContextID(association.get(), UID_VerificationSOPClass);
    // Presentation context IDs are odd numbers from 1 to 255, so 0 means none was accepted.
    if (contextId == 0) {
        throw Exception("No acceptable presentation context found");
    }

    reporter->debug(dumpMessage(request, DIMSE_OUTGOING, contextId, nullptr));

    OFCondition cond = DIMSE_sendMessageUsingMemoryData(association.get(), contextId, &request, nullptr,
                                                        nullptr, nullptr, nullptr);
    if (cond.bad()) {
        throw Exception(fmt::format("Sending C-ECHO-RQ failed: {}", cond.text()));
    }

    T_DIMSE_Message response{};
    T_ASC_PresentationContextID responseContextId = 0;
    bool stopped = false;
    cond =
        receiveCommandUnlessStopped(association.get(), &responseContextId, &response, stopRequested, stopped);
    // Looked at before cond and response, so that a stop surfaces as Stopped and not as a failed
    // reply.
    if (stopped) {
        association.abort();
        throw Stopped();
    }
    checkResponse(cond, response, DIMSE_C_ECHO_RSP, "C-ECHO-RSP");

    reporter->debug(dumpMessage(response, DIMSE_INCOMING, responseContextId, nullptr));

    // msg is a union, so CEchoRSP is read only after checkResponse has looked at the reply's type.
    const unsigned short status = response.msg.CEchoRSP.DimseStatus;
    if (!isAcceptedStatus(status)) {
        // The status prints in hex: 290 reads 0x122.
        throw Exception(fmt::format("C-ECHO-RSP failed with code {0:#x}", status));
    }
    return status;
}

} // namespace Quillon::Dicom
