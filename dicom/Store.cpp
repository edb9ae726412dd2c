/*
 * Sends datasets to a remote node with C-STORE. Each dataset is reduced to a key of SOP class and
 * transfer syntax; the keys are spread over as few associations as first-fit placement gives, and
 * each group's keys become the presentation contexts proposed for its association. On an open
 * association, a dataset is first matched to an accepted context, then sent, decoded on the way if
 * that context is an uncompressed alternative, and its response is awaited before the next one
 * goes. A stop request, a failed send or an answer out of step marks the association unusable and
 * ends in an exception, while a response status is handed back for the caller to judge.
 */
#include "dicom/Store.h"

#include "config/TransferSyntax.h"
#include "dicom/Convert.h"
#include "dicom/ElementText.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>

#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Quillon::Dicom {

namespace {

// Narrower than isUncompressed: big endian is left out, so a big endian dataset also gets an
// uncompressed alternative proposed.
bool isUncompressedLittleEndian(const std::string& uid)
{
    return uid == UID_LittleEndianExplicitTransferSyntax || uid == UID_LittleEndianImplicitTransferSyntax;
}

// The uncompressed syntaxes in the order a dataset that cannot go in its own syntax prefers them; -1 for
// every other syntax.
int uncompressedRank(const std::string& uid)
{
    // A lower rank is preferred. contextFor compares these numbers, so the order here decides
    // which accepted syntax a dataset is decoded into.
    if (uid == UID_LittleEndianExplicitTransferSyntax) {
        return 0;
    }
    if (uid == UID_LittleEndianImplicitTransferSyntax) {
        return 1;
    }
    if (uid == UID_BigEndianExplicitTransferSyntax) {
        return 2;
    }
    return -1;
}

std::string syntaxNames(const std::vector<std::string>& uids)
{
    std::string names;
    for (const std::string& uid : uids) {
        names += (names.empty() ? "" : ", ") + transferSyntaxText(uid);
    }
    return names;
}

// What a refused proposal offered, for the error that ends the association request.
std::string describeProposal(const std::vector<PresentationContext>& contexts)
{
    std::string text;
    for (const PresentationContext& context : contexts) {
        text += fmt::format("{}SOP class {} in {}", text.empty() ? "" : "; ", context.abstractSyntax,
                            syntaxNames(context.transferSyntaxes));
    }
    return text;
}

// A mandatory UID; throws when it is empty.
const std::string& mandatoryUid(const std::string& value, const char* name)
{
    if (value.empty()) {
        throw Exception(fmt::format("Mandatory attribute {} is empty or does not exist", name));
    }
    return value;
}

// The characters that a UID may have; the toolkit's buffers for one hold as many and a terminating zero.
constexpr std::size_t maxUidLength = 64;

// Shares its wording with missingUidText, so a caller that asks beforehand and one that lets the
// store fail see the same message.
void checkStoreUids(const StoreUids& uids)
{
    if (const std::optional<std::string> missing = missingUidText(uids)) {
        throw Exception(*missing);
    }
}

// The compression method of a lossy transfer syntax, as Lossy Image Compression Method (0028,2114) names it.
const char* lossyMethod(E_TransferSyntax xfer)
{
    // Null means that no method is written. Lossless syntaxes end there too, but keepLossyMarking
    // has already returned for those that the toolkit does not call lossy.
    switch (xfer) {
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess2_4:
        return "ISO_10918_1";
    case EXS_JPEGLSLossy:
        return "ISO_14495_1";
    case EXS_JPEG2000:
    case EXS_JPEG2000Multicomponent:
        return "ISO_15444_1";
    default:
        return nullptr;
    }
}

// Data decoded from a lossy syntax have lost what the compression took; the dataset keeps saying so.
void keepLossyMarking(DcmDataset& dataset, const DcmXfer& source)
{
    // The source must be the syntax from before the decoding: afterwards the dataset reports an
    // uncompressed one, which is never lossy, and the marking would be skipped.
    if (!source.isLossy()) {
        return;
    }
    if (stringOf(dataset, DCM_LossyImageCompression) != "01") {
        dataset.putAndInsertString(DCM_LossyImageCompression, "01");
    }
    const char* method = lossyMethod(source.getXfer());
    // A method already recorded stays, since it may describe an earlier compression; the value is
    // filled in only when there is none.
    if (method && stringOf(dataset, DCM_LossyImageCompressionMethod).empty()) {
        dataset.putAndInsertString(DCM_LossyImageCompressionMethod, method);
    }
}

// The contexts that one group of pairs needs: the pairs themselves and the uncompressed alternative per SOP
// class where one is wanted.
class Proposal
{
public:
    explicit Proposal(bool uncompressedAlternative) : m_alternative(uncompressedAlternative) {}

