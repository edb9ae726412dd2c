/*
 * Maps tools to display names and back by scanning one shared table, so the name given out for a
 * listed tool always finds the same tool again.
 */
#include "config/Tool.h"

#include <array>
#include <utility>

namespace Quillon {

namespace {

const std::array<std::pair<Tool, const char*>, 7> toolNames{{
    {Tool::Dump, "Dump"},
    {Tool::Echo, "Echo"},
    {Tool::Find, "Find"},
    {Tool::Help, "Help"},
    {Tool::Store, "Store"},
    {Tool::StorageCommitment, "Storage Commitment"},
    {Tool::Receive, "Receive"},
}};

} // namespace

QString toolName(Tool tool)
{
    for (const auto& [value, name] : toolNames) {
        if (value == tool) {
            return QString::fromLatin1(name);
        }
    }
    return QStringLiteral("Dump");
}

Tool toolFromName(const QString& name)
{
    for (const auto& [value, text] : toolNames) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    // The two fallbacks differ: toolName turns an unlisted value into "Dump", which reads back
    // here as Tool::Dump.
    return Tool::StorageCommitment;
}

} // namespace Quillon
