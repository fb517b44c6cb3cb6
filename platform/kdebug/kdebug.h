#pragma once
// Kernel trace points: a 32-bit code and four arguments, emitted where a
// program marks a moment the system's tracing measures (a launch that has
// finished, a screen that has shown). There is no kernel trace buffer here:
// each event is kept in the process for tests, and written to the debug log.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::kdebug {

struct TraceEvent {
    uint32_t code = 0;
    uint64_t args[4] = {0, 0, 0, 0};
};

void kdebug_trace(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4);

// What this process has emitted, oldest first (the last 1024).
std::vector<TraceEvent> recordedEvents();
size_t countOfCode(uint32_t code);
void clearRecordedEvents();

}  // namespace platform::kdebug
