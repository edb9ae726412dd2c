/*
 * Turns the user's ignore rules into three kinds of test, for single tags, groups and private
 * elements, and applies them to a tag. Parsing is all or nothing: one bad entry discards the list
 * built so far. The normalized entries are kept beside the tests, for showing or parsing again.
 */
#include "tasks/DiffIgnore.h"

#include <QRegularExpression>

#include <algorithm>

namespace Quillon {

std::optional<DiffIgnoreList> DiffIgnoreList::parse(const QStringList& entries, QString* error)
{
    static const QRegularExpression rule(QStringLiteral("^\\(?([0-9a-f]{4}),([0-9a-f]{4}|xxxx)\\)?$"));
    DiffIgnoreList list;
    for (const QString& entry : entries) {
        // Lower case first, as the pattern and the comparisons below know only that form.
        const QString text = entry.trimmed().toLower();
        QString normal;
        if (text == QLatin1String("private")) {
            list.m_private = true;
            normal = text;
        } else {
            const QRegularExpressionMatch match = rule.match(text);
            if (!match.hasMatch()) {
                if (error) {
                    *error = QStringLiteral("'%1' is no tag (gggg,eeee), group (gggg,xxxx) or \"private\"")
                                 .arg(entry);
                }
                return std::nullopt;
            }
            const auto group = static_cast<Uint16>(match.captured(1).toUInt(nullptr, 16));
            if (match.captured(2) == QLatin1String("xxxx")) {
                list.m_groups.push_back(group);
            } else {
                list.m_tags.emplace_back(group, static_cast<Uint16>(match.captured(2).toUInt(nullptr, 16)));
            }
            // "(0010,0010)" and " 0010,0010 " both become "0010,0010", so the second is not listed
            // again. Its tag is still stored twice, which does not change what is ignored.
            normal = match.captured(1) + QLatin1Char(',') + match.captured(2);
        }
        if (!list.m_entries.contains(normal)) {
            list.m_entries << normal;
        }
    }
    return list;
}

bool DiffIgnoreList::ignores(const DcmTagKey& tag) const
{
    if (m_private && tag.isPrivate()) {
        return true;
    }
    if (std::find(m_groups.begin(), m_groups.end(), tag.getGroup()) != m_groups.end()) {
        return true;
    }
    return std::find(m_tags.begin(), m_tags.end(), tag) != m_tags.end();
}

} // namespace Quillon
