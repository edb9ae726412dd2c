// orvane-testpeer: a DICOM peer whose behaviour the network tests choose on its command line (--help).

#include "Peer.h"
#include "PeerOptions.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <signal.h>
#include <thread>

int main(int argc, char** argv)
{
    int exitCode = 0;
    std::optional<PeerOptions> options = parsePeerOptions(argc, argv, exitCode);
    if (!options) {
        return exitCode;
    }

    // A test must never hang on the peer: whatever it is doing, it ends after its lifetime.
    std::thread([seconds = options->lifetimeSeconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        say("lifetime over");
        std::_Exit(0);
    }).detach();

    // SIGTERM drains the peer instead of ending it at once, so that what was sent before is still handled.
    struct sigaction drain
    {
    };
    drain.sa_handler = [](int) { requestDrain(); };
    sigemptyset(&drain.sa_mask);
    sigaction(SIGTERM, &drain, nullptr);
    // Writing to a connection that the other side has closed must not end the peer.
    std::signal(SIGPIPE, SIG_IGN);
    // Nagle's algorithm off for every connection, as the system under test does.
    setenv("TCP_NODELAY", "1", 1);

    return Peer(*options).run();
}
