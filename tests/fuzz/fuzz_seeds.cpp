// Writes the starting corpus of a fuzz target: fuzz_seeds TARGET FOLDER.
#include "FuzzTargets.h"

#include <cstdio>
#include <fstream>
#include <string>

// Existing files of the same names are overwritten.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds TARGET FOLDER\n");
        return 2;
    }
    const std::vector<std::string> seeds = FuzzTargets::seeds(argv[1]);
    // An unknown target shows only as an empty list, so a known one must have at least one seed.
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz_seeds: no target '%s'\n", argv[1]);
        return 2;
    }
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // The folder must exist already, as a stream does not create it; the write then fails and
        // the exit code is 1.
        std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(i), std::ios::binary);
        out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
        if (!out) {
            return 1;
        }
    }
    return 0;
}
