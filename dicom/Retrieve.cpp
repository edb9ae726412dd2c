/*
 * Carries out C-MOVE and C-GET as the requesting side. retrieve proposes the presentation
 * contexts, opens one association and hands the identifiers in turn to Exchange::run, which sends
 * the request and loops over what comes back until a final status. In a C-GET the instances arrive
 * in that same loop as C-STORE requests and go to the request's writer; in a C-MOVE arrivals at
 * our own receiver merely lengthen the wait for a response. A stop sends a cancel, allows a
 * limited wait for the answer and ends with the association aborted. The remaining functions
 * supply UIDs, class lists and status texts.
 */
#include "dicom/Retrieve.h"

#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/Network.h"
#include "server/StoreReceive.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace Quillon::Dicom {

namespace {

using Clock = std::chrono::steady_clock;

// Exchange::run goes on after a response only when its status is exactly this value; any other
// status is taken as the final one.
constexpr unsigned short pendingStatus = 0xFF00;
constexpr unsigned short warningStatus = 0xB000;
constexpr unsigned short cancelStatus = 0xFE00;

// How often a C-MOVE's wait for its next response looks at what has arrived at our own receiver.
constexpr std::chrono::milliseconds arrivalLookInterval{500};

// Presentation contexts one association may propose at most.
constexpr std::size_t maxPresentationContexts = 128;

// Serves twice: as the syntaxes of a class's first storage context, and as the filter that keeps
// the same syntaxes out of compressedSyntaxes().
const std::vector<std::string>& uncompressedSyntaxes()
{
    static const std::vector<std::string> syntaxes{UID_LittleEndianExplicitTransferSyntax,
                                                   UID_LittleEndianImplicitTransferSyntax,
                                                   UID_BigEndianExplicitTransferSyntax};
    return syntaxes;
}

// What the receiver takes beyond the uncompressed syntaxes: deflated and the compressed image syntaxes.
const std::vector<std::string>& compressedSyntaxes()
{
    // Built once, on the first call, by taking the uncompressed syntaxes out of what the receiver
    // can take. The order of receivableTransferSyntaxes() is kept, and nothing the receiver does
    // not list is offered.
    static const std::vector<std::string> syntaxes = [] {
        std::vector<std::string> result;
        const std::vector<std::string>& plain = uncompressedSyntaxes();
        for (const std::string& syntax : receivableTransferSyntaxes()) {
            if (std::find(plain.begin(), plain.end(), syntax) == plain.end()) {
                result.push_back(syntax);
            }
        }
        return result;
    }();
    return syntaxes;
}

// Decides how many contexts a class gets in getStorageContexts. A class that is not in the
// document list counts as an image, so an unfamiliar class named by the caller is offered the
// compressed syntaxes too.
bool isDocumentClass(const std::string& sopClass)
{
    const std::vector<std::string>& documents = commonDocumentStorageClasses();
    return std::find(documents.begin(), documents.end(), sopClass) != documents.end();
}

// The counts that a response gives.
RetrieveCounts countsOf(const T_DIMSE_Message& response)
{
    // C-MOVE-RSP and C-GET-RSP carry the counts alike, with the same option bits.
    const auto counts = [](const auto& rsp) {
        // Each count in a response is optional and has its own bit in opts. A count whose bit is
        // not set keeps the value a new RetrieveCounts has, so a field the peer did not send is
        // not read as a number.
        RetrieveCounts result;
        if (rsp.opts & O_MOVE_NUMBEROFREMAININGSUBOPERATIONS) {
            result.remaining = rsp.NumberOfRemainingSubOperations;
        }
        if (rsp.opts & O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS) {
            result.completed = rsp.NumberOfCompletedSubOperations;
        }
        if (rsp.opts & O_MOVE_NUMBEROFFAILEDSUBOPERATIONS) {
            result.failed = rsp.NumberOfFailedSubOperations;
        }
        if (rsp.opts & O_MOVE_NUMBEROFWARNINGSUBOPERATIONS) {
            result.warning = rsp.NumberOfWarningSubOperations;
        }
        return result;
    };
    // Anything but a C-MOVE-RSP is read as a C-GET-RSP, here and in the two functions below. The
    // message is a union, so the command must have been checked first; run does that with
    // checkResponse.
    return response.CommandField == DIMSE_C_MOVE_RSP ? counts(response.msg.CMoveRSP)
                                                     : counts(response.msg.CGetRSP);
}

unsigned short statusOf(const T_DIMSE_Message& response)
{
    return response.CommandField == DIMSE_C_MOVE_RSP ? response.msg.CMoveRSP.DimseStatus
                                                     : response.msg.CGetRSP.DimseStatus;
}

bool dataSetFollows(const T_DIMSE_Message& response)
{
    return (response.CommandField == DIMSE_C_MOVE_RSP
                ? response.msg.CMoveRSP.DataSetType
                : response.msg.CGetRSP.DataSetType) != DIMSE_DATASET_NULL;
}

// Reads the Failed SOP Instance UID List and Error Comment of a final response's identifier.
void readFinalIdentifier(DcmDataset& identifier, RetrieveResult& result)
{
    OFString value;
    if (identifier.findAndGetOFStringArray(DCM_FailedSOPInstanceUIDList, value).good()) {
        std::string list = value.c_str();
        std::size_t start = 0;
        // The bound is <= so that the last entry, which no backslash follows, is handled like the
        // others. For "1.2\3.4" (7 characters) the first round takes 0 to 3 and sets start to 4;
        // the second finds no backslash, takes 4 to 7 and sets start to 8, which ends the loop. An
        // empty list gives one empty entry, which is dropped.
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find('\\', start), list.size());
            std::string uid = list.substr(start, end - start);
            // UIDs may be padded. For an entry of blanks only, find_first_not_of gives npos and
            // the erase empties it; on the empty string the next line computes npos + 1 = 0, which
            // is harmless.
            uid.erase(0, uid.find_first_not_of(' '));
            uid.erase(uid.find_last_not_of(std::string(" \0", 2)) + 1);
            if (!uid.empty()) {
                result.failedInstances.push_back(uid);
            }
            start = end + 1;
        }
    }
    if (identifier.findAndGetOFString(DCM_ErrorComment, value).good()) {
        result.errorComment = value.c_str();
    }
}

