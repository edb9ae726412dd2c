/*
 * Runs one C-FIND exchange with a remote node and sorts and names the statuses that come back.
 * find opens an association for a single SOP class, sends the query and then loops over the
 * responses, handing each identifier to the caller's callback, until a status that is not pending
 * ends the loop. A stop seen while waiting leaves that loop for the cancel path, where
 * awaitCancelAnswer reads what still arrives before the association is aborted. A command must be
 * read before the data set it announces, and that data set before the next command.
 */
#include "dicom/Find.h"

#include "dicom/Association.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace Quillon::Dicom {

namespace {

constexpr unsigned short cancelStatus = 0xFE00;

// Both values mean that more responses follow, so the two receive loops go on for them; any other
// status counts as final and ends the exchange.
bool isPending(unsigned short status)
{
    return status == STATUS_Pending || status == STATUS_FIND_Pending_WarningUnsupportedOptionalKeys;
}

// Receives the data set that a response announces; throws with what if it cannot be read.
std::unique_ptr<DcmDataset> receiveIdentifier(T_ASC_Association* association,
                                              T_ASC_PresentationContextID contextId)
{
    DcmDataset* dataset = nullptr;
    T_ASC_PresentationContextID dataContextId = contextId;
    const OFCondition cond = receiveDataSet(association, &dataContextId, &dataset);
    // Takes ownership before the condition is looked at, so that a data set handed out along with
    // a failure is freed when the throw leaves the function.
    std::unique_ptr<DcmDataset> identifier(dataset);
    if (cond.bad()) {
        throw Exception(fmt::format("Failed to receive C-FIND-RSP dataset: {}", cond.text()));
    }
    return identifier;
}

// After a C-CANCEL-RQ: reads what still arrives for a short while, up to the final response, and gives its
// status; pending identifiers that cross the cancel are dropped. No answer in time is not an error.
std::optional<unsigned short> awaitCancelAnswer(T_ASC_Association* association, Reporter* reporter)
{
    // One deadline for the whole loop: each pending response that arrives uses up part of the same
    // wait instead of starting it afresh.
    const auto deadline = std::chrono::steady_clock::now() + cancelAnswerWait;
    for (;;) {
        T_DIMSE_Message response{};
        T_ASC_PresentationContextID contextId = 0;
        bool stopped = false;
        const OFCondition cond =
            receiveCommandUnlessStopped(association, &contextId, &response, {}, stopped, deadline);
        if (cond.bad() || response.CommandField != DIMSE_C_FIND_RSP) {
            return std::nullopt;
        }
        reporter->debug(dumpMessage(response, DIMSE_INCOMING, contextId, nullptr));
        const T_DIMSE_C_FindRSP& rsp = response.msg.CFindRSP;
        if (rsp.DataSetType != DIMSE_DATASET_NULL) {
            // The toolkit takes whole seconds, so what is left is rounded up and kept at 1 or
            // more: 1.3 s becomes 2, and a deadline passed 0.4 s ago rounds to 0 and becomes 1.
            const auto left =
                std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
            DIC_UL bytes = 0;
            DIC_UL fragments = 0;
            const OFCondition received = DIMSE_ignoreDataSet(
                association, DIMSE_NONBLOCKING, std::max(1, int(left.count())), &bytes, &fragments);
            if (received.bad()) {
                return std::nullopt;
            }
        }
        if (!isPending(rsp.DimseStatus)) {
            return rsp.DimseStatus;
        }
    }
}

} // namespace

std::string findSopClassUid(int queryLevel)
{
    switch (queryLevel) {
    case 0:
        return UID_FINDModalityWorklistInformationModel;
    case 1:
        return UID_FINDPatientRootQueryRetrieveInformationModel;
    default:
        return UID_FINDStudyRootQueryRetrieveInformationModel;
    }
}

bool isFindSuccess(unsigned short status)
{
    return status == STATUS_Success;
}

bool isFindCancel(unsigned short status)
{
    return status == cancelStatus;
}

