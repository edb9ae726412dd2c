// libFuzzer entry: every input is a dataset with JPEG 2000 pixel items (see j2kfuzzinput.h).
#include "j2kfuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    J2kFuzz::decodeInput(data, size);
    return 0;
}
