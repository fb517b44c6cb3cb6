#pragma once
// The performance test's record of when a city change arrived ("cityAdded")
// and when the list showed it ("cityDisplayed"), under "cityAddTest". It is
// kept only while the platform's test harness runs (CORVEL_UI_TEST_HOOKS)
// and "PerformanceTestingEnabled" is set, in the app's own folder under the
// data root; it is read without following links and only up to a bound.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/value/value.h"

namespace apps {

inline constexpr const char *kTWCPerformanceTestPlistPath =
    "/var/mobile/Library/CityClocksApp/WorldClock-performance_test.plist";
inline constexpr size_t kTWCPerformanceTestPlistMaxSize = 64 * 1024;

// The file's place under the data root.
std::string TWCPerformanceTestPlistPath();
// The file's dictionary; an empty one when it is missing, a link, too
// large or not a dictionary.
platform::Value TWCReadPerformanceTestPlist(const std::string &path);
platform::Value TWCParsePerformanceTestPlist(std::span<const uint8_t> bytes);
// Sets "cityAddTest"'s entry to {"timestamp": now[, "deltaKey": deltaKey]}
// and writes the file whole. Nothing outside the test harness.
void TWCRecordPerformanceTestEntry(const std::string &entry, const std::string &deltaKey);

}  // namespace apps
