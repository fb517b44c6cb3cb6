#pragma once
// Structured logging: a Handle per subsystem and category writes records at
// the levels default, info, debug, error and fault; the older daemons also
// write the system log with its priorities (syslog()). Records go to standard
// error (with a "<priority>" prefix when running under the journal) and to
// any MemorySink that a test has installed.
//
// Debug records are off unless switched on (setDebugEnabled, or the
// environment variable CORVEL_LOG_DEBUG=1); a disabled record is never
// formatted. Nor is a record no destination takes (standard error switched
// off or on the null device, and no MemorySink).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/format.h"

namespace platform::log {

enum class Level : uint8_t { Debug, Info, Default, Error, Fault };

// System-log priorities, numbered as syslog numbers them.
enum Priority : int {
    kPriorityEmergency = 0,
    kPriorityAlert = 1,
    kPriorityCritical = 2,
    kPriorityError = 3,
    kPriorityWarning = 4,
    kPriorityNotice = 5,
    kPriorityInfo = 6,
    kPriorityDebug = 7,
};

struct Record {
    std::chrono::system_clock::time_point time;
    std::string subsystem;  // empty for system-log records
    std::string category;
    Level level = Level::Default;
    int priority = kPriorityNotice;  // syslog priority the level maps to
    std::string message;
};

const char *levelName(Level level);

// Global switches.
void setDebugEnabled(bool enabled);
bool debugEnabled();
void setStderrEnabled(bool enabled);  // tests that only read a MemorySink
// Whether a record would reach standard error or a MemorySink.
bool anyDestination();

class Handle {
  public:
    Handle(std::string subsystem, std::string category);

    const std::string &subsystem() const { return *subsystem_; }
    const std::string &category() const { return *category_; }

    bool enabled(Level level) const { return level != Level::Debug || debugEnabled(); }
    // Whether a record at the level would be written anywhere: callers
    // skip making costly arguments for a line nobody takes.
    bool writes(Level level) const { return enabled(level) && anyDestination(); }

    template <class... A>
    void log(Level level, std::string_view fmt, const A &...args) const {
        if (writes(level)) write(level, platform::format(fmt, args...));
    }
    template <class... A>
    void debug(std::string_view fmt, const A &...args) const { log(Level::Debug, fmt, args...); }
    template <class... A>
    void info(std::string_view fmt, const A &...args) const { log(Level::Info, fmt, args...); }
    template <class... A>
    void notice(std::string_view fmt, const A &...args) const { log(Level::Default, fmt, args...); }
    template <class... A>
    void error(std::string_view fmt, const A &...args) const { log(Level::Error, fmt, args...); }
    template <class... A>
    void fault(std::string_view fmt, const A &...args) const { log(Level::Fault, fmt, args...); }

    // Writes an already formatted message.
    void write(Level level, std::string message) const;

  private:
    // Kept in a table that is never destroyed: threads may still log through
    // a static handle while the process runs its exit handlers.
    const std::string *subsystem_;
    const std::string *category_;
};

// While one lives, the standard-error lines its thread writes are held and
// go out together in one write when it ends: a run of records costs one
// system call rather than one each. Their text, time and order stay; lines
// are written at once when they would no longer fit in one pipe write, and
// an error or fault line goes out at once with those held before it. Sinks
// get each record as it is made. One ending inside another writes what
// both hold so far. Nothing the thread must be seen to do after its lines
// (a reply sent) belongs inside one.
class LineBatch {
  public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch &) = delete;
    LineBatch &operator=(const LineBatch &) = delete;
};

// The system log. Priority kPriorityDebug is gated like debug records.
void syslogWrite(int priority, std::string message);
template <class... A>
void syslog(int priority, std::string_view fmt, const A &...args) {
    if (priority >= kPriorityDebug && !debugEnabled()) return;
    syslogWrite(priority, platform::format(fmt, args...));
}

// Collects every record written while it exists (several may exist at once).
class MemorySink {
  public:
    MemorySink();
    ~MemorySink();
    MemorySink(const MemorySink &) = delete;
    MemorySink &operator=(const MemorySink &) = delete;

    std::vector<Record> records() const;
    // True when any record's message contains the text.
    bool contains(std::string_view text) const;
    size_t count(std::string_view text) const;
    void clear();

    void add(const Record &record);

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace platform::log