// Says in the log which storage classes the peer did not accept with the SCP role.
void logRefusedStorageClasses(T_ASC_Association* association, Reporter* reporter)
{
    // Sets, because an image class is proposed in two contexts: it is reported as refused only
    // when neither of them was accepted with a role that lets the peer send.
    std::set<std::string> accepted;
    std::set<std::string> proposed;
    const int count = ASC_countPresentationContexts(association->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context{};
        // The role test leaves out the context of the C-GET itself, which is not proposed with the
        // SCP role.
        if (ASC_getPresentationContext(association->params, i, &context).bad() ||
            context.proposedRole != ASC_SC_ROLE_SCP) {
            continue;
        }
        proposed.insert(context.abstractSyntax);
        if (context.resultReason == ASC_P_ACCEPTANCE &&
            (context.acceptedRole == ASC_SC_ROLE_SCP || context.acceptedRole == ASC_SC_ROLE_SCUSCP)) {
            accepted.insert(context.abstractSyntax);
        }
    }
    std::vector<std::string> refused;
    for (const std::string& sopClass : proposed) {
        if (!accepted.count(sopClass)) {
            const char* name = dcmFindNameOfUID(sopClass.c_str(), nullptr);
            refused.push_back(name ? fmt::format("{} ({})", name, sopClass) : sopClass);
        }
    }
    if (!refused.empty()) {
        reporter->warning(
            fmt::format("The peer refused to send these storage classes on this association: {}",
                        fmt::join(refused, ", ")));
    }
}

// One C-MOVE or C-GET exchange on an open association.
class Exchange
{
public:
    // The association, the request and the stop function are held by reference and must outlive
    // the Exchange. The observer may be null and is tested before each use; the reporter is used
    // untested and must be there.
    Exchange(Association& association, const RetrieveRequest& request, Reporter* reporter,
             RetrieveObserver* observer, const std::function<bool()>& stopRequested)
        : m_association(association), m_request(request), m_reporter(reporter), m_observer(observer),
          m_stopRequested(stopRequested)
    {
    }

