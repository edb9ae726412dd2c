// The libFuzzer entry of one target, chosen when it is built: -DFUZZ_ENTRY=FuzzTargets::scan, say.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FUZZ_ENTRY(data, size);
    return 0;
}
