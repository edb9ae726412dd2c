/*
 * Runs one accepted association as a loop: wait for a command, find a service for it, let the
 * service handle it, wait again. The worker carries the message timing and the transferring flag
 * between rounds, while info supplies the caller's title and instance count for the log. The loop
 * ends by acknowledging a release or by aborting, except when the peer has already aborted. An
 * Exception from a service is caught here, so it costs only this association.
 */
#include "server/AssociationServer.h"

#include "dicom/Association.h"
#include "dicom/Connection.h"
#include "dicom/Exception.h"
#include "dicom/Network.h"
#include "server/ConnectionWorker.h"
#include "tasks/Reporter.h"

#include <fmt/format.h>

#include <poll.h>

namespace Quillon::Dicom {

AssociationServer::AssociationServer(const ScpServices& services, Reporter* reporter,
                                     StorageScpEvents* events, const std::atomic<bool>& stopping)
    : m_services(services), m_reporter(reporter), m_events(events), m_stopping(stopping)
{
}

ScpService* AssociationServer::serviceFor(T_ASC_Association* association,
                                          T_ASC_PresentationContextID contextId,
                                          T_DIMSE_Command command) const
{
    // A context id that was not accepted gives an empty abstract syntax, and the services are
    // still asked. The first one that takes the command wins, so their order in m_services
    // matters.
    T_ASC_PresentationContext context{};
    const std::string abstractSyntax =
        ASC_findAcceptedPresentationContext(association->params, contextId, &context).good()
            ? context.abstractSyntax
            : "";
    for (const auto& service : m_services) {
        if (service->takes(command, abstractSyntax)) {
            return service.get();
        }
    }
    return nullptr;
}

void AssociationServer::serve(ConnectionWorker& worker, T_ASC_Association* association,
                              ScpAssociation& info) const
{
    // A stop ends the wait for the next message, but a message that has begun to arrive is served.
    const int socket = socketOf(association);
    // True only when a stop is requested and the socket has nothing to read. The zero timeout
    // makes poll return at once, and a poll error counts as nothing to read.
    const auto stopping = [this, socket] {
        pollfd entry{socket, POLLIN, 0};
        return m_stopping.load() && ::poll(&entry, 1, 0) <= 0;
    };
    for (;;) {
        // Both resets come before the wait: the flag marks the connection as idle, and clearing
        // the start time gives the next message its own progress clock instead of the previous
        // one's.
        worker.transferring.store(false);
        worker.betweenMessages();
        T_DIMSE_Message message{};
        T_ASC_PresentationContextID contextId = 0;
        bool stopped = false;
        const OFCondition cond =
            receiveCommandUnlessStopped(association, &contextId, &message, stopping, stopped,
                                        std::chrono::steady_clock::now() + networkTimeout());
        // A receive that fails during a stop is logged as the stop, not as the caller's failure. A
        // release request is excepted so that it still gets its acknowledgement below.
        if (stopped || (cond.bad() && m_stopping.load() && cond != DUL_PEERREQUESTEDRELEASE)) {
            ASC_abortAssociation(association);
            m_reporter->info(
                fmt::format("Association from '{}' aborted: the receiver stops", info.callingAet));
            return;
        }
        if (cond == DIMSE_NODATAAVAILABLE) {
            ASC_abortAssociation(association);
            m_reporter->warning(fmt::format("'{}' sent nothing for {} seconds; its association is aborted",
                                            info.callingAet, networkTimeout().count()));
            return;
        }
        if (cond == DUL_PEERREQUESTEDRELEASE) {
            ASC_acknowledgeRelease(association);
            m_reporter->info(fmt::format("Association from '{}' released after {} instances", info.callingAet,
                                         info.instances));
            return;
        }
        // The peer has ended the association itself, so no abort is sent back.
        if (cond == DUL_PEERABORTEDASSOCIATION) {
            m_reporter->warning(fmt::format("'{}' aborted its association", info.callingAet));
            return;
        }
        if (cond.bad()) {
            m_reporter->warning(
                fmt::format("The association from '{}' failed: {}", info.callingAet, cond.text()));
            ASC_abortAssociation(association);
            return;
        }
        worker.transferring.store(true);
        m_reporter->debug(dumpMessage(message, DIMSE_INCOMING, contextId, nullptr));
        ScpService* const service = serviceFor(association, contextId, message.CommandField);
        if (!service) {
            m_reporter->warning(
                fmt::format("'{}' sent the unsupported command {:#x}; its association is aborted",
                            info.callingAet, static_cast<unsigned>(message.CommandField)));
            ASC_abortAssociation(association);
            return;
        }
        try {
            // True goes on to the next message; false aborts the association without a log line
            // from here.
            if (!service->handle({association, contextId, info, m_reporter, m_events}, message)) {
                ASC_abortAssociation(association);
                return;
            }
        } catch (const Exception& e) {
            // A stop takes precedence over slowness as the explanation. The floor is 8192 bytes
            // per second: a message with 81920 bytes read so far has had the network limit plus 10
            // seconds.
            m_reporter->warning(
                m_stopping.load() ? fmt::format("{} (the receiver stops)", e.what())
                : worker.tooSlow
                    ? fmt::format("{} ('{}' sent slower than {} bytes per second after the first {} "
                                  "seconds; its association is aborted)",
                                  e.what(), info.callingAet, minimumBytesPerSecond, networkTimeout().count())
                    : std::string(e.what()));
            ASC_abortAssociation(association);
            return;
        }
    }
}

} // namespace Quillon::Dicom