    // The contexts that adding the key would cost (0 when it is already covered).
    std::size_t cost(const StoreKey& key) const
    {
        // With the alternative wanted, the first JPEG key of a class costs 2 (its pair and the
        // class's uncompressed context), an RLE key of the same class then costs 1, an explicit
        // little endian key 1, and a repeated key 0. The result must match what add() appends,
        // because planAssociations relies on it to stay within the limit.
        std::size_t cost = m_pairs.count(key) ? 0 : 1;
        if (cost && needsAlternative(key) && !m_alternatives.count(key.sopClassUid)) {
            ++cost;
        }
        return cost;
    }

    void add(const StoreKey& key)
    {
        if (m_pairs.count(key)) {
            return;
        }
        m_pairs.insert(key);
        // The pair's own syntax stands alone in its context. An acceptor picks one syntax per
        // context, so sharing one with the uncompressed syntaxes would let it pass over the
        // dataset's own.
        m_contexts.push_back({key.sopClassUid, {key.transferSyntaxUid}});
        // The insertion succeeds only once per SOP class, so all compressed syntaxes of a class
        // share a single uncompressed context.
        if (needsAlternative(key) && m_alternatives.insert(key.sopClassUid).second) {
            m_contexts.push_back({key.sopClassUid, standardTransferSyntaxes()});
        }
    }

    std::size_t size() const { return m_contexts.size(); }
    const std::vector<PresentationContext>& contexts() const { return m_contexts; }

private:
    struct KeyLess
    {
        bool operator()(const StoreKey& a, const StoreKey& b) const
        {
            // Both parts count: the same class in two syntaxes makes two pairs, each with its own
            // context.
            return std::tie(a.sopClassUid, a.transferSyntaxUid) <
                   std::tie(b.sopClassUid, b.transferSyntaxUid);
        }
    };

    bool needsAlternative(const StoreKey& key) const
    {
        return m_alternative && needsUncompressedAlternative(key.transferSyntaxUid);
    }

    bool m_alternative;
    std::set<StoreKey, KeyLess> m_pairs;
    std::set<std::string> m_alternatives;
    std::vector<PresentationContext> m_contexts;
};

} // namespace

std::string transferSyntaxText(const std::string& uid)
{
    // The configured name comes first, with its first " - " shortened to a space, so "A - B" reads
    // "A B". A UID that the configuration does not know raises a logic_error and falls through to
    // the toolkit's name, and the bare UID is the last resort.
    try {
        std::string name = transferSyntaxName(transferSyntaxFromUid(uid));
        const std::string::size_type dash = name.find(" - ");
        return dash == std::string::npos ? name : name.replace(dash, 3, " ");
    } catch (const std::logic_error&) {
    }
    const DcmXfer xfer(uid.c_str());
    return xfer.getXfer() == EXS_Unknown ? uid : std::string(xfer.getXferName());
}

// Deflated has no rank and therefore does not count as uncompressed here, though it is not an
// image compression.
bool isUncompressed(const std::string& transferSyntaxUid)
{
    return uncompressedRank(transferSyntaxUid) >= 0;
}

