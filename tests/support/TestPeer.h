#pragma once

#include "LoopbackPort.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

#ifndef ORVANE_TESTPEER
#error "ORVANE_TESTPEER must name the orvane-testpeer executable"
#endif

// Runs orvane-testpeer while the object lives; the peer binds a free port itself and says which. The
// arguments choose its behaviour (orvane-testpeer --help); it ends on its own after lifetimeSeconds in any
// case.
class TestPeer
{
public:
    explicit TestPeer(const QStringList& arguments = {}, int lifetimeSeconds = 30)
    {
        m_process.start(QStringLiteral(ORVANE_TESTPEER),
                        QStringList{"--lifetime", QString::number(lifetimeSeconds)} + arguments);
        if (waitForOutput("listening on port ", 10000)) {
            const QRegularExpressionMatch match =
                QRegularExpression("listening on port (\\d+)").match(m_output);
            m_port = match.captured(1).toInt();
        }
    }

    ~TestPeer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Zero when the peer did not start listening.
    int port() const { return m_port; }

    // Everything the peer has printed so far, one line per event.
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }

    // Waits until the peer has printed text, at most timeoutMs.
    bool waitForOutput(const QString& text, int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!output().contains(text)) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                return output().contains(text);
            }
            m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
        return true;
    }

    // Asks the peer to drain and waits for it to end, at most timeoutMs. Returns whether it ended by itself
    // (drained, or done with its associations); then output() holds everything the peer will ever print about
    // what was sent to it, so a test can check that something was not sent.
    bool drain(int timeoutMs = 20000)
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(timeoutMs);
        }
        const QString all = output();
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit &&
               (all.endsWith("\ndrained\n") || all.endsWith("\ndone\n"));
    }

private:
    QProcess m_process;
    QString m_output;
    int m_port = 0;
};

// The peer that the arguments describe or, without arguments, no peer at all: then port() is a loopback port
// on which nothing listens, held for as long as the object lives.
class PeerOrNothing
{
public:
    explicit PeerOrNothing(const QStringList& arguments)
    {
        if (arguments.isEmpty()) {
            m_nothing.emplace();
        } else {
            m_peer.emplace(arguments);
        }
    }

    int port() const { return m_peer ? m_peer->port() : m_nothing->port(); }

    // Null when there is no peer.
    TestPeer* peer() { return m_peer ? &*m_peer : nullptr; }

private:
    std::optional<TestPeer> m_peer;
    std::optional<ClosedLoopbackPort> m_nothing;
};