std::string findStatusMeaning(unsigned short status)
{
    // The mask takes in the whole range 0xC000 to 0xCFFF: 0xC123 & 0xF000 is 0xC000. Only the
    // statuses listed here get the toolkit's wording; the rest go to unknownStatusText.
    const bool named = status == STATUS_Success || status == 0x0122 || status == 0xA700 || status == 0xA900 ||
                       (status & 0xF000) == 0xC000 || status == cancelStatus || isPending(status);
    return named ? std::string(DU_cfindStatusString(status)) : unknownStatusText(status);
}

FindOutcome find(const std::string& ownAet, const RemoteNode& remote, const std::string& sopClassUid,
                 DcmDataset* query, Reporter* reporter, const std::function<bool()>& stopRequested,
                 const std::function<void(DcmDataset&)>& onIdentifier)
{
    const std::vector<PresentationContext> contexts{{sopClassUid, standardTransferSyntaxes()}};
    Association association(ownAet, remote, contexts, reporter, stopRequested);

    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_FIND_RQ;
    T_DIMSE_C_FindRQ& findRequest = request.msg.CFindRQ;
    // Kept in the request for the whole exchange, as a later C-CANCEL-RQ names the query to end by
    // this ID.
    findRequest.MessageID = association.nextMessageId();
    OFStandard::strlcpy(findRequest.AffectedSOPClassUID, sopClassUid.c_str(),
                        sizeof(findRequest.AffectedSOPClassUID));
    findRequest.Priority = DIMSE_PRIORITY_MEDIUM;
    findRequest.DataSetType = DIMSE_DATASET_PRESENT;

    const T_ASC_PresentationContextID contextId =
        ASC_findAcceptedPresentationContextID(association.get(), sopClassUid.c_str());
    // Accepted contexts have odd IDs from 1 to 255, so 0 is free to mean that the peer accepted
    // none for this SOP class.
    if (contextId == 0) {
        throw Exception(fmt::format("No acceptable presentation context for '{}'", sopClassUid));
    }

    reporter->debug(dumpMessage(request, DIMSE_OUTGOING, contextId, query));

    OFCondition cond = DIMSE_sendMessageUsingMemoryData(association.get(), contextId, &request, nullptr,
                                                        query, nullptr, nullptr);
    if (cond.bad()) {
        throw Exception(fmt::format("Sending C-FIND-RQ failed: {}", cond.text()));
    }

    FindOutcome outcome;
    for (;;) {
        T_DIMSE_Message response{};
        T_ASC_PresentationContextID responseContextId = 0;
        bool stopped = false;
        cond = receiveCommandUnlessStopped(association.get(), &responseContextId, &response, stopRequested,
                                           stopped);
        // Looked at before the condition is checked, so that a stop takes the cancel path and is
        // not reported as a failed receive.
        if (stopped) {
            // The user has stopped: the peer gets a short while to answer the cancel, never a release that
            // could keep the job waiting for a peer that has gone quiet.
            outcome.stopped = true;
            cond = DIMSE_sendCancelRequest(association.get(), contextId, findRequest.MessageID);
            if (cond.good()) {
                reporter->debug(fmt::format("Sent C-CANCEL-RQ for message ID {}", findRequest.MessageID));
                outcome.finalStatus = awaitCancelAnswer(association.get(), reporter);
            } else {
                reporter->debug(fmt::format("Sending C-CANCEL-RQ failed: {}", cond.text()));
            }
            association.abort();
            return outcome;
        }
        checkResponse(cond, response, DIMSE_C_FIND_RSP, "C-FIND-RSP");

        reporter->debug(dumpMessage(response, DIMSE_INCOMING, responseContextId, nullptr));

        const T_DIMSE_C_FindRSP& findResponse = response.msg.CFindRSP;
        if (!isPending(findResponse.DimseStatus)) {
            outcome.finalStatus = findResponse.DimseStatus;
            return outcome;
        }
        if (findResponse.DataSetType == DIMSE_DATASET_NULL) {
            throw Exception("Received C-FIND-RSP with PENDING status but no dataset announced, aborting");
        }
        // Owned by this pass of the loop and freed at its end, so onIdentifier must copy whatever
        // it wants to keep.
        const std::unique_ptr<DcmDataset> identifier =
            receiveIdentifier(association.get(), responseContextId);
        ++outcome.responses;
        onIdentifier(*identifier);
    }
}

} // namespace Quillon::Dicom
