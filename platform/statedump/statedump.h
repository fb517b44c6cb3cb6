#pragma once
// State dumps: a process registers handlers that describe its state as
// titled records; when the system asks for a dump, every handler runs on its
// own queue and the records are gathered. Tests and a person ask with
// collect() in the process, or, across processes, by posting the named
// notification kDumpNotification: each process with handlers then writes
// its records to paths::resolve(kDumpFolder)/<program>-<pid>.plist (an array
// of dictionaries {"title", "kind", "decoderName", "decoderTag", "data"},
// written whole), and posts kDumpWrittenNotification.
//
// A record crosses as bytes laid out as the handler's caller expects it:
//   uint32 kind (1: the data is a binary property list), uint32 data length,
//   64-byte decoder name, 64-byte decoder tag, 64-byte title (each
//   NUL-padded), then the data.
// makeRecord builds one; parseRecord reads one and refuses any whose length
// disagrees with its size or whose texts are not NUL-terminated.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::statedump {

inline constexpr const char *kDumpNotification = "com.ovrin.statedump.dump";
inline constexpr const char *kDumpWrittenNotification = "com.ovrin.statedump.written";
inline constexpr const char *kDumpFolder = "/var/db/statedump";

inline constexpr uint32_t kKindPropertyList = 1;
inline constexpr size_t kTextSize = 64;
inline constexpr size_t kHeaderSize = 8 + 3 * kTextSize;
inline constexpr size_t kMaxDataSize = 1 << 20;

struct StateRecord {
    uint32_t kind = kKindPropertyList;
    std::string decoderName;
    std::string decoderTag;
    std::string title;
    Bytes data;
};

// The record's bytes; empty when a text does not fit (63 bytes at most) or
// the data is larger than kMaxDataSize.
Bytes makeRecord(const StateRecord &record);
std::optional<StateRecord> parseRecord(const uint8_t *bytes, size_t size);

// A handler answers its record's bytes, or none (nothing to say, or it
// failed).
using Handler = std::function<std::optional<Bytes>()>;

// The handle (never 0) by which removeHandler ends it.
uint64_t addHandler(std::shared_ptr<dispatch::Queue> queue, Handler handler);
void removeHandler(uint64_t handle);

// Runs every handler of this process on its queue and gathers the records
// they gave, in the order the handlers were added; a handler that does not
// answer within the time-out (its queue busy) is left out.
std::vector<StateRecord> collect(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Where this process writes its dump.
std::string dumpPath();

}  // namespace platform::statedump