    // Sends the request for identifier and follows it to its final response. Returns false when the user
    // stopped it (the association must then be aborted).
    bool run(std::size_t index, DcmDataset& identifier, RetrieveResult& result)
    {
        const bool get = m_request.method == RetrieveMethod::Get;
        const std::string sopClass = retrieveSopClassUid(m_request.method, m_request.level);
        const T_ASC_PresentationContextID contextId =
            ASC_findAcceptedPresentationContextID(m_association.get(), sopClass.c_str());
        // Presentation context IDs are odd numbers from 1 to 255, so 0 can only mean that no
        // context for this class was accepted.
        if (contextId == 0) {
            throw Exception(fmt::format("The peer does not accept '{}' ({})",
                                        dcmFindNameOfUID(sopClass.c_str(), sopClass.c_str()), sopClass));
        }
        // Changes the caller's data set: a level already in the identifier is replaced, so that it
        // agrees with the SOP class chosen from the same request.
        identifier.putAndInsertString(DCM_QueryRetrieveLevel, retrieveLevelName(m_request.level));

        T_DIMSE_Message request{};
        // Kept for the whole exchange, because a C-CANCEL-RQ names the request it cancels by this
        // ID.
        const unsigned short messageId = m_association.nextMessageId();
        if (get) {
            request.CommandField = DIMSE_C_GET_RQ;
            T_DIMSE_C_GetRQ& rq = request.msg.CGetRQ;
            rq.MessageID = messageId;
            // The field is a fixed array; strlcpy cuts what does not fit and always ends it with a
            // zero byte.
            OFStandard::strlcpy(rq.AffectedSOPClassUID, sopClass.c_str(), sizeof(rq.AffectedSOPClassUID));
            rq.Priority = DIMSE_PRIORITY_MEDIUM;
            rq.DataSetType = DIMSE_DATASET_PRESENT;
        } else {
            request.CommandField = DIMSE_C_MOVE_RQ;
            T_DIMSE_C_MoveRQ& rq = request.msg.CMoveRQ;
            rq.MessageID = messageId;
            OFStandard::strlcpy(rq.AffectedSOPClassUID, sopClass.c_str(), sizeof(rq.AffectedSOPClassUID));
            rq.Priority = DIMSE_PRIORITY_MEDIUM;
            rq.DataSetType = DIMSE_DATASET_PRESENT;
            OFStandard::strlcpy(rq.MoveDestination, m_request.moveDestination.c_str(),
                                sizeof(rq.MoveDestination));
        }
        m_reporter->debug(dumpMessage(request, DIMSE_OUTGOING, contextId, &identifier));
        OFCondition cond = DIMSE_sendMessageUsingMemoryData(m_association.get(), contextId, &request, nullptr,
                                                            &identifier, nullptr, nullptr);
        if (cond.bad()) {
            throw Exception(
                fmt::format("Sending {} failed: {}", get ? "C-GET-RQ" : "C-MOVE-RQ", cond.text()));
        }

        const T_DIMSE_Command expected = get ? DIMSE_C_GET_RSP : DIMSE_C_MOVE_RSP;
        const char* expectedName = get ? "C-GET-RSP" : "C-MOVE-RSP";
        // Stays set once a cancel has been sent, so that even a proper final response after it
        // makes run return false and the association is aborted.
        bool stopped = false;
        // After a stop: the end of the wait for the answer to the C-CANCEL-RQ.
        std::optional<Clock::time_point> cancelDeadline;
        for (;;) {
            T_DIMSE_Message response{};
            T_ASC_PresentationContextID responseContextId = 0;
            bool stopSeen = false;
            if (cancelDeadline) {
                // The empty stop function is deliberate: the user's stop is still in force, and
                // looking at it again would end this wait at once instead of at the deadline.
                cond = receiveCommandUnlessStopped(m_association.get(), &responseContextId, &response, {},
                                                   stopSeen, *cancelDeadline);
                if (cond.bad()) {
                    // No final answer in time, or the association broke: the caller aborts it.
                    return false;
                }
            } else {
                cond = receiveNext(&responseContextId, &response, stopSeen);
                // Looked at before cond, because a wait ended by the stop brings no response to
                // check. The cancel goes out once only: from here on the branch above does the
                // receiving.
                if (stopSeen) {
                    // The user has stopped: the peer gets a short while to answer the cancel.
                    stopped = true;
                    cond = DIMSE_sendCancelRequest(m_association.get(), contextId, messageId);
                    if (cond.bad()) {
                        m_reporter->debug(fmt::format("Sending C-CANCEL-RQ failed: {}", cond.text()));
                        return false;
                    }
                    m_reporter->debug(fmt::format("Sent C-CANCEL-RQ for message ID {}", messageId));
                    cancelDeadline = Clock::now() + cancelAnswerWait;
                    continue;
                }
            }
            // The peer sends the instances of a C-GET on this association, mixed with its pending
            // responses. Each must be received and answered before the next command can be read.
            // In a C-MOVE such a request is not expected and goes to checkResponse like any other
            // message.
            if (cond.good() && get && response.CommandField == DIMSE_C_STORE_RQ) {
                m_reporter->debug(dumpMessage(response, DIMSE_INCOMING, responseContextId, nullptr));
                // Until the deadline, instances already on their way are still taken and answered,
                // so that the peer can get to its final response. The time is tested here as well
                // because a peer that keeps sending leaves little or no waiting for the deadline
                // to cut short.
                if (cancelDeadline && Clock::now() >= *cancelDeadline) {
                    // The peer goes on sending after the cancel: no more sub-operations are taken.
                    m_reporter->debug("The peer still sends sub-operations after the C-CANCEL-RQ");
                    return false;
                }
                std::optional<KeptFile> kept =
                    receiveAndAnswerStore(m_association.get(), responseContextId, response.msg.CStoreRQ,
                                          *m_request.writer, m_reporter, m_request.remote.aet);
                // Without a kept file the observer hears nothing, but the loop goes on: one
                // instance that could not be kept does not end the C-GET.
                if (kept && m_observer) {
                    m_observer->instanceKept(*kept);
                }
                continue;
            }
            checkResponse(cond, response, expected, expectedName);
            m_reporter->debug(dumpMessage(response, DIMSE_INCOMING, responseContextId, nullptr));
            const unsigned short status = statusOf(response);
            const RetrieveCounts counts = countsOf(response);
            // Overwritten by each response, so after the loop the result holds the counts of the
            // last one and not a sum.
            result.counts = counts;
            if (dataSetFollows(response)) {
                DcmDataset* dataset = nullptr;
                T_ASC_PresentationContextID dataContextId = responseContextId;
                cond = receiveDataSet(m_association.get(), &dataContextId, &dataset);
                // Takes ownership before cond is tested, so a data set that came only in part is
                // freed when the exception leaves.
                std::unique_ptr<DcmDataset> received(dataset);
                if (cond.bad()) {
                    throw Exception(
                        fmt::format("Failed to receive the {} data set: {}", expectedName, cond.text()));
                }
                m_reporter->debug(printDataset(*received));
                // A data set behind a pending response must still be read off the association, or
                // its bytes would stand where the next command is expected; it is only logged. The
                // list of failed instances is taken from the final response alone.
                if (status != pendingStatus) {
                    readFinalIdentifier(*received, result);
                }
            }
            if (m_observer) {
                m_observer->progress(index, counts);
            }
            // finalStatus is set here and nowhere else, just before the only return that can give
            // true. retrieve relies on this when it reads the status without testing that it is
            // there.
            if (status != pendingStatus) {
                result.finalStatus = status;
                return !stopped;
            }
        }
    }

private:
    // Receives the next command, looking at the stop. A C-MOVE whose instances come to our own receiver waits
    // while they arrive there: the network limit counts from the last arrival or response.
    OFCondition receiveNext(T_ASC_PresentationContextID* contextId, T_DIMSE_Message* message, bool& stopSeen)
    {
        // Without a count of arrivals there is nothing to extend the wait by, and in a C-GET the
        // instances come through this very receive, so both use the plain wait.
        if (!m_request.moveArrivals || m_request.method != RetrieveMethod::Move) {
            return receiveCommandUnlessStopped(m_association.get(), contextId, message, m_stopRequested,
                                               stopSeen);
        }
        // The starting point for the comparison below. Only a change of this number matters, not
        // its value. Count and limit are taken anew on each call, so each response starts a full
        // network timeout.
        std::uint64_t arrivals = m_request.moveArrivals();
        Clock::time_point limit = Clock::now() + networkTimeout();
        for (;;) {
            // Wakes after 500 ms at the latest, or sooner when the limit is nearer, so the last
            // look does not run past it.
            const Clock::time_point look = std::min(limit, Clock::now() + arrivalLookInterval);
            const OFCondition cond = receiveCommandUnlessStopped(m_association.get(), contextId, message,
                                                                 m_stopRequested, stopSeen, look);
            // DIMSE_NODATAAVAILABLE only says that this look ended without a command. Everything
            // else, be it a command, a broken association or a stop, is for the caller.
            if (cond != DIMSE_NODATAAVAILABLE || stopSeen) {
                return cond;
            }
            const std::uint64_t now = m_request.moveArrivals();
            // The arrivals are compared before the limit, so one that came during the last look
            // still counts. With a timeout of 30 s, an arrival noticed at second 20 moves the
            // limit from second 30 to second 50; with no further arrival or response the wait then
            // ends there with DIMSE_NODATAAVAILABLE.
            if (now != arrivals) {
                arrivals = now;
                limit = Clock::now() + networkTimeout();
            } else if (Clock::now() >= limit) {
                return cond;
            }
        }
    }

