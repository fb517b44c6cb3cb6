#include "accessory/link/link_log.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "platform/log/log.h"

namespace accessory {

namespace {

constexpr size_t kLineBufferSize = 500;

std::atomic<bool> gEnabled[kAcp2LogLevelCount] = {true, false, false, false};

std::recursive_mutex &logMutex() {
    static std::recursive_mutex m;
    return m;
}

const char *levelName(uint8_t level) {
    static const char *const names[kAcp2LogLevelCount] = {"ERROR", "LOG", "DEBUG", "DATA"};
    return level < kAcp2LogLevelCount ? names[level] : "";
}

int levelPriority(uint8_t level) {
    return level == kAcp2LogLevelError ? platform::log::kPriorityWarning
                                       : platform::log::kPriorityNotice;
}

}  // namespace

void Acp2LogEnable(uint8_t level) {
    if (level >= kAcp2LogLevelCount) return;
    gEnabled[level].store(true, std::memory_order_relaxed);
}

bool Acp2LogIsEnabled(uint8_t level) {
    return level < kAcp2LogLevelCount && gEnabled[level].load(std::memory_order_relaxed);
}

void Acp2LogLock() { logMutex().lock(); }
void Acp2LogUnlock() { logMutex().unlock(); }

std::string Acp2LogFormatLine(uint8_t level, std::string_view message) {
    char stamp[81];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t n = strftime(stamp, sizeof stamp, "%a %Y-%m-%d %H:%M:%S %Z", &local);
    std::string line(stamp, n);
    line += ": ";
    line += levelName(level);
    line += ": ";
    // The message fills what is left of the line buffer (one byte stays for
    // the terminator the buffer would hold).
    size_t room = line.size() < kLineBufferSize - 1 ? kLineBufferSize - 1 - line.size() : 0;
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    line.append(message.substr(0, room));
    return line;
}

void Acp2LogWrite(uint8_t level, std::string_view message) {
    if (!Acp2LogIsEnabled(level)) return;
    std::string line = Acp2LogFormatLine(level, message);
    std::lock_guard lock(logMutex());
    platform::log::syslogWrite(levelPriority(level), std::move(line));
}

}  // namespace accessory
