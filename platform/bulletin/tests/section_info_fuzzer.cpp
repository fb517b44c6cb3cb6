// Bytes as the notification server reads a stored section's information: a
// property list taken apart and put back together unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bulletin/bulletin.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span(data, size));
    if (!value) return 0;
    auto info = platform::bulletin::BBSectionInfo::decode(*value);
    if (info) {
        auto again = platform::bulletin::BBSectionInfo::decode(info->encode());
        if (!again || !(*again == *info)) __builtin_trap();
    }
    return 0;
}
