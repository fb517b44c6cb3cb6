/*
 * Keeps the process-wide log level and writes finished messages to the system log, cut to length
 * and mapped to a priority.
 */
#include "companion/agents/pairedrelayd/cpx_logging.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/log/log.h"

namespace companion {

namespace {
// Atomic because pump handlers read it from queue threads.
std::atomic<int> gLevel{kCPXLogLevelDefault};
}  // namespace

void CPXSetLogLevel(int level) { gLevel = level; }
int CPXLogLevel() { return gLevel; }

std::string CPXTruncateUTF8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    // With "aé" (bytes 61 C3 A9) and limit 2, byte 2 is a continuation, so the cut moves back to 1
    // and leaves "a".
    size_t end = limit;
    // Back off continuation bytes so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

int CPXPriorityForLevel(int level) {
    if (level > 5) return 5;
    if (level < 4) return 3;
    return level;
}

// Does not test the level; print_message has done so.
void log_message(int level, const char *function, int line, const std::string &text) {
    const auto thread = static_cast<uintptr_t>(pthread_self());
    platform::log::syslogWrite(CPXPriorityForLevel(level),
                               platform::format("%s: %s:%d (0x%lx): %s\n", "PairedRelayd", function, line, thread,
                                                CPXTruncateUTF8(text, kCPXLogTextLimit)));
}

}  // namespace companion
