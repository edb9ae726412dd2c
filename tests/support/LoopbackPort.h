#pragma once

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

// Loopback port helpers for tests and benchmarks that start a DICOM peer. Link Qt5::Network.

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
inline int freeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return server.serverPort();
}

// Polls until something accepts connections on 127.0.0.1:port, at most timeoutMs.
inline bool waitUntilListening(int port, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (socket.waitForConnected(static_cast<int>(qMin<qint64>(200, deadline.remainingTime())))) {
            socket.disconnectFromHost();
            return true;
        }
        // Refused at once: the peer is still starting; try again shortly.
        QThread::msleep(10);
    }
    return false;
}