    Association& m_association;
    const RetrieveRequest& m_request;
    Reporter* m_reporter;
    RetrieveObserver* m_observer;
    const std::function<bool()>& m_stopRequested;
};

} // namespace

// The value for Query/Retrieve Level (0008,0052). Image leaves the switch by its break, so the
// function also has a return for a value outside the enumeration.
const char* retrieveLevelName(RetrieveLevel level)
{
    switch (level) {
    case RetrieveLevel::Patient:
        return "PATIENT";
    case RetrieveLevel::Study:
        return "STUDY";
    case RetrieveLevel::Series:
        return "SERIES";
    case RetrieveLevel::Image:
        break;
    }
    return "IMAGE";
}

// The Study Root model has no patient level, so Patient needs the Patient Root model; the three
// levels below it use Study Root. Get with Series, for example, gives the Study Root GET class.
// retrieve proposes this UID and run looks it up again, so both must derive it from the same
// method and level.
std::string retrieveSopClassUid(RetrieveMethod method, RetrieveLevel level)
{
    const bool patientRoot = level == RetrieveLevel::Patient;
    if (method == RetrieveMethod::Get) {
        return patientRoot ? UID_GETPatientRootQueryRetrieveInformationModel
                           : UID_GETStudyRootQueryRetrieveInformationModel;
    }
    return patientRoot ? UID_MOVEPatientRootQueryRetrieveInformationModel
                       : UID_MOVEStudyRootQueryRetrieveInformationModel;
}

