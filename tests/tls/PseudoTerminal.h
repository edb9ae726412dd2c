#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// A pseudo-terminal for a program that must see a terminal on its standard input: what the program writes
// to it is read from the primary side, and its settings (echo) are looked at on the secondary side, which
// stays open here so that they can be read after the program has ended.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        m_primary = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_primary < 0 || ::grantpt(m_primary) != 0 || ::unlockpt(m_primary) != 0) {
            m_error =
                QStringLiteral("no pseudo-terminal: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_secondaryPath = QByteArray(::ptsname(m_primary));
        m_secondary = ::open(m_secondaryPath.constData(), O_RDWR | O_NOCTTY);
        if (m_secondary < 0) {
            m_error = QStringLiteral("cannot open %1: %2")
                          .arg(QString::fromLocal8Bit(m_secondaryPath),
                               QString::fromLocal8Bit(std::strerror(errno)));
        }
    }

    ~PseudoTerminal()
    {
        if (m_secondary >= 0) {
            ::close(m_secondary);
        }
        if (m_primary >= 0) {
            ::close(m_primary);
        }
    }

    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Empty when the terminal is there.
    QString error() const { return m_error; }
    QByteArray secondaryPath() const { return m_secondaryPath; }

    // Whether the terminal echoes what is typed.
    bool echoes() const
    {
        termios settings{};
        return ::tcgetattr(m_secondary, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

    // Reads what the program writes until text is among it or timeoutMs has passed.
    bool waitForOutput(const QString& text, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!output().contains(text)) {
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0) {
                return false;
            }
            pollfd readable{m_primary, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t got = ::read(m_primary, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            m_output.append(buffer, static_cast<int>(got));
        }
        return true;
    }

    QString output() const { return QString::fromLocal8Bit(m_output); }

private:
    int m_primary = -1;
    int m_secondary = -1;
    QByteArray m_secondaryPath;
    QByteArray m_output;
    QString m_error;
};

// A process whose standard input, output and error are a terminal (the secondary side of a PseudoTerminal),
// its controlling terminal in a session of its own.
class TerminalProcess : public QProcess
{
public:
    explicit TerminalProcess(QByteArray terminalPath) : m_terminalPath(std::move(terminalPath)) {}

protected:
    void setupChildProcess() override
    {
        ::setsid();
        const int terminal = ::open(m_terminalPath.constData(), O_RDWR);
        if (terminal < 0) {
            ::_exit(127);
        }
        ::ioctl(terminal, TIOCSCTTY, 0);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        if (terminal > STDERR_FILENO) {
            ::close(terminal);
        }
    }

private:
    QByteArray m_terminalPath;
};
