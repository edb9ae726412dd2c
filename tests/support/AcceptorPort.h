#pragma once

#include "LoopbackPort.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dul.h>

// The port on which a toolkit network made with ASC_initializeNetwork(NET_ACCEPTOR, 0, ...) listens: with
// port 0 the kernel picks a free one as the toolkit binds it. Zero when the network does not listen.
inline int acceptorPort(T_ASC_Network* network)
{
    return network ? boundPort(static_cast<int>(DUL_networkSocket(network->network))) : 0;
}

// A port held for an acceptor that the code under test opens itself on the port it is given, as the storage
// commitment job does with its listen port. The socket is bound to every address with SO_REUSEADDR, as the
// toolkit binds its acceptors, but never listens: the toolkit can bind and listen on the port beside it,
// while the kernel hands the port to no one else for as long as the object lives.
class HeldAcceptorPort : public HeldPort
{
public:
    HeldAcceptorPort() : HeldPort(INADDR_ANY, true) {}
};
