// A configuration request's "Dictionary" as a client sends it: only
// values of their keys' classes pass.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/request_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    std::map<std::string, platform::Value> valid;
    if (software::ASValidateDaemonConfig(&*v, &valid) == 0 && !v->isDictionary()) __builtin_trap();
    return 0;
}
