#pragma once
// pairedrelayd's log: print_message writes a message whose level is at most
// the current level (5, or 7 with debug logging) to the system log as
// "PairedRelayd: <function>:<line> (0x<thread>): <text>", the text cut to
// 1,023 bytes of UTF-8. Levels above 5 go out at priority 5, levels below 4
// at priority 3, the others at their own number.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace companion {

inline constexpr int kCPXLogLevelDefault = 5;
inline constexpr int kCPXLogLevelDebug = 7;
inline constexpr size_t kCPXLogTextLimit = 1023;

void CPXSetLogLevel(int level);
int CPXLogLevel();

// The text cut to at most limit bytes without splitting a UTF-8 sequence.
std::string CPXTruncateUTF8(std::string text, size_t limit);
// The system-log priority of a message level.
int CPXPriorityForLevel(int level);
void log_message(int level, const char *function, int line, const std::string &text);

template <class... A>
void print_message(int level, const char *function, int line, std::string_view fmt, const A &...args) {
    if (level > CPXLogLevel()) return;
    log_message(level, function, line, platform::format(fmt, args...));
}

}  // namespace companion

#define CPX_LOG(level, ...) ::companion::print_message((level), __func__, __LINE__, __VA_ARGS__)
