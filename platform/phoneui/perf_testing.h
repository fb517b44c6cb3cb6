#pragma once
// The phone UI framework's performance-test logger: time points the phone
// code records while a performance run is on (its standard defaults hold a
// string under "PerformanceTestingEnabled"), written as log records of
// "com.ovrin.phoneui" ("perf") and kept in the process for the run's reader.

#include <string>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace platform::phoneui {

inline constexpr const char *kTPHPerformanceTestingEnabledKey = "PerformanceTestingEnabled";

class TPHPerfTestingUtil {
  public:
    static void LogDictionaryForKey(const Value::Dictionary &dictionary, const std::string &key);
    // What was logged, oldest first (the last kMaxKept).
    static std::vector<std::pair<std::string, Value::Dictionary>> loggedDictionaries();
    static void resetLoggedDictionaries();
    static constexpr size_t kMaxKept = 256;
};

// Whether the process's standard defaults (its main bundle's domain) hold a
// string for kTPHPerformanceTestingEnabledKey.
bool TPHPerformanceTestingEnabled();

// When a run is on: {"timestamp": seconds since 1970} with the extra
// entries, logged under key.
void TPHPerformanceTestTimePoint(const std::string &key, Value::Dictionary extra = {});

}  // namespace platform::phoneui
