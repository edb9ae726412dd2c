#pragma once

#include <QString>

#include <cstdint>
#include <string_view>

namespace Quillon::Cli {

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// One of N shards of a file tree: a file belongs to shard K when the 64-bit FNV-1a hash of its key, taken
// modulo N, is K. The key is the file's path relative to the folder argument it was found under, with "/"
// separators, in UTF-8; for a file given directly, its file name. The N shards together hold every file once.
struct Shard
{
    std::uint64_t index = 0;
    std::uint64_t count = 1;

    // "K/N" with 0 <= K < N; throws UsageError for anything else.
    static Shard parse(const QString& text);

    bool holds(std::string_view key) const { return fnv1a64(key) % count == index; }
};

} // namespace Quillon::Cli