bool isRetrieveSuccess(unsigned short status)
{
    return status == STATUS_Success;
}

// A warning means that the sub-operations ended with one or more failures. retrieve treats it like
// a success and goes on to the next identifier.
bool isRetrieveWarning(unsigned short status)
{
    return status == warningStatus;
}

bool isRetrieveCancel(unsigned short status)
{
    return status == cancelStatus;
}

// Single codes are matched first, then the whole range 0xC000 to 0xCFFF by its top four bits:
// 0xC123 & 0xF000 is 0xC000. A status that fits neither gets the general text for unknown ones.
std::string retrieveStatusMeaning(unsigned short status)
{
    switch (status) {
    case 0x0000:
        return "Success";
    case pendingStatus:
        return "Pending: Sub-operations are continuing";
    case cancelStatus:
        return "Cancel: Sub-operations terminated due to Cancel indication";
    case warningStatus:
        return "Warning: Sub-operations complete, one or more failures";
    case 0x0122:
        return "Refused: SOP Class not supported";
    case 0x0124:
        return "Refused: Not authorized";
    case 0xA701:
        return "Refused: Out of resources - Unable to calculate number of matches";
    case 0xA702:
        return "Refused: Out of resources - Unable to perform sub-operations";
    case moveDestinationUnknown:
        return "Refused: Move destination unknown";
    case 0xA900:
        return "Error: Identifier does not match SOP class";
    default:
        break;
    }
    if ((status & 0xF000) == 0xC000) {
        return "Failed: Unable to process";
    }
    return unknownStatusText(status);
}

