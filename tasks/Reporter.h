#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quillon {

// Carries a job's categorised messages to the GUI. Emitted on the worker thread, delivered queued.
class Reporter : public QObject
{
    Q_OBJECT

public:
    enum class MessageCategory
    {
        Info = 0,
        Warning = 1,
        Error = 2,
        Debug = 3
    };
    Q_ENUM(MessageCategory)

    Reporter();

    void info(const std::string& text);
    void warning(const std::string& text);
    void error(const std::string& text);
    void debug(const std::string& text);
    // A Warning said once in the job however often it comes up, such as one about every association of a
    // job that opens many.
    void warningOnce(const std::string& text);

    // For a receiver that shows no Info or no Debug lines: a job of many files says a few per file, and each
    // would cross to the receiving thread only to be thrown away there. Held-back Info lines are not sent;
    // only the latest is kept, which takeHeldInfo() hands over while no Warning or Error has come after it
    // (it may be the job's last word). Held-back Debug lines are dropped. Set before the job starts.
    void holdBack(bool info, bool debug);
    std::optional<std::string> takeHeldInfo();

    // For receivers on the reporter's own thread (a window) of a job that says thousands of lines a second:
    // messages said on another thread are gathered and emitted on the reporter's thread, a batch at a time,
    // so that one event crosses per batch instead of one per message and receiver, and the texts cross in one
    // buffer. The order of the messages is kept; a receiver connected directly then runs on the reporter's
    // thread. Set before the job starts.
    void deliverInBatches();

signals:
    void newMessage(QString msg, Quillon::Reporter::MessageCategory category);

private:
    void send(const std::string& text, MessageCategory category);
    // Emits newMessage now, or leaves it for the next batch.
    void emitMessage(const std::string& text, MessageCategory category);
    // Emits the waiting messages, oldest first.
    void deliverWaiting();

    std::atomic<bool> m_holdInfo{false};
    std::atomic<bool> m_dropDebug{false};
    std::mutex m_heldMutex;
    std::optional<std::string> m_heldInfo;
    std::atomic<bool> m_batched{false};
    std::mutex m_waitingMutex;
    // The texts of the waiting messages one after the other, and each one's length and category.
    std::string m_waitingText;
    std::vector<std::pair<std::size_t, MessageCategory>> m_waitingMessages;
    std::mutex m_onceMutex;
    std::set<std::string> m_saidOnce;
};

using MessageCategory = Reporter::MessageCategory;

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::Reporter::MessageCategory)
