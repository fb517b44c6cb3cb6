#pragma once
// The phone's play-activity event stream, read as it arrives: frames of a
// 4-byte type and a 4-byte payload length (big-endian) and the payload.
// Type 174 frames carry one event's data representation; other types are
// skipped. A frame split across chunks is kept until the rest comes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/playactivity/play_activity_event.h"
#include "platform/value/value.h"

namespace media {

inline constexpr uint32_t kPASPlayEventMessageType = 174;
inline constexpr size_t kPASFrameHeaderLength = 8;
// The most events room is made for ahead, whatever count the phone gives.
inline constexpr int64_t kPASMaxReservedEvents = 4096;

class PASEventStreamParser {
  public:
    using ProgressHandler = std::function<void(int64_t completed, int64_t total)>;

    // owner prefixes the log lines; expectedTotal is the phone's count.
    PASEventStreamParser(std::string owner, int64_t expectedTotal);

    void setProgressHandler(ProgressHandler handler) { progress_ = std::move(handler); }
    void appendData(const uint8_t *data, size_t size);

    const std::vector<std::shared_ptr<platform::playactivity::PlayActivityEvent>> &events() const { return events_; }
    std::vector<std::shared_ptr<platform::playactivity::PlayActivityEvent>> takeEvents() { return std::move(events_); }
    int64_t expectedTotal() const { return total_; }
    // Bytes of a frame not yet whole.
    size_t pendingLength() const { return pending_.size(); }

    // One frame, as the phone writes it.
    static void appendFrame(platform::Bytes &out, uint32_t type, const uint8_t *payload, size_t size);

  private:
    // Parses whole frames from data; returns how many bytes it consumed.
    size_t parse(const uint8_t *data, size_t size);

    std::string owner_;
    int64_t total_;
    ProgressHandler progress_;
    platform::Bytes pending_;
    std::vector<std::shared_ptr<platform::playactivity::PlayActivityEvent>> events_;
};

}  // namespace media