// Offered when the caller names no classes. The order is a priority: getStorageContexts hands out
// contexts from the front, so the later classes are the first to be left out when room runs short.
const std::vector<std::string>& commonImageStorageClasses()
{
    static const std::vector<std::string> classes{
        UID_ComputedRadiographyImageStorage,
        UID_DigitalXRayImageStorageForPresentation,
        UID_DigitalXRayImageStorageForProcessing,
        UID_DigitalMammographyXRayImageStorageForPresentation,
        UID_DigitalMammographyXRayImageStorageForProcessing,
        UID_DigitalIntraOralXRayImageStorageForPresentation,
        UID_CTImageStorage,
        UID_EnhancedCTImageStorage,
        UID_MRImageStorage,
        UID_EnhancedMRImageStorage,
        UID_UltrasoundImageStorage,
        UID_UltrasoundMultiframeImageStorage,
        UID_NuclearMedicineImageStorage,
        UID_PositronEmissionTomographyImageStorage,
        UID_EnhancedPETImageStorage,
        UID_SecondaryCaptureImageStorage,
        UID_MultiframeSingleBitSecondaryCaptureImageStorage,
        UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
        UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
        UID_MultiframeTrueColorSecondaryCaptureImageStorage,
        UID_XRayAngiographicImageStorage,
        UID_EnhancedXAImageStorage,
        UID_XRayRadiofluoroscopicImageStorage,
        UID_XRay3DAngiographicImageStorage,
        UID_BreastTomosynthesisImageStorage,
        UID_RTImageStorage,
        UID_VLPhotographicImageStorage,
        UID_VLEndoscopicImageStorage,
        UID_OphthalmicPhotography8BitImageStorage,
    };
    return classes;
}

// Also what isDocumentClass looks in: a class added here is offered once, with the uncompressed
// syntaxes only, even when the caller names it.
const std::vector<std::string>& commonDocumentStorageClasses()
{
    static const std::vector<std::string> classes{
        UID_EncapsulatedPDFStorage,
        UID_BasicTextSRStorage,
        UID_EnhancedSRStorage,
        UID_ComprehensiveSRStorage,
        UID_KeyObjectSelectionDocumentStorage,
        UID_GrayscaleSoftcopyPresentationStateStorage,
        UID_RTStructureSetStorage,
        UID_RTPlanStorage,
        UID_RTDoseStorage,
        UID_SegmentationStorage,
    };
    return classes;
}

// Lays out the storage contexts of a C-GET as two parallel lists, where entry i of the classes
// belongs to entry i of the syntaxes. The default lists need 29 image classes x 2 + 10 document
// classes = 68 contexts, well inside the 127 that are free.
GetContexts getStorageContexts(const std::vector<std::string>& storageClasses)
{
    std::vector<std::string> wanted;
    if (storageClasses.empty()) {
        wanted = commonImageStorageClasses();
        wanted.insert(wanted.end(), commonDocumentStorageClasses().begin(),
                      commonDocumentStorageClasses().end());
    } else {
        for (const std::string& sopClass : storageClasses) {
            // Drops empty names and repeats and keeps the first of each, so the caller's order
            // decides who gets a context. A list of nothing but empty names gives no storage
            // contexts, not the defaults.
            if (!sopClass.empty() && std::find(wanted.begin(), wanted.end(), sopClass) == wanted.end()) {
                wanted.push_back(sopClass);
            }
        }
    }
    GetContexts contexts;
    // The C-GET context itself takes one of the contexts.
    const std::size_t room = maxPresentationContexts - 1;
    for (const std::string& sopClass : wanted) {
        const bool image = !isDocumentClass(sopClass);
        const std::size_t needed = image ? 2 : 1;
        // An image class gets both its contexts or none. After 63 image classes 126 are taken:
        // another image would need 128 and is left out, while a document class makes 127 and still
        // fits. That is why the loop continues here instead of ending.
        if (contexts.storageContextClasses.size() + needed > room) {
            contexts.leftOut.push_back(sopClass);
            continue;
        }
        contexts.storageContextClasses.push_back(sopClass);
        contexts.storageContextSyntaxes.push_back(uncompressedSyntaxes());
        if (image) {
            // A second context, because the peer accepts just one transfer syntax per context.
            // With the two kinds apart it can accept both and send compressed images as well as
            // uncompressed ones.
            contexts.storageContextClasses.push_back(sopClass);
            contexts.storageContextSyntaxes.push_back(compressedSyntaxes());
        }
    }
    return contexts;
}

