#pragma once
// One play-activity event: what the user listened to, when and for how
// long. Its data representation is what the paired phone sends for it:
//
//   u8  version (1)
//   u64 item persistent identifier
//   i64 start time, milliseconds since 1970
//   u32 milliseconds played
//   u8  end reason
//   u16 length, then the store identifier (UTF-8)
//   u16 length, then the bundle identifier of the player (UTF-8)
//
// Integers are big-endian. Nothing may follow the last field.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/value/value.h"

namespace platform::playactivity {

inline constexpr uint8_t kPlayActivityEventVersion = 1;
// Identifier strings longer than this are not events the phone writes.
inline constexpr size_t kPlayActivityEventMaxStringLength = 1024;

class PlayActivityEvent {
  public:
    PlayActivityEvent() = default;
    // Null when the bytes are not one whole event.
    static std::shared_ptr<PlayActivityEvent> createWithDataRepresentation(const uint8_t *data, size_t size);
    static std::shared_ptr<PlayActivityEvent> createWithDataRepresentation(const Bytes &data) {
        return createWithDataRepresentation(data.data(), data.size());
    }
    Bytes dataRepresentation() const;

    uint64_t itemPersistentID = 0;
    int64_t startTimeMs = 0;
    uint32_t playedMs = 0;
    uint8_t endReason = 0;
    std::string storeID;
    std::string bundleID;

    std::string description() const;
    bool operator==(const PlayActivityEvent &other) const = default;
};

}  // namespace platform::playactivity
