/*
 * Turns messages said on any thread into the newMessage signal, filtered and batched as set
 * beforehand. Warnings and errors pass through send(), which also discards a held Info line; all
 * messages that are sent end in emitMessage(). There they are emitted at once or, in batch mode,
 * appended to a shared buffer that deliverWaiting() empties on the reporter's thread. Each of the
 * three shared stores has its own mutex.
 */
#include "tasks/Reporter.h"

#include <QThread>

#include <utility>

namespace Quillon {

Reporter::Reporter()
{
    // Registered under the short alias as well as the full name that the signal uses.
    qRegisterMetaType<MessageCategory>("MessageCategory");
    qRegisterMetaType<MessageCategory>("Quillon::Reporter::MessageCategory");
}

void Reporter::info(const std::string& text)
{
    if (m_holdInfo) {
        const std::lock_guard<std::mutex> lock(m_heldMutex);
        m_heldInfo = text;
        return;
    }
    emitMessage(text, MessageCategory::Info);
}

void Reporter::warning(const std::string& text)
{
    send(text, MessageCategory::Warning);
}

void Reporter::warningOnce(const std::string& text)
{
    {
        const std::lock_guard<std::mutex> lock(m_onceMutex);
        // The whole text is the key, so warnings that differ in one character are both sent.
        if (!m_saidOnce.insert(text).second) {
            return;
        }
    }
    send(text, MessageCategory::Warning);
}

void Reporter::error(const std::string& text)
{
    send(text, MessageCategory::Error);
}

void Reporter::debug(const std::string& text)
{
    if (!m_dropDebug) {
        emitMessage(text, MessageCategory::Debug);
    }
}

void Reporter::holdBack(bool info, bool debug)
{
    m_holdInfo = info;
    m_dropDebug = debug;
}

std::optional<std::string> Reporter::takeHeldInfo()
{
    const std::lock_guard<std::mutex> lock(m_heldMutex);
    // Leaves nothing behind: a second call returns nullopt until another Info line is held.
    return std::exchange(m_heldInfo, std::nullopt);
}

void Reporter::send(const std::string& text, MessageCategory category)
{
    if (m_holdInfo) {
        // Sent under the lock, so that a held Info line and this one are ordered as they were said.
        const std::lock_guard<std::mutex> lock(m_heldMutex);
        // The held line is no longer the last word once a Warning or Error follows.
        m_heldInfo.reset();
        emitMessage(text, category);
        return;
    }
    emitMessage(text, category);
}

void Reporter::deliverInBatches()
{
    m_batched = true;
}

void Reporter::emitMessage(const std::string& text, MessageCategory category)
{
    if (!m_batched) {
        emit newMessage(QString::fromStdString(text), category);
        return;
    }
    if (QThread::currentThread() == thread()) {
        // Messages that other threads said earlier go first, which keeps the order.
        deliverWaiting();
        emit newMessage(QString::fromStdString(text), category);
        return;
    }
    bool first = false;
    {
        const std::lock_guard<std::mutex> lock(m_waitingMutex);
        // Only the message that finds the list empty posts an event; later ones join its batch.
        // "ab", "cde" and "f" said before it runs wait as "abcdef" with lengths 2, 3 and 1.
        first = m_waitingMessages.empty();
        m_waitingText += text;
        m_waitingMessages.emplace_back(text.size(), category);
    }
    if (first) {
        QMetaObject::invokeMethod(this, &Reporter::deliverWaiting, Qt::QueuedConnection);
    }
}

void Reporter::deliverWaiting()
{
    std::string text;
    std::vector<std::pair<std::size_t, MessageCategory>> messages;
    {
        // Swapped out under the lock but emitted outside it, so workers can go on adding and a
        // slot may itself report. The list may be empty here when emitMessage() has delivered the
        // batch already.
        const std::lock_guard<std::mutex> lock(m_waitingMutex);
        text.swap(m_waitingText);
        messages.swap(m_waitingMessages);
    }
    std::size_t offset = 0;
    for (const auto& [length, category] : messages) {
        // Lengths are in bytes, as is the offset, so each UTF-8 text is cut where it was joined.
        emit newMessage(QString::fromUtf8(text.data() + offset, static_cast<int>(length)), category);
        offset += length;
    }
}

} // namespace Quillon
