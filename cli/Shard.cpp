/*
 * Hashes file keys and parses the K/N argument, which together decide the shard a file belongs to.
 */
#include "cli/Shard.h"

#include "cli/Subcommand.h"

#include <QRegularExpression>

namespace Quillon::Cli {

std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would change the upper
        // bits of the hash as well.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

Shard Shard::parse(const QString& text)
{
    // Nine digits always fit the conversion. 2/4 gives index 2 and count 4, while 4/4 and 0/0
    // match here and fail the range check.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,9})/([0-9]{1,9})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    Shard shard;
    if (match.hasMatch()) {
        shard.index = match.captured(1).toULongLong();
        shard.count = match.captured(2).toULongLong();
    }
    if (!match.hasMatch() || shard.count == 0 || shard.index >= shard.count) {
        throw UsageError(
            QStringLiteral("invalid shard '%1': the shard is K/N with 0 <= K < N").arg(text).toStdString());
    }
    return shard;
}

} // namespace Quillon::Cli
