#pragma once
// The packet log file: lines are stamped with the local time, collected in
// memory and written in bursts, at once when 5120 bytes are pending, else by
// a flush timer on the main run loop. Each process (and each time the file
// was removed) starts a new file "<daemon>-packets-<ms since 1970>.log" in
// "Library/Logs/CrashReporter/" of the mobile user's home.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"

namespace accessory {

class LogFileWriter : public std::enable_shared_from_this<LogFileWriter> {
  public:
    static constexpr uint32_t kFlushThreshold = 5120;

    static std::shared_ptr<LogFileWriter> initFor(std::string daemon,
                                                  std::chrono::milliseconds flushDelay = std::chrono::seconds(3));

    // Appends the stamped line; safe from any queue.
    void log(std::string_view text);
    // Writes what is pending now and drops a pending flush timer.
    void flush();
    void scheduleFlush();
    void unscheduleFlush();
    void timerFlush();
    std::string createFilePath();
    void _flush();

    // The current file, empty before the first flush.
    std::string filePath();
    uint32_t pendingBytes();

    struct Private {};
    LogFileWriter(Private, std::string daemon, std::chrono::milliseconds flushDelay);

  private:
    void flushOnQueue();
    void scheduleOnQueue();
    void unscheduleOnQueue();

    std::vector<std::string> _logData;
    std::string _daemon;
    std::string _filePath;
    uint32_t _logDataSize = 0;
    std::shared_ptr<platform::dispatch::RunLoopTimer> _flushTimer;
    std::shared_ptr<platform::dispatch::Queue> _logQueue;
    std::chrono::milliseconds flushDelay_;
};

}  // namespace accessory
