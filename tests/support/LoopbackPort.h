#pragma once

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Loopback port helpers for tests and benchmarks that start a DICOM peer. A port is never handed out after
// the socket that found it free has been closed again: another process could take it in between.

// The local port of a bound socket; zero when it has none.
inline int boundPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A TCP socket bound to a port that the kernel picks, never listening, held for as long as the object lives.
class HeldPort
{
public:
    ~HeldPort()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
        }
    }

    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // Zero when no port could be bound.
    int port() const { return m_port; }

protected:
    HeldPort(in_addr_t address, bool reuseAddress)
    {
        // Not inherited by the servers a test starts, which would otherwise keep the port bound.
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_addr.s_addr = htonl(address);
        if (m_socket >= 0 &&
            (!reuseAddress || ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0) &&
            ::bind(m_socket, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress)) == 0) {
            m_port = boundPort(m_socket);
        }
    }

private:
    int m_socket = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 that is held but never listens: connects to it are refused at once, and no other socket
// can bind it meanwhile (it is bound without SO_REUSEADDR).
class ClosedLoopbackPort : public HeldPort
{
public:
    ClosedLoopbackPort() : HeldPort(INADDR_LOOPBACK, false) {}
};

// Whether process pid holds a socket that listens on port and takes connects to 127.0.0.1 (bound to the
// loopback address or to any address). Reads the kernel's tables in /proc instead of connecting, so the
// listener sees nothing and a stranger on the port does not count: the inodes of the listening sockets in
// /proc/net/tcp and tcp6 are matched against the descriptors in /proc/<pid>/fd.
inline bool processListensOn(qint64 pid, int port)
{
    // The tables print each 32-bit word of an address as the hexadecimal of its value in memory.
    const auto word = [](quint32 networkOrder) {
        return QString("%1").arg(networkOrder, 8, 16, QChar('0')).toUpper();
    };
    const QString any4 = word(0);
    const QString loopback4 = word(htonl(INADDR_LOOPBACK));
    const QSet<QString> addresses{any4, loopback4, any4 + any4 + any4 + any4,
                                  any4 + any4 + word(htonl(0xffff)) + loopback4};
    const QString listenState = "0A";

    QSet<QString> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QStringList lines = QString::fromLatin1(file.readAll()).split('\n');
        // Columns: sl, local address:port, remote address:port, state, queues, timers, retransmits, uid,
        // timeout, inode.
        for (int i = 1; i < lines.size(); ++i) {
            const QStringList columns = lines[i].split(' ', Qt::SkipEmptyParts);
            if (columns.size() < 10 || columns[3] != listenState) {
                continue;
            }
            const QStringList local = columns[1].split(':');
            if (local.size() == 2 && addresses.contains(local[0]) && local[1].toInt(nullptr, 16) == port) {
                inodes.insert("socket:[" + columns[9] + "]");
            }
        }
    }
    if (inodes.isEmpty()) {
        return false;
    }
    const QString folder = QString("/proc/%1/fd").arg(pid);
    for (const QString& descriptor :
         QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(folder + "/" + descriptor);
        if (::readlink(path.constData(), target, sizeof(target) - 1) > 0 && inodes.contains(target)) {
            return true;
        }
    }
    return false;
}
