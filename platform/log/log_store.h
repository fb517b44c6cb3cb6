#pragma once
// Log store files: the system log's on-disk store, one record appended at a
// time, each with its level (syslog numbers, 0 emergency to 7 debug).
//
// Format (all integers little-endian):
//   header  8 bytes  "CVLSTOR1"
//   record  u32 text length n, u8 level, i64 time (microseconds since the
//           epoch), then n bytes of text (UTF-8, no terminator)
// A reader takes the whole records in order and stops at the first one that
// does not fit in what is left (a store cut short by a crash keeps what was
// written before).
//
// The writer opens the path without following a final link; a file it
// creates is made exclusively with mode 0644. A file that exists is
// appended to only when it is a regular file (an empty one first gets the
// header). A writer opened with no path writes its records to the system
// log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

inline constexpr std::string_view kLogStoreMagic = "CVLSTOR1";
inline constexpr size_t kLogStoreRecordHeader = 13;

struct LogStoreRecord {
    int level = 0;
    int64_t timeMicros = 0;
    std::string text;
    bool operator==(const LogStoreRecord &) const = default;
};

class LogStoreWriter {
  public:
    // Null when the path cannot be opened as a log store for writing (then
    // errno tells why). An empty path is the system log.
    static std::unique_ptr<LogStoreWriter> open(const std::string &path);
    // The same for a name in the folder open at directory.
    static std::unique_ptr<LogStoreWriter> openAt(int directory, const std::string &name);
    ~LogStoreWriter();
    LogStoreWriter(const LogStoreWriter &) = delete;
    LogStoreWriter &operator=(const LogStoreWriter &) = delete;

    bool append(int level, std::string_view text);
    // The open file's size (it grows with every appender's records) and
    // link count (0 once it is removed); none for the system log. Its times
    // are not asked: a file whose times were read gets finer ones, and an
    // inode update, at its next append.
    struct Size {
        uint64_t bytes = 0;
        uint64_t links = 0;
    };
    std::optional<Size> size() const;
    // The size alone, for a caller that learns of removal otherwise: a
    // cheaper call.
    std::optional<uint64_t> bytes() const;
    // The device and inode of the open file; none for the system log or
    // when the descriptor is no longer open. Its times are not asked either.
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const Identity &) const = default;
    };
    std::optional<Identity> identity() const;
    // Lets go of the descriptor without closing it, for one whose number a
    // process closed under the writer (and another file may hold now).
    void forgetDescriptor() { fd_ = -1; }

    struct Private {};
    LogStoreWriter(Private, int fd) : fd_(fd) {}

  private:
    int fd_;  // -1: the system log
};

// The records of a store's bytes; none when the header is not a store's.
std::optional<std::vector<LogStoreRecord>> parseLogStore(std::string_view bytes);
// The records of a store file; none when it cannot be read or is no store.
std::optional<std::vector<LogStoreRecord>> readLogStore(const std::string &path);

}  // namespace platform::log
