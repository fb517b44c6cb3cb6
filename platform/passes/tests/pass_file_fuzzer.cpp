// A pass file from outside: zip entries, the pass dictionary and its images.
#include <cstddef>
#include <cstdint>

#include "platform/passes/pass_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Error error;
    auto file = platform::passes::TTKPassFileCreateWithData(platform::Value::Bytes(data, data + size), &error);
    if (file) (void)file->record.uniqueID.size();
    return 0;
}
