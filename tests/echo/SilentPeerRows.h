#pragma once

#include <QString>
#include <QStringList>
#include <QTest>

// The columns peerArguments and peerMarker with one row per place where a job waits for a silent peer: for
// the response to its request, for the answer to its association request, and for its connection to be
// taken. The marker is the peer's line once the job waits there.
inline void addSilentPeerRows()
{
    QTest::addColumn<QStringList>("peerArguments");
    QTest::addColumn<QString>("peerMarker");
    QTest::newRow("no answer to the request")
        << QStringList{"--requests", "silent"} << QString("request arrived, left unread");
    QTest::newRow("association never answered")
        << QStringList{"--association", "silent"} << QString("connection taken, staying silent");
    QTest::newRow("connection never taken")
        << QStringList{"--association", "unreachable"} << QString("listening on port");
}