// Uses the syntax that the dataset has now. Take the key before sending, since a store through an
// alternative context converts the dataset in place.
StoreKey storeKeyOf(DcmDataset& dataset)
{
    return {stringOf(dataset, DCM_SOPClassUID), DcmXfer(dataset.getCurrentXfer()).getXferID()};
}

StoreUids storeUidsOf(DcmDataset& dataset)
{
    return {stringOf(dataset, DCM_SOPClassUID), stringOf(dataset, DCM_SOPInstanceUID)};
}

std::optional<std::string> missingUidText(const StoreUids& uids)
{
    // The class is looked at first, so when both UIDs are empty the message names SOPClassUID.
    for (const auto& [uid, name] :
         {std::pair<const std::string*, const char*>{&uids.sopClassUid, "SOPClassUID"},
          {&uids.sopInstanceUid, "SOPInstanceUID"}}) {
        if (uid->empty()) {
            return fmt::format("Mandatory attribute {} is empty or does not exist", name);
        }
    }
    return std::nullopt;
}

bool needsUncompressedAlternative(const std::string& transferSyntaxUid)
{
    return !isUncompressedLittleEndian(transferSyntaxUid);
}

// Applies no limit to the number of contexts. Keys of one group from planAssociations fit,
// provided that uncompressedAlternative is the same in both calls.
std::vector<PresentationContext> storeContexts(const std::vector<StoreKey>& keys,
                                               bool uncompressedAlternative)
{
    Proposal proposal(uncompressedAlternative);
    for (const StoreKey& key : keys) {
        proposal.add(key);
    }
    return proposal.contexts();
}

// Returns the group number of each key, at the key's own index. Suppose 3 contexts fit and the
// alternative is wanted: (A, JPEG) takes 2 in group 0; (B, JPEG) would bring that to 4 and opens
// group 1; (A, RLE) costs 1 and fills group 0 to 3. The result is 0, 1, 0 and groupCount is 2. No
// keys give an empty result and groupCount 0.
std::vector<std::size_t> planAssociations(const std::vector<StoreKey>& keys, bool uncompressedAlternative,
                                          std::size_t& groupCount)
{
    // Pairs are placed in order of first appearance; a pair goes into the first group that still has room for
    // it, so that a group is only added when the contexts really do not fit.
    std::vector<Proposal> groups;
    std::vector<std::size_t> result;
    result.reserve(keys.size());
    for (const StoreKey& key : keys) {
        std::size_t group = 0;
        // A pair seen before costs 0 in the group that holds it, so repeated keys never open a new
        // group, even when that group is full.
        while (group < groups.size() &&
               groups[group].size() + groups[group].cost(key) > maxPresentationContexts) {
            ++group;
        }
        if (group == groups.size()) {
            groups.emplace_back(uncompressedAlternative);
        }
        groups[group].add(key);
        result.push_back(group);
    }
    groupCount = groups.size();
    return result;
}

namespace {

// How Association words a peer that accepted no context at all.
const char* const noAcceptableContextsText = "No acceptable presentation contexts";

// The association for a store; a peer that accepts none of the contexts is told apart by what it refused.
std::unique_ptr<Association> openStoreAssociation(const std::string& ownAet, const RemoteNode& remote,
                                                  const std::vector<PresentationContext>& contexts,
                                                  Reporter* reporter)
{
    try {
        return std::make_unique<Association>(ownAet, remote, contexts, reporter);
    } catch (const Exception& e) {
        // The refusal is recognised by its text alone, so the constant must stay equal to the
        // message that Association throws. If they differ, the error still reaches the caller, but
        // without the list of what was proposed.
        if (std::string(e.what()) != noAcceptableContextsText) {
            throw;
        }
        throw Exception(fmt::format("The peer accepts none of the presentation contexts proposed: {}",
                                    describeProposal(contexts)));
    }
}

} // namespace

