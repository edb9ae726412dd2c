#pragma once

#include "tasks/Reporter.h"

#include <QObject>
#include <QString>

#include <string>

namespace Quillon::Cli {

// Which of a job's lines reach standard error besides Warnings and Errors.
enum class Verbosity
{
    Quiet,   // Warnings and Errors
    Verbose, // and Info lines (-v)
    Debug    // and Debug lines: the whole protocol log (-d)
};

// The console sink of a job's Reporter: each message goes to standard error as "I: ", "W: ", "E: " or "D: "
// followed by the text the window shows, every line of a message with the prefix. The last Info, Warning or
// Error line of the job is its outcome line: finish() writes it when the verbosity held it back.
class ConsoleLog : public QObject
{
    Q_OBJECT

public:
    explicit ConsoleLog(Verbosity verbosity);

    // Takes the reporter's messages, delivered on this object's thread. Lines the verbosity does not show are
    // held back in the reporter; its last Info line is still taken as the outcome line.
    void listen(Reporter& reporter);
    // Writes a line of the command line's own, as a job's message of that category.
    void write(const QString& text, MessageCategory category);
    // Writes the outcome line if it was held back. Call once the job's messages have all been delivered.
    void finish();

    int errorCount() const { return m_errors; }

    // A line that stays at the bottom of a terminal and is redrawn in place (a progress line): the log's
    // lines go above it. An empty text takes it away.
    void setStatusLine(const QString& text);

private:
    void take(const QString& text, MessageCategory category);
    // Takes the Info line the reporter held back, when it is the latest line said.
    void takeHeldInfo();

    const Verbosity m_verbosity;
    int m_errors = 0;
    QString m_outcome;
    MessageCategory m_outcomeCategory = MessageCategory::Info;
    bool m_outcomeWritten = true;
    QString m_statusLine;
    Reporter* m_reporter = nullptr;
};

// Writes UTF-8 text to a standard stream as it is, and flushes it.
void writeOut(const QString& text);
// Writes bytes to standard output as they are (a byte order mark included), and flushes it.
void writeOutBytes(const std::string& bytes);
void writeError(const QString& text);

} // namespace Quillon::Cli
