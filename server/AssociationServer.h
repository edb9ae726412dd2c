#pragma once

#include "server/ScpService.h"

#include <atomic>

namespace Quillon {

class Reporter;

namespace Dicom {

class ConnectionWorker;

// Serves accepted associations: receives the messages of one after the other and hands each to the first of
// the services that takes it, until the caller releases or aborts the association, it fails, or the listener
// stops. A command that no service takes aborts the association.
class AssociationServer
{
public:
    // The services, the reporter, the events and the stop flag outlive the server.
    AssociationServer(const ScpServices& services, Reporter* reporter, StorageScpEvents* events,
                      const std::atomic<bool>& stopping);

    // Serves the association on its connection's thread until it ends; a stop ends the wait for the next
    // message, but a message that has begun to arrive is served. Returns with the association released or
    // aborted.
    void serve(ConnectionWorker& worker, T_ASC_Association* association, ScpAssociation& info) const;

private:
    // The service that takes the command on the context, or none.
    ScpService* serviceFor(T_ASC_Association* association, T_ASC_PresentationContextID contextId,
                           T_DIMSE_Command command) const;

    const ScpServices& m_services;
    Reporter* const m_reporter;
    StorageScpEvents* const m_events;
    const std::atomic<bool>& m_stopping;
};

} // namespace Dicom
} // namespace Quillon
