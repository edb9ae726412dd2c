/*
 * Takes one C-STORE from its command to its answer: it looks up the presentation context, has the
 * writer open a file, streams the data set into it, has the writer keep it, then logs the outcome
 * and sends the response. The local status, reason and comment carry the outcome between these
 * steps. A failure that concerns only the instance sets a status and is answered; one that
 * concerns the association ends in an Exception. A refused instance still has its data set read,
 * since that follows the command whatever is decided here.
 */
#include "server/StoreReceive.h"

#include "dicom/Exception.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <memory>

namespace Quillon::Dicom {

namespace {

// The failure statuses in words, for the log.
std::string statusMeaning(unsigned short status)
{
    // A status without a case here gets the general word; the log line prints its number as well,
    // so it can still be told apart.
    switch (status) {
    case statusOutOfResources:
        return "out of resources";
    case statusProcessingFailure:
        return "processing failure";
    case statusCannotUnderstand:
        return "cannot understand";
    case statusDataSetDoesNotMatch:
        return "data set does not match SOP class";
    default:
        return "failure";
    }
}

} // namespace

const std::vector<std::string>& receivableTransferSyntaxes()
{
    // Built on the first call and shared from then on, so the returned reference stays valid.
    static const std::vector<std::string> syntaxes{
        UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
        UID_BigEndianExplicitTransferSyntax,    UID_DeflatedExplicitVRLittleEndianTransferSyntax,
        UID_JPEGProcess1TransferSyntax,         UID_JPEGProcess2_4TransferSyntax,
        UID_JPEGProcess6_8TransferSyntax,       UID_JPEGProcess10_12TransferSyntax,
        UID_JPEGProcess14TransferSyntax,        UID_JPEGProcess14SV1TransferSyntax,
        UID_JPEGLSLosslessTransferSyntax,       UID_JPEGLSLossyTransferSyntax,
        UID_JPEG2000LosslessOnlyTransferSyntax, UID_JPEG2000TransferSyntax,
        UID_RLELosslessTransferSyntax,
    };
    return syntaxes;
}

std::optional<KeptFile> receiveAndAnswerStore(T_ASC_Association* association,
                                              T_ASC_PresentationContextID presentationContextId,
                                              const T_DIMSE_C_StoreRQ& request, ReceivedFileWriter& writer,
                                              Reporter* reporter, const std::string& senderAet)
{
    const std::string caller =
        senderAet.empty() ? std::string(association->params->DULparams.callingAPTitle) : senderAet;
    // The context holds the SOP class and transfer syntax negotiated for this ID, which the class
    // check and the new file below depend on.
    T_ASC_PresentationContext context{};
    if (ASC_findAcceptedPresentationContext(association->params, presentationContextId, &context).bad()) {
        throw Exception("C-STORE-RQ on a presentation context that was not accepted");
    }

    unsigned short status = STATUS_Success;
    std::string reason;
    // What the caller is told of a failure: never where it happened on this machine.
    std::string comment;
    std::optional<KeptFile> kept;
    std::unique_ptr<IncomingFile> file;
    if (std::string(request.AffectedSOPClassUID) != context.abstractSyntax) {
        // The data set is read and dropped.
        status = statusDataSetDoesNotMatch;
        reason = fmt::format("The request's SOP Class UID '{}' is not the SOP class '{}' of its presentation "
                             "context",
                             request.AffectedSOPClassUID, context.abstractSyntax);
        comment = "SOP Class UID differs from the presentation context";
    } else {
        try {
            // The bytes go to the file as they arrive, so the writer must know which transfer
            // syntax they are in. Only a KeepFailure becomes a status to answer with; other
            // exceptions pass to the caller.
            file = writer.create(request.AffectedSOPClassUID, request.AffectedSOPInstanceUID,
                                 context.acceptedTransferSyntax, caller);
        } catch (const KeepFailure& failure) {
            status = failure.status;
            reason = failure.what();
            comment = failure.comment;
        }
    }

    // Valid presentation context IDs are odd, so zero cannot match the command's ID before the
    // receive fills it in.
    T_ASC_PresentationContextID dataContextId = 0;
    OFCondition cond;
    if (file) {
        cond = DIMSE_receiveDataSetInFile(association, DIMSE_BLOCKING, 0, &dataContextId, &file->stream(),
                                          nullptr, nullptr);
    } else {
        // An unread data set would stand in the way of the next command on this association. The
        // two counts are not used.
        DIC_UL bytes = 0;
        DIC_UL fragments = 0;
        cond = DIMSE_ignoreDataSet(association, DIMSE_BLOCKING, 0, &bytes, &fragments);
    }
    // The order of these tests matters: a failed write is a bad condition too, and must be caught
    // before the general branch throws, because it concerns this file alone and can still be
    // answered. Without a file the same condition counts as a failed receive.
    if (cond == DIMSE_OUTOFRESOURCES && file) {
        status = statusOutOfResources;
        reason = fmt::format("Writing the received file failed: {}", file->writeError());
    } else if (cond == DUL_PEERABORTEDASSOCIATION) {
        throw Exception(fmt::format("'{}' aborted its association in the middle of instance {}", caller,
                                    request.AffectedSOPInstanceUID));
    } else if (cond.bad()) {
        throw Exception(fmt::format("Receiving the data set of instance {} from '{}' failed: {}",
                                    request.AffectedSOPInstanceUID, caller, cond.text()));
    } else if (file && dataContextId != presentationContextId) {
        status = statusProcessingFailure;
        reason = "The data set came on another presentation context than its command";
    } else if (file) {
        try {
            // Reached only with a whole data set on the right context and status still at success,
            // so a kept file never goes with a failure status.
            kept = writer.keep(*file);
        } catch (const KeepFailure& failure) {
            status = failure.status;
            reason = failure.what();
            comment = failure.comment;
        }
    }
    // Lets go of the IncomingFile before the logging and the answer, kept or not; without a file
    // this does nothing.
    file.reset();

    if (kept) {
        for (const std::string& warning : kept->warnings) {
            reporter->warning(warning);
        }
        // A kept instance is told by the caller's notification, not by a log line of its own: at thousands of
        // instances a minute the log would be busier than the receiver.
        if (kept->duplicate) {
            reporter->info(fmt::format("Instance {} from '{}' is a duplicate of '{}' (same data set)",
                                       kept->sopInstanceUid, caller, kept->path));
        }
    } else {
        reporter->error(fmt::format("Instance {} from '{}' not kept, answered {:#06x} ({}): {}",
                                    request.AffectedSOPInstanceUID, caller, status, statusMeaning(status),
                                    reason));
    }

    T_DIMSE_C_StoreRSP response{};
    response.DimseStatus = status;
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DataSetType = DIMSE_DATASET_NULL;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof(response.AffectedSOPClassUID));
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof(response.AffectedSOPInstanceUID));
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    // A request whose UIDs were padded with blanks gets its response padded the same way.
    if (request.opts & O_STORE_RQ_BLANK_PADDING) {
        response.opts |= O_STORE_RSP_BLANK_PADDING;
    }
    std::unique_ptr<DcmDataset> detail;
    if (status != STATUS_Success) {
        detail = std::make_unique<DcmDataset>();
        // Error Comment takes at most 64 characters, hence the cut: the 66 characters of the
        // reason about another presentation context lose their last two.
        detail->putAndInsertString(DCM_ErrorComment,
                                   (comment.empty() ? reason : comment).substr(0, 64).c_str());
    }
    const OFCondition sent =
        DIMSE_sendStoreResponse(association, presentationContextId, &request, &response, detail.get());
    if (sent.bad()) {
        throw Exception(fmt::format("Sending the C-STORE-RSP for instance {} to '{}' failed: {}",
                                    request.AffectedSOPInstanceUID, caller, sent.text()));
    }
    return kept;
}

} // namespace Quillon::Dicom
