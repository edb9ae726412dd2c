#include "tasks/Reporter.h"

#include <utility>

namespace Quillon {

Reporter::Reporter()
{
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
    emit newMessage(QString::fromStdString(text), MessageCategory::Info);
}

void Reporter::warning(const std::string& text)
{
    send(text, MessageCategory::Warning);
}

void Reporter::warningOnce(const std::string& text)
{
    {
        const std::lock_guard<std::mutex> lock(m_onceMutex);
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
        emit newMessage(QString::fromStdString(text), MessageCategory::Debug);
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
    return std::exchange(m_heldInfo, std::nullopt);
}

void Reporter::send(const std::string& text, MessageCategory category)
{
    if (m_holdInfo) {
        // Sent under the lock, so that a held Info line and this one are ordered as they were said.
        const std::lock_guard<std::mutex> lock(m_heldMutex);
        m_heldInfo.reset();
        emit newMessage(QString::fromStdString(text), category);
        return;
    }
    emit newMessage(QString::fromStdString(text), category);
}

} // namespace Quillon
