#pragma once
// A leveled file logger that rotates its files: the older daemons' disk
// logs. A logger has a name and a level (syslog numbers: 3 error, 5 notice,
// 7 debug); a line of level L is written only when L is at most the
// logger's level. Once disk logging is on, lines go to "<name>.log" in the
// logger's folder; when a line would take the file past its size, the file
// becomes "<name>.log.1" (an older ".1" becomes ".2", and so on), keeping
// at most the given number of old files. Lines the level admits also go to
// the platform log under the logger's name, so tests read them through
// MemorySink.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace platform::log {

class FileLogger {
  public:
    // Null when the folder cannot be made.
    static std::shared_ptr<FileLogger> open(std::string name, std::string folder, int level);

    const std::string &name() const { return name_; }
    const std::string &folder() const { return folder_; }
    int level() const { return level_; }
    void setLevel(int level);
    // Writes into the folder from now on, keeping oldFiles old files of at
    // most maxBytes each.
    void enableDiskLogging(unsigned oldFiles, uint64_t maxBytes);
    std::string currentFilePath() const;

    bool enabled(int level) const { return level <= level_; }
    // "<function>: <message>", as the disk line names its function.
    void write(int level, std::string_view function, std::string message);
    template <class... A>
    void log(int level, std::string_view function, std::string_view fmt, const A &...args) {
        if (enabled(level)) write(level, function, platform::format(fmt, args...));
    }

    struct Private {};
    FileLogger(Private, std::string name, std::string folder, int level);
    ~FileLogger();

  private:
    void rotateLocked();

    const std::string name_;
    const std::string folder_;
    const Handle handle_;
    int level_;
    mutable std::mutex mutex_;
    bool disk_ = false;
    unsigned oldFiles_ = 0;
    uint64_t maxBytes_ = 0;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace platform::log
