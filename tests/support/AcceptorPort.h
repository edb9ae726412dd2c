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
class HeldAcceptorPort
{
public:
    HeldAcceptorPort()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (m_socket >= 0 && ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
            ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            m_port = boundPort(m_socket);
        }
    }

    ~HeldAcceptorPort()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
        }
    }

    HeldAcceptorPort(const HeldAcceptorPort&) = delete;
    HeldAcceptorPort& operator=(const HeldAcceptorPort&) = delete;

    // Zero when no port could be bound.
    int port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};
