// The performance test's file may hold anything: it is read as a
// dictionary or as nothing, never crashed on.
#include <cstdlib>

#include "apps/clock/worldclock/performance_test_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Value v = apps::TWCParsePerformanceTestPlist({data, size});
    if (!v.isDictionary()) std::abort();
    return 0;
}