RetrieveOutcome retrieve(const RetrieveRequest& request, Reporter* reporter, RetrieveObserver* observer,
                         const std::function<bool()>& stopRequested)
{
    const bool get = request.method == RetrieveMethod::Get;
    // Both requirements are checked before anything is sent. run dereferences the writer for each
    // instance without a test of its own.
    if (get && !request.writer) {
        throw Exception("A C-GET needs a folder to keep the instances in");
    }
    if (!get && request.moveDestination.empty()) {
        throw Exception("A C-MOVE needs a destination AE title");
    }
    std::vector<PresentationContext> contexts{
        {retrieveSopClassUid(request.method, request.level), standardTransferSyntaxes()}};
    if (get) {
        const GetContexts storage = getStorageContexts(request.storageClasses);
        for (std::size_t i = 0; i < storage.storageContextClasses.size(); ++i) {
            // In a C-GET the roles are turned round for storage: we ask for the association but
            // receive the instances, so the SCP role must be proposed for these contexts.
            contexts.push_back(
                {storage.storageContextClasses[i], storage.storageContextSyntaxes[i], ASC_SC_ROLE_SCP});
        }
        if (!storage.leftOut.empty()) {
            std::vector<std::string> names;
            for (const std::string& sopClass : storage.leftOut) {
                const char* name = dcmFindNameOfUID(sopClass.c_str(), nullptr);
                names.push_back(name ? fmt::format("{} ({})", name, sopClass) : sopClass);
            }
            reporter->warning(
                fmt::format("Not offered to take, for want of room among the 128 presentation contexts: {}",
                            fmt::join(names, ", ")));
        }
    }
    Association association(request.ownAet, request.remote, contexts, reporter, stopRequested);
    if (get) {
        logRefusedStorageClasses(association.get(), reporter);
    }

    RetrieveOutcome outcome;
    Exchange exchange(association, request, reporter, observer, stopRequested);
    // A peer that ignores the cancel and keeps sending, or stalls in the middle of a data set, holds the
    // exchange no longer than the wait for its answer: then the connection is ended under it.
    StopEndsWrites stopEndsExchange(association.get(), stopRequested,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(cancelAnswerWait));
    // The identifiers share the association and go one after another. An empty list opens the
    // association and returns no results.
    for (std::size_t index = 0; index < request.identifiers.size(); ++index) {
        outcome.results.emplace_back();
        // Valid for this round only, since the next emplace_back may move the results. The entry
        // is added before the exchange, so a stopped or failed retrieve still shows how far it
        // got.
        RetrieveResult& result = outcome.results.back();
        bool answered = false;
        {
            StopEndsWrites::Write underWay(stopEndsExchange);
            try {
                answered = exchange.run(index, *request.identifiers[index], result);
            } catch (const Exception& e) {
                // Tells an error caused by our own ending of the connection from a real one, which
                // is passed on. In the first case answered stays false and the stop is handled
                // below like any other.
                if (!underWay.end()) {
                    throw;
                }
                reporter->debug(fmt::format("The stop ended the connection: {}", e.what()));
            }
        }
        // The last result may have no finalStatus here; it has one only when the peer answered the
        // cancel in time.
        if (!answered) {
            outcome.stopped = true;
            association.abort();
            return outcome;
        }
        const unsigned short status = *result.finalStatus;
        // A failure or a cancel status from the peer ends the series without marking it as
        // stopped. The outcome then holds fewer results than there were identifiers, with the
        // status that ended it in the last.
        if (!isRetrieveSuccess(status) && !isRetrieveWarning(status)) {
            break;
        }
    }
    return outcome;
}

} // namespace Quillon::Dicom
