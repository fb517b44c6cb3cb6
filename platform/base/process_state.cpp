/*
 * Holds two independent pieces of process-wide state: an atomic flag, and an optional message that
 * is read and replaced under one mutex.
 */
#include "platform/base/process_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::process {
namespace {

std::atomic<bool> monitorEnabled{true};

// Allocated once and never deleted, like the message below, so both stay usable while static
// objects are destroyed at exit.
std::mutex &messageMutex() {
    static auto *m = new std::mutex;
    return *m;
}

std::optional<std::string> &message() {
    static auto *m = new std::optional<std::string>;
    return *m;
}

}  // namespace

void setCPUUsageMonitorEnabled(bool enabled) { monitorEnabled.store(enabled); }
bool cpuUsageMonitorEnabled() { return monitorEnabled.load(); }

void setCrashReportMessage(std::string text) {
    std::lock_guard lock(messageMutex());
    message() = std::move(text);
}

std::optional<std::string> crashReportMessage() {
    std::lock_guard lock(messageMutex());
    return message();
}

void crashWithReportMessage(std::string text) {
    // Printed before the text is moved from, and before the lock is taken.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    setCrashReportMessage(std::move(text));
    std::abort();
}

}  // namespace platform::process