// m_stopEndsWrites is built from the m_association and m_stopRequested members, so the class must
// declare both before it. It takes the member m_stopRequested because the parameter has been moved
// from by then.
StoreAssociation::StoreAssociation(const std::string& ownAet, const RemoteNode& remote,
                                   const std::vector<PresentationContext>& contexts, Reporter* reporter,
                                   std::function<bool()> stopRequested)
    : m_association(openStoreAssociation(ownAet, remote, contexts, reporter)), m_reporter(reporter),
      m_stopRequested(std::move(stopRequested)),
      m_stopEndsWrites(m_association->get(), m_stopRequested, stopGrace)
{
}

StoreAssociation::~StoreAssociation() = default;

StoreContext StoreAssociation::contextFor(const StoreUids& uids, DcmDataset& dataset) const
{
    checkStoreUids(uids);
    // Cut to the same 64 characters that sendRequest puts in the request. A class UID of 70
    // characters would otherwise never equal the abstract syntax held in the toolkit's buffer.
    const std::string_view sopClass = std::string_view(uids.sopClassUid).substr(0, maxUidLength);
    const std::string own = DcmXfer(dataset.getCurrentXfer()).getXferID();

    // The context of the dataset's own syntax; else an uncompressed one, into which the dataset is decoded on
    // the way. Never another compressed syntax: that would code the data anew, lossy data perhaps again.
    T_ASC_Parameters* parameters = m_association->get()->params;
    std::vector<std::string> proposed;
    std::vector<std::string> acceptedCompressed;
    std::optional<StoreContext> uncompressed;
    int uncompressedBest = 0;
    const int count = ASC_countPresentationContexts(parameters);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        if (ASC_getPresentationContext(parameters, i, &context).bad() || sopClass != context.abstractSyntax) {
            continue;
        }
        // Gathered before the acceptance check so that the error can also name the syntaxes of
        // refused contexts. The list serves only that message.
        for (int s = 0; s < context.transferSyntaxCount; ++s) {
            const std::string syntax = context.proposedTransferSyntaxes[s];
            if (std::find(proposed.begin(), proposed.end(), syntax) == proposed.end()) {
                proposed.push_back(syntax);
            }
        }
        // The accepted syntax means something only in a context that the peer accepted.
        if (context.resultReason != ASC_P_ACCEPTANCE) {
            continue;
        }
        const std::string accepted = context.acceptedTransferSyntax;
        // The own syntax wins at once, even if an uncompressed context was found earlier in the
        // loop; false means that the dataset goes out without conversion.
        if (accepted == own) {
            return {context.presentationContextID, accepted, false};
        }
        const int rank = uncompressedRank(accepted);
        if (rank < 0) {
            // Remembered for the error only: it tells a peer that takes the class in some other
            // compressed syntax from one that does not take it at all.
            acceptedCompressed.push_back(accepted);
        } else if (!uncompressed || rank < uncompressedBest) {
            // A strictly lower rank replaces the choice. Implicit little endian (1) gives way to
            // explicit (0) found later, big endian (2) does not displace either, and of two equal
            // ones the first stays.
            uncompressed = StoreContext{context.presentationContextID, accepted, true};
            uncompressedBest = rank;
        }
    }
    if (uncompressed) {
        return *uncompressed;
    }
    if (acceptedCompressed.empty()) {
        throw Exception(
            fmt::format("The peer accepts SOP class {} in none of the transfer syntaxes proposed ({})",
                        sopClass, syntaxNames(proposed)));
    }
    throw Exception(fmt::format("The peer accepts SOP class {} only in {}, neither in the file's own {} nor "
                                "uncompressed; the file is not coded anew",
                                sopClass, syntaxNames(acceptedCompressed), transferSyntaxText(own)));
}

