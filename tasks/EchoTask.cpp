/*
 * Runs one C-ECHO between two log lines and turns its outcome into a signal: a normal return
 * reports success, an ordinary exception reports failure, and a stop leaves only a warning in the
 * log.
 */
#include "tasks/EchoTask.h"

#include "dicom/Association.h"
#include "dicom/Echo.h"
#include "tasks/Reporter.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace Quillon {

EchoTask::EchoTask(QString ownAet, Dicom::RemoteNode remote, Reporter* reporter)
    : ownAet(std::move(ownAet)), remote(std::move(remote)), reporter(reporter)
{
}

void EchoTask::run()
{
    try {
        const std::string address = fmt::format("{}:{}", remote.host, remote.port);
        const std::string ownAetText = ownAet.toStdString();
        reporter->info(
            fmt::format("Sending C-ECHO from '{}' to '{}' at '{}'", ownAetText, remote.aet, address));
        // The callback lets the exchange ask for a cancel while it waits.
        const unsigned short status =
            Dicom::echo(ownAetText, remote, reporter, [this] { return isCanceled(); });
        // One line that says how it went, after the protocol dumps.
        reporter->info(fmt::format("Echo succeeded: status {0:#x}", status));
        emit echoSucceeded();
    } catch (const Dicom::Stopped&) {
        // Handled ahead of std::exception so that a stop is not taken for a failure; neither
        // signal is sent.
        reporter->warning("C-ECHO stopped by the user");
    } catch (const std::exception& e) {
        reporter->error(fmt::format("C-ECHO failed: {}", e.what()));
        emit echoFailed();
    }
}

} // namespace Quillon
