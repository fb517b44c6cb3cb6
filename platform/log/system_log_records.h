#pragma once
// The system log's records as a reader of the log sees them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::log {

// The system log's records of this process, numbered from 1 as they are
// written (the newest kSystemLogKept are kept): at most max records whose
// number is above after, oldest first, each as "number" and its text in the
// log's standard style with local time.
inline constexpr size_t kSystemLogKept = 4096;
struct NumberedRecord {
    uint64_t number = 0;
    std::string text;
};
std::vector<NumberedRecord> copySystemLogRecords(uint64_t after, size_t max);

}  // namespace platform::log