// The context must come from contextFor on this same association. After an alternative context,
// the dataset stays decoded and uids holds the instance UID that was sent. The status is returned
// unjudged; checkStoreStatus turns a refusal into an exception.
unsigned short StoreAssociation::store(DcmDataset& dataset, const StoreContext& context, StoreUids& uids)
{
    sendRequest(dataset, context, uids);
    return receiveResponse();
}

void StoreAssociation::sendRequest(DcmDataset& dataset, const StoreContext& context, StoreUids& uids)
{
    static_assert(sizeof(T_DIMSE_C_StoreRQ::AffectedSOPClassUID) == maxUidLength + 1);
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_STORE_RQ;
    T_DIMSE_C_StoreRQ& storeRequest = request.msg.CStoreRQ;
    storeRequest.MessageID = m_association->nextMessageId();
    storeRequest.Priority = DIMSE_PRIORITY_MEDIUM;
    storeRequest.DataSetType = DIMSE_DATASET_PRESENT;
    // A UID longer than the buffer's maxUidLength characters is cut there.
    OFStandard::strlcpy(storeRequest.AffectedSOPClassUID,
                        mandatoryUid(uids.sopClassUid, "SOPClassUID").c_str(),
                        sizeof(storeRequest.AffectedSOPClassUID));

    if (context.alternative) {
        // Read before convertDataset, which changes the dataset's current syntax; keepLossyMarking
        // needs the old one.
        const DcmXfer source(dataset.getCurrentXfer());
        convertDataset(dataset, transferSyntaxFromUid(context.transferSyntaxUid), *m_reporter);
        keepLossyMarking(dataset, source);
        // The decoding may have given the dataset a new instance UID.
        uids.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);
    }
    // Filled in only after the conversion, so that the request names the same instance UID as the
    // data set that follows it.
    OFStandard::strlcpy(storeRequest.AffectedSOPInstanceUID,
                        mandatoryUid(uids.sopInstanceUid, "SOPInstanceUID").c_str(),
                        sizeof(storeRequest.AffectedSOPInstanceUID));

    T_ASC_Association* association = m_association->get();
    StopEndsWrites::Write write(m_stopEndsWrites);
    OFCondition cond = DIMSE_sendMessageUsingMemoryData(association, context.id, &request, nullptr, &dataset,
                                                        nullptr, nullptr);
    // Asked before cond is looked at, so a stop is reported as a stop whatever the send returned.
    // A good cond then means that the request went out whole and only its answer is lost.
    if (write.end()) {
        // The connection is closed; the A-ABORT of the teardown cannot go out after part of a PDU either.
        m_usable = false;
        m_association->abort();
        throw Exception(
            cond.good()
                ? "Stopped: the C-STORE-RQ had gone, but the connection was closed before its answer"
                : fmt::format("Stopped: the peer did not take the C-STORE-RQ within {} s of the stop; "
                              "the connection was closed",
                              stopGrace.count()));
    }
    if (cond.bad()) {
        // The peer may have received part of the message, so no further request can follow on this
        // association.
        m_usable = false;
        throw Exception(fmt::format("Sending C-STORE-RQ failed: {}", cond.text()));
    }
}

