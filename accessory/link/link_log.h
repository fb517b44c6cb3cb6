#pragma once
// The link layer's own diagnostics: four levels with process-wide switches,
// one line format ("<local time>: <LEVEL>: <message>") and the system log as
// output. A process-wide lock keeps multi-line dumps together; every line
// takes it too, so a dump is never interleaved with another thread's line.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace accessory {

constexpr uint8_t kAcp2LogLevelError = 0;
constexpr uint8_t kAcp2LogLevelLog = 1;
constexpr uint8_t kAcp2LogLevelDebug = 2;
constexpr uint8_t kAcp2LogLevelData = 3;
constexpr uint8_t kAcp2LogLevelCount = 4;

// Switches a level on; levels above 3 are ignored. No level is switched off.
void Acp2LogEnable(uint8_t level);
bool Acp2LogIsEnabled(uint8_t level);

void Acp2LogLock();
void Acp2LogUnlock();

// Writes an already formatted message at the level (when it is enabled).
void Acp2LogWrite(uint8_t level, std::string_view message);

// Builds the line as the system log receives it: time, level name, message,
// all within the link log's 500-byte line buffer.
std::string Acp2LogFormatLine(uint8_t level, std::string_view message);

template <class... A>
void Acp2LogMessage(uint8_t level, std::string_view fmt, const A &...args) {
    if (!Acp2LogIsEnabled(level)) return;
    Acp2LogWrite(level, platform::format(fmt, args...));
}
template <class... A>
void Acp2Log(std::string_view fmt, const A &...args) {
    Acp2LogMessage(kAcp2LogLevelLog, fmt, args...);
}
template <class... A>
void Acp2LogDebug(std::string_view fmt, const A &...args) {
    Acp2LogMessage(kAcp2LogLevelDebug, fmt, args...);
}
template <class... A>
void Acp2LogError(std::string_view fmt, const A &...args) {
    Acp2LogMessage(kAcp2LogLevelError, fmt, args...);
}

// Pointers print as numbers in the link's "%hhx" lines.
inline uintptr_t Acp2LogPtr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace accessory
