#pragma once

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <unistd.h>

// The open descriptors of this process: sockets, files, pipes. A test that counts them before and after sees
// what a job left open.
inline int openDescriptors()
{
    return static_cast<int>(
        QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Whether this process holds a TCP socket that is connected, or still connecting, to port on the loopback
// address: a job that waits for a peer there. Reads the kernel's tables in /proc, so the peer sees nothing.
inline bool holdsConnectionTo(int port)
{
    const QString established = "01";
    const QString connecting = "02";
    const QString remote = QString("0100007F:%1").arg(port, 4, 16, QChar('0')).toUpper();
    QSet<QString> inodes;
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QStringList lines = QString::fromLatin1(table.readAll()).split('\n');
    // Columns: sl, local address:port, remote address:port, state, queues, timers, retransmits, uid, timeout,
    // inode.
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList columns = lines[i].split(' ', Qt::SkipEmptyParts);
        if (columns.size() >= 10 && columns[2] == remote &&
            (columns[3] == established || columns[3] == connecting)) {
            inodes.insert("socket:[" + columns[9] + "]");
        }
    }
    for (const QString& descriptor :
         QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName("/proc/self/fd/" + descriptor);
        if (::readlink(path.constData(), target, sizeof(target) - 1) > 0 && inodes.contains(target)) {
            return true;
        }
    }
    return false;
}
