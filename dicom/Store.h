#pragma once

#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/RemoteNode.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;

namespace Quillon {

class Reporter;

namespace Dicom {

// What the negotiation needs to know of a dataset before it is sent.
struct StoreKey
{
    std::string sopClassUid;
    std::string transferSyntaxUid;

    bool operator==(const StoreKey& other) const
    {
        return sopClassUid == other.sopClassUid && transferSyntaxUid == other.transferSyntaxUid;
    }
    bool operator!=(const StoreKey& other) const { return !(*this == other); }
};

// The key of a dataset as it is now: its SOP Class UID (empty when absent) and its current transfer syntax.
StoreKey storeKeyOf(DcmDataset& dataset);

// The SOP Class and Instance UIDs of a dataset to be sent, as its elements give them (empty when absent). A
// sender reads them once per dataset and hands them to each step that needs them: reading an element anew
// costs more than the rest of the step.
struct StoreUids
{
    std::string sopClassUid;
    std::string sopInstanceUid;
};

StoreUids storeUidsOf(DcmDataset& dataset);

// "Mandatory attribute SOPClassUID is empty or does not exist" (or SOPInstanceUID) for the first of the two
// UIDs that is empty; nothing when both are there.
std::optional<std::string> missingUidText(const StoreUids& uids);

// A transfer syntax as the log names it: "Explicit VR Little Endian", "JPEG 2000 Lossless", ...; the UID
// itself when it is unknown.
std::string transferSyntaxText(const std::string& uid);

// Whether the syntax is one of the uncompressed ones (Explicit or Implicit VR Little Endian, Explicit VR Big
// Endian).
bool isUncompressed(const std::string& transferSyntaxUid);

// Whether data in this transfer syntax can also go as Explicit or Implicit VR Little Endian: every syntax
// but those two (the toolkit re-encodes uncompressed data and decodes compressed data on the way).
bool needsUncompressedAlternative(const std::string& transferSyntaxUid);

// How long a file in flight may still be sent and answered after a stop.
constexpr std::chrono::seconds stopGrace{2};

// Contexts that one association can propose.
constexpr std::size_t maxPresentationContexts = 128;

// The proposal for a set of keys: one context per distinct (SOP class, transfer syntax) pair, in order of
// first appearance, and, when uncompressedAlternative is set, one more context with Explicit and Implicit VR
// Little Endian for each SOP class that has a pair in another syntax.
std::vector<PresentationContext> storeContexts(const std::vector<StoreKey>& keys,
                                               bool uncompressedAlternative);

// Splits keys into groups whose proposals (as storeContexts builds them) fit on one association each. Returns
// for every key the index of its group; equal keys share a group, and groups are numbered in order of first
// appearance. Only more than maxPresentationContexts distinct contexts need a second group.
std::vector<std::size_t> planAssociations(const std::vector<StoreKey>& keys, bool uncompressedAlternative,
                                          std::size_t& groupCount);

// The accepted presentation context on which a dataset goes.
struct StoreContext
{
    T_ASC_PresentationContextID id = 0;
    std::string transferSyntaxUid;
    // The dataset's own syntax was not accepted; it goes in the uncompressed syntax of this context instead.
    bool alternative = false;
};

// An association for C-STORE. Datasets are sent one after the other; a failure of the transport or the
// protocol leaves the association unusable, a failing status or a dataset that cannot go does not.
class StoreAssociation
{
public:
    // Throws Dicom::Exception when the association cannot be opened; when the peer accepted none of the
    // contexts, the words name every SOP class and the syntaxes proposed for it.
    //
    // A stop (stopRequested) ends the wait for a C-STORE-RSP: the file in flight gets stopGrace more to be
    // answered, then the association is aborted. A C-STORE-RQ still being written stopGrace after the stop
    // (to a peer that has stopped reading, say) is ended by closing the connection.
    StoreAssociation(const std::string& ownAet, const RemoteNode& remote,
                     const std::vector<PresentationContext>& contexts, Reporter* reporter,
                     std::function<bool()> stopRequested = {});
    ~StoreAssociation();

    // The context for the dataset as it is now, whose UIDs (storeUidsOf) are uids: the one of its own syntax
    // when accepted, else an accepted uncompressed context of its SOP class (marked alternative), never one
    // of another compressed syntax. Throws when the dataset lacks its SOP Class or SOP Instance UID or when
    // no context fits, naming the SOP class and what was proposed or accepted for it.
    StoreContext contextFor(const StoreUids& uids, DcmDataset& dataset) const;

    // Sends the C-STORE-RQ with the dataset, whose UIDs are uids, on the context (decoding it first when the
    // context is an alternative one; uids then take the SOP Instance UID that the decoding may have given
    // it), waits at most the network limit for the C-STORE-RSP, logs it at Debug and returns its status,
    // whether it passes or not. Throws Dicom::Exception on every other failure.
    unsigned short store(DcmDataset& dataset, const StoreContext& context, StoreUids& uids);

    // store in two halves, so that the caller can do other work while the peer takes the dataset: sendRequest
    // sends the C-STORE-RQ with the dataset (after which the dataset is no longer needed), receiveResponse
    // waits for the C-STORE-RSP and returns its status. Each throws as store does.
    void sendRequest(DcmDataset& dataset, const StoreContext& context, StoreUids& uids);
    unsigned short receiveResponse();

    // False once a send or receive has failed or the peer answered with something else than a C-STORE-RSP:
    // nothing more can go on this association.
    bool usable() const { return m_usable; }

private:
    std::unique_ptr<Association> m_association;
    Reporter* m_reporter;
    std::function<bool()> m_stopRequested;
    StopEndsWrites m_stopEndsWrites;
    bool m_usable = true;
};

// Throws "C-STORE-RSP failed with code {0:#x}" unless the status passes.
void checkStoreStatus(unsigned short status);

// The toolkit's words for a C-STORE-RSP status ("Success", "Warning: CoercionOfDataElements", ...), or
// "Unknown Status: {0:#x}" for a code it has no name for. Safe on several threads at once.
std::string storeStatusMeaning(unsigned short status);

// Sends the datasets in list order over as few associations as their contexts allow (one unless they need
// more than maxPresentationContexts contexts). Throws Dicom::Exception on the first failure.
void storeDatasets(const std::string& ownAet, const RemoteNode& remote, std::vector<DcmDataset*> datasets,
                   Reporter* reporter);

// storeDatasets with one dataset.
void storeDataset(const std::string& ownAet, const RemoteNode& remote, DcmDataset* dataset,
                  Reporter* reporter);

} // namespace Dicom
} // namespace Quillon
