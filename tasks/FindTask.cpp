/*
 * Runs one query from the first log line to the final signal. The query's values are encoded
 * first, then Dicom::find does the exchange and hands each response identifier to a callback,
 * which converts it and passes it to the sink or adds it to the result text. The final status
 * decides between findSucceeded and findFailed. A stop by the user ends the job with a log line
 * and neither signal, so a receiver must not count on one of them arriving.
 */
#include "tasks/FindTask.h"

#include "dicom/Association.h"
#include "dicom/CharacterSet.h"
#include "dicom/Find.h"
#include "tasks/Reporter.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace Quillon {

FindTask::FindTask(Parameters parameters, Reporter* reporter)
    : m_parameters(std::move(parameters)), m_reporter(reporter)
{
}

void FindTask::logStopped(const Dicom::FindOutcome& outcome)
{
    std::string text = fmt::format("Find stopped by the user: {} responses had arrived", outcome.responses);
    // The final status is optional, since a stopped exchange may end before the peer sends one.
    if (outcome.finalStatus) {
        text += fmt::format(", final status {:#x} ({})", *outcome.finalStatus,
                            Dicom::findStatusMeaning(*outcome.finalStatus));
    }
    m_reporter->warning(text);
}

void FindTask::run()
{
    // Declared outside the try block so that the handler for failures can still hand over the
    // identifiers that arrived before.
    QString resultText;
    try {
        const std::string address = fmt::format("{}:{}", m_parameters.remote.host, m_parameters.remote.port);
        const std::string ownAet = m_parameters.ownAet.toStdString();
        m_reporter->info(
            fmt::format("Sending find from '{}' to '{}' at '{}'", ownAet, m_parameters.remote.aet, address));
        for (const std::string& warning : m_parameters.warnings) {
            m_reporter->warning(warning);
        }
        // Works on the task's own query, and must come before find is given its address.
        Dicom::encodeQueryValues(m_parameters.query, *m_reporter);
        const std::string sopClassUid = Dicom::findSopClassUid(m_parameters.queryLevel);
        const auto onIdentifier = [this, &resultText](DcmDataset& identifier) {
            // Converted before the branch below, so the sink and the dump both get UTF-8. A value
            // that cannot be decoded costs a warning, not the query.
            for (const Dicom::UndecodedValue& value : Dicom::convertToUtf8KeepingDeclaration(identifier)) {
                m_reporter->warning(Dicom::undecodedMessage(value));
            }
            if (m_responseSink) {
                m_responseSink(identifier);
            } else {
                resultText += QString::fromStdString(Dicom::printDataset(identifier));
                resultText += '\n';
            }
        };
        Dicom::FindOutcome outcome = Dicom::find(
            ownAet, m_parameters.remote, sopClassUid, &m_parameters.query, m_reporter,
            [this] { return isCanceled(); }, onIdentifier);
        // A stop after the final response (while the release was awaited, say) ends the job here too: nobody
        // waits for the result any more.
        if (outcome.stopped || isCanceled()) {
            logStopped(outcome);
            return;
        }

        const unsigned short status = outcome.finalStatus.value_or(0);
        if (Dicom::isFindSuccess(status)) {
            m_reporter->info(fmt::format("Find finished: {} responses, final status {:#x} ({})",
                                         outcome.responses, status, Dicom::findStatusMeaning(status)));
            emit findSucceeded(resultText);
        } else if (Dicom::isFindCancel(status)) {
            // A cancel from the peer is logged as a warning, yet the responses so far are
            // delivered as a result.
            m_reporter->warning(
                fmt::format("Find canceled by the peer: {} responses, final status {:#x} ({})",
                            outcome.responses, status, Dicom::findStatusMeaning(status)));
            emit findSucceeded(resultText);
        } else {
            m_reporter->error(fmt::format("Find failed: C-FIND-RSP failed with code {0:#x}", status));
            emit findFailed(resultText);
        }
    } catch (const Dicom::Stopped&) {
        // The exception leaves no outcome to pass to logStopped, so the message is written here.
        m_reporter->warning("Find stopped by the user: 0 responses had arrived");
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Find failed: {}", e.what()));
        // With a sink this text is empty, as the sink has already had the identifiers.
        emit findFailed(resultText);
    }
}

} // namespace Quillon
