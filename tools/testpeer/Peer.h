#pragma once

#include "PeerOptions.h"

#include <dcmtk/dcmnet/assoc.h>

#include <string>

// Prints one line of what the peer sees or does on stdout, at once; safe from any thread.
void say(const std::string& line);

// Asks the peer to drain: take every connection already waiting, handle everything already received, say
// "drained" once nothing has come for a moment, and end. Safe from a signal handler.
void requestDrain();

// The test peer: listens on a loopback port and serves associations as its options say, one thread each.
class Peer
{
public:
    explicit Peer(PeerOptions options) : options(std::move(options)) {}

    // Serves until the association limit is reached or a drain has settled; the caller's watchdog ends a peer
    // that waits longer. Returns the process exit code.
    int run();

private:
    int runDicom();
    int runSilent();
    int runUnreachable();
    void serve(T_ASC_Association* association);
    void negotiate(T_ASC_Association* association);
    void answerRequests(T_ASC_Association* association);

    PeerOptions options;
};
