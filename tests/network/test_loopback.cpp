// The port helpers that every network test stands on: a held port that refuses connects, and telling which
// process listens on a port without connecting to it.

#include "LoopbackPort.h"
#include "TestPeer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class LoopbackPortTest : public QObject
{
    Q_OBJECT

private slots:
    void closedPortRefusesConnectsAndCannotBeTaken()
    {
        ClosedLoopbackPort closed;
        QVERIFY(closed.port());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(closed.port()));
        QVERIFY(!socket.waitForConnected(5000));
        QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
        for (const QHostAddress& address :
             {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::Any)}) {
            QTcpServer other;
            QVERIFY2(!other.listen(address, static_cast<quint16>(closed.port())),
                     qPrintable(address.toString()));
        }
    }

    void listenerIsTheProcessThatHoldsTheSocket()
    {
        const qint64 self = QCoreApplication::applicationPid();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const int port = server.serverPort();
        QVERIFY(processListensOn(self, port));
        server.close();
        QVERIFY(!processListensOn(self, port));

        // Another process listening on a port is not this one.
        TestPeer peer;
        QVERIFY(peer.port());
        QVERIFY(!processListensOn(self, peer.port()));
    }
};

QTEST_GUILESS_MAIN(LoopbackPortTest)
#include "test_loopback.moc"
