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
