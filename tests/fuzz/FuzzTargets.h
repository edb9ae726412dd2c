#pragma once

// The fuzz targets of the parsers that take outside bytes, each one function of an input. libFuzzer runs
// them under sanitizers (tools/fuzz.sh); the regression test replays the inputs it found (regressions/).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FuzzTargets {

using Entry = void (*)(const std::uint8_t* data, std::size_t size);

struct Target
{
    const char* name;
    Entry entry;
};

// The data set scanner over a buffer: as a file and as a bare data set in each encoding.
void scan(const std::uint8_t* data, std::size_t size);
// The fast file load on a file written from the input: readMetaKey, loadElements, loadFileUntilTag.
void fileLoad(const std::uint8_t* data, std::size_t size);
// Text decoding and encoding in a character set that the first byte chooses, and the conversion of a data
// set's text values.
void charset(const std::uint8_t* data, std::size_t size);
// A received data set, in the transfer syntax that the first byte chooses, written to an incoming file and
// kept in a temporary folder.
void receive(const std::uint8_t* data, std::size_t size);
// The command line's tag and key parsers: parseTag, parseTagPath and find's -k KEY=VALUE.
void keys(const std::uint8_t* data, std::size_t size);

const std::vector<Target>& targets();

// Small valid inputs of the target, written in code: the start of its corpus.
std::vector<std::string> seeds(const std::string& target);

} // namespace FuzzTargets