unsigned short StoreAssociation::receiveResponse()
{
    T_ASC_Association* association = m_association->get();
    T_DIMSE_Message response{};
    T_ASC_PresentationContextID responseContextId = 0;
    bool stopped = false;
    // The first wait ends with an answer, an error or a stop request.
    OFCondition cond =
        receiveCommandUnlessStopped(association, &responseContextId, &response, m_stopRequested, stopped);
    if (stopped) {
        // After a stop, the request already sent still gets stopGrace for its answer. The stop
        // check is left empty here, as it would end this wait at once; the deadline ends it
        // instead. An answer in time is handled below like any other.
        cond = receiveCommandUnlessStopped(association, &responseContextId, &response, {}, stopped,
                                           std::chrono::steady_clock::now() + stopGrace);
        if (cond == DIMSE_NODATAAVAILABLE) {
            m_usable = false;
            m_association->abort();
            throw Exception(
                fmt::format("Stopped: the peer did not answer the C-STORE-RQ within {} s of the stop",
                            stopGrace.count()));
        }
    }
    // The command is checked before msg.CStoreRSP is read: msg is a union, and that member holds
    // sense only for a C-STORE-RSP.
    if (cond.bad() || response.CommandField != DIMSE_C_STORE_RSP) {
        // The exchange is out of step: nothing more can go on this association.
        m_usable = false;
        checkResponse(cond, response, DIMSE_C_STORE_RSP, "C-STORE-RSP");
    }
    // One line, not the toolkit's dump of the whole message: a store of many files logs one per file.
    const T_DIMSE_C_StoreRSP& answer = response.msg.CStoreRSP;
    // The width of 6 includes the 0x, so success shows as 0x0000.
    m_reporter->debug(
        fmt::format("Received C-STORE RSP for message {} on context {}: status {:#06x}, SOP instance {}",
                    answer.MessageIDBeingRespondedTo, responseContextId, answer.DimseStatus,
                    answer.AffectedSOPInstanceUID));
    // Failure statuses come back this way too and leave m_usable alone: the exchange ended in
    // order, and the next dataset can still go.
    return answer.DimseStatus;
}

void checkStoreStatus(unsigned short status)
{
    if (!isAcceptedStatus(status)) {
        throw Exception(fmt::format("C-STORE-RSP failed with code {0:#x}", status));
    }
}

// The groups go one after another, each on an association that closes before the next opens. The
// first failure throws, so datasets after it in that order are not sent. An empty list opens no
// association. The pointers must not be null, and datasets may come back decoded.
void storeDatasets(const std::string& ownAet, const RemoteNode& remote, std::vector<DcmDataset*> datasets,
                   Reporter* reporter)
{
    // All keys are taken before the first store, as sending may change a dataset's syntax and the
    // plan is made for the syntaxes found here.
    std::vector<StoreKey> keys;
    keys.reserve(datasets.size());
    for (DcmDataset* dataset : datasets) {
        keys.push_back(storeKeyOf(*dataset));
    }
    std::size_t groupCount = 0;
    const std::vector<std::size_t> groups = planAssociations(keys, true, groupCount);
    for (std::size_t group = 0; group < groupCount; ++group) {
        std::vector<StoreKey> groupKeys;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (groups[i] == group) {
                groupKeys.push_back(keys[i]);
            }
        }
        // The alternative is wanted here just as in the plan above; if the two differed, the
        // contexts would not match the number that the plan counted.
        StoreAssociation association(ownAet, remote, storeContexts(groupKeys, true), reporter);
        for (std::size_t i = 0; i < datasets.size(); ++i) {
            if (groups[i] == group) {
                StoreUids uids = storeUidsOf(*datasets[i]);
                checkStoreStatus(
                    association.store(*datasets[i], association.contextFor(uids, *datasets[i]), uids));
            }
        }
    }
}

void storeDataset(const std::string& ownAet, const RemoteNode& remote, DcmDataset* dataset,
                  Reporter* reporter)
{
    storeDatasets(ownAet, remote, {dataset}, reporter);
}

std::string storeStatusMeaning(unsigned short status)
{
    const unsigned short block = status & 0xFF00;
    // Some codes are matched as ranges and the warnings exactly: 0xA702 falls in block 0xA700 and
    // 0xC123 in 0xC000, while 0xB001 and 0xA801 match nothing and get the text for an unknown
    // status.
    const bool named = status == STATUS_Success || status == 0x0122 || block == 0xA700 || block == 0xA900 ||
                       status == 0xB000 || status == 0xB006 || status == 0xB007 ||
                       (status & 0xF000) == 0xC000;
    return named ? std::string(DU_cstoreStatusString(status)) : unknownStatusText(status);
}

} // namespace Quillon::Dicom
