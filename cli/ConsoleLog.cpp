/*
 * Writes prefixed log lines to standard error and plain results to standard output, and remembers
 * the latest line that is not Debug as the job's outcome. Messages from the Reporter and from
 * write() meet in take(), which counts errors, records the outcome and prints what the verbosity
 * allows. A status line, when set, is erased before log lines and drawn again below them.
 */
#include "cli/ConsoleLog.h"

#include <QStringList>

#include <cstdio>

namespace Quillon::Cli {

namespace {

const char* prefix(MessageCategory category)
{
    switch (category) {
    case MessageCategory::Info:
        return "I: ";
    case MessageCategory::Warning:
        return "W: ";
    case MessageCategory::Error:
        return "E: ";
    case MessageCategory::Debug:
        return "D: ";
    }
    return "";
}

bool shown(MessageCategory category, Verbosity verbosity)
{
    switch (category) {
    case MessageCategory::Warning:
    case MessageCategory::Error:
        return true;
    case MessageCategory::Info:
        return verbosity != Verbosity::Quiet;
    case MessageCategory::Debug:
        return verbosity == Verbosity::Debug;
    }
    return true;
}

void writeTo(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Takes a status line away: back to the line's start, and the rest of the line erased.
const QString eraseLine = QStringLiteral("\r\x1b[K");

void writeLines(const QString& text, MessageCategory category, const QString& statusLine)
{
    // The escape sequence is sent only while a status line is up, so output without one stays
    // plain text.
    QString lines = statusLine.isEmpty() ? QString() : eraseLine;
    const QStringList parts = text.split(QLatin1Char('\n'));
    for (int i = 0; i < parts.size(); ++i) {
        // A message that ends with a line break gets no empty line of its own.
        if (i == parts.size() - 1 && i > 0 && parts[i].isEmpty()) {
            break;
        }
        lines += QLatin1String(prefix(category)) + parts[i] + QLatin1Char('\n');
    }
    writeTo(stderr, lines + statusLine);
}

} // namespace

ConsoleLog::ConsoleLog(Verbosity verbosity) : m_verbosity(verbosity) {}

void ConsoleLog::listen(Reporter& reporter)
{
    m_reporter = &reporter;
    // Quiet holds back both Info and Debug, Verbose only Debug, and Debug neither.
    reporter.holdBack(!shown(MessageCategory::Info, m_verbosity),
                      !shown(MessageCategory::Debug, m_verbosity));
    connect(&reporter, &Reporter::newMessage, this, &ConsoleLog::take);
}

void ConsoleLog::write(const QString& text, MessageCategory category)
{
    // The held Info line was said before this text, so it is taken first; otherwise finish() would
    // take it later and make it the outcome in place of this one.
    takeHeldInfo();
    take(text, category);
}

void ConsoleLog::takeHeldInfo()
{
    if (!m_reporter) {
        return;
    }
    if (const std::optional<std::string> held = m_reporter->takeHeldInfo()) {
        take(QString::fromStdString(*held), MessageCategory::Info);
    }
}

void ConsoleLog::take(const QString& text, MessageCategory category)
{
    if (category == MessageCategory::Error) {
        ++m_errors;
    }
    const bool show = shown(category, m_verbosity);
    // Debug lines leave the outcome alone, so protocol chatter after the last real message cannot
    // replace it.
    if (category != MessageCategory::Debug) {
        m_outcome = text;
        m_outcomeCategory = category;
        m_outcomeWritten = show;
    }
    if (show) {
        writeLines(text, category, m_statusLine);
    }
}

void ConsoleLog::finish()
{
    takeHeldInfo();
    // The flag starts as true, so a job that said nothing gets no empty outcome line.
    if (!m_outcomeWritten) {
        writeLines(m_outcome, m_outcomeCategory, m_statusLine);
        m_outcomeWritten = true;
    }
}

void ConsoleLog::setStatusLine(const QString& text)
{
    // Clearing a status line that was never set must write nothing, or callers that clear it
    // unconditionally would put an escape sequence into redirected output.
    if (text.isEmpty() && m_statusLine.isEmpty()) {
        return;
    }
    m_statusLine = text;
    writeTo(stderr, eraseLine + text);
}

void writeOut(const QString& text)
{
    writeTo(stdout, text);
}

void writeOutBytes(const std::string& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void writeError(const QString& text)
{
    writeTo(stderr, text);
}

} // namespace Quillon::Cli
