#pragma once

#include "dicom/ReceivedFile.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quillon {

class Reporter;

namespace Dicom {

// One association as the SCP serves it, with what it has brought so far.
struct ScpAssociation
{
    std::uint64_t id = 0;
    std::string callingAet;
    std::string calledAet;
    std::string peerAddress;
    std::uint64_t instances = 0;
    std::uint64_t bytes = 0;
};

// What the SCP tells as it serves. Every call comes on the thread of the association concerned, so an
// implementation must be thread-safe.
class StorageScpEvents
{
public:
    virtual ~StorageScpEvents() = default;
    virtual void associationOpened(const ScpAssociation& /*association*/) {}
    virtual void associationClosed(const ScpAssociation& /*association*/) {}
    virtual void instanceKept(const ScpAssociation& /*association*/, const KeptFile& /*file*/) {}
};

// What the association that a message came on knows, for the service that answers it.
struct ScpMessageContext
{
    T_ASC_Association* association = nullptr;
    T_ASC_PresentationContextID presentationContextId = 0;
    // The association's caller and what it has brought so far; a service counts what it keeps here.
    ScpAssociation& info;
    Reporter* reporter = nullptr;
    StorageScpEvents* events = nullptr;
};

// A service that the SCP offers: the SOP classes it serves, the transfer syntaxes it accepts for them, and
// its answer to one message. The listener negotiates presentation contexts by asking its services and hands
// each message to the first service that takes it. One instance serves every association at once, each on a
// thread of its own, so an implementation must be thread-safe.
class ScpService
{
public:
    virtual ~ScpService() = default;

    // Makes ready what the service needs before the port opens. Throws Exception with the reason.
    virtual void open() {}

    // Whether the service serves this SOP class (the abstract syntax of a proposed presentation context).
    virtual bool servesSopClass(const std::string& sopClassUid) const = 0;
    // The transfer syntaxes accepted for the SOP classes served; a context is accepted in the first one
    // proposed that is among these.
    virtual const std::vector<std::string>& transferSyntaxes() const = 0;

    // Whether the service answers this command on a context of this abstract syntax.
    virtual bool takes(T_DIMSE_Command command, const std::string& abstractSyntax) const = 0;
    // Answers one message, logging what happened. Returns whether the association goes on; when not, the
    // service has logged why and the association is aborted. Throws Exception when the association failed,
    // after which it is aborted with the exception's words.
    virtual bool handle(const ScpMessageContext& context, T_DIMSE_Message& message) = 0;
};

using ScpServices = std::vector<std::unique_ptr<ScpService>>;

} // namespace Dicom
} // namespace Quillon
