/*
 * Turns a byte stream into play events, whatever the chunk boundaries. appendData first completes
 * a frame left in pending_, then parses the rest of the chunk in place and saves only the
 * unfinished tail. parse consumes whole frames, collects events and reports progress against a
 * total that shrinks when a payload yields no event.
 */
#include "media/ListeningLogPlugin/pas_event_stream.h"

#include <algorithm>

#include "media/ListeningLogPlugin/pas_log.h"

namespace media {

using platform::playactivity::PlayActivityEvent;

namespace {
// Built byte by byte, so neither the pointer's alignment nor the machine's byte order matters.
uint32_t readBE32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
}  // namespace

PASEventStreamParser::PASEventStreamParser(std::string owner, int64_t expectedTotal)
    : owner_(std::move(owner)), total_(std::max<int64_t>(expectedTotal, 0)) {
    // The count is the phone's word: room for a bounded number up front,
    // the rest as events come.
    events_.reserve(static_cast<size_t>(std::min(total_, kPASMaxReservedEvents)));
}

void PASEventStreamParser::appendData(const uint8_t *data, size_t size) {
    if (size == 0) return;
    if (!pending_.empty()) {
        // Complete the frame begun in an earlier chunk from this one, then
        // read the rest of this one where it lies.
        size_t take = 0;
        // Takes up to two rounds. With 3 bytes pending and a payload of 10, the first takes 5 to
        // finish the header, and the second, now knowing the length, takes 10.
        while (take < size) {
            size_t want = kPASFrameHeaderLength;
            if (pending_.size() >= kPASFrameHeaderLength) {
                uint32_t length = readBE32(pending_.data() + 4);
                want = kPASFrameHeaderLength + length;
            }
            if (pending_.size() >= want) break;
            size_t n = std::min(want - pending_.size(), size - take);
            pending_.insert(pending_.end(), data + take, data + take + n);
            take += n;
        }
        size_t used = parse(pending_.data(), pending_.size());
        // pending_ held at most one frame, so either all of it was used or none.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
        if (!pending_.empty()) {
            // Still short: every byte of this chunk went to the frame.
            return;
        }
        data += take;
        size -= take;
    }
    size_t used = parse(data, size);
    pending_.assign(data + used, data + size);
}

size_t PASEventStreamParser::parse(const uint8_t *data, size_t size) {
    const auto &log = PASLog();
    size_t offset = 0;
    while (size - offset >= kPASFrameHeaderLength) {
        const uint8_t *header = data + offset;
        uint32_t type = readBE32(header);
        uint32_t length = readBE32(header + 4);
        log.debug("%@: Read header with message length: %u, message type: %u, currentEffectiveDataLength: %li",
                  owner_, length, type, static_cast<long>(size - offset));
        // An empty frame is passed over whatever its type, with no event and no progress report.
        if (length == 0) {
            offset += kPASFrameHeaderLength;
            continue;
        }
        // Compared by subtraction, so a huge length cannot overflow the sum; the loop condition
        // guarantees that the header fits.
        if (size - offset - kPASFrameHeaderLength < length) break;
        if (type == kPASPlayEventMessageType) {
            auto event = PlayActivityEvent::createWithDataRepresentation(header + kPASFrameHeaderLength, length);
            log.debug("%@: Read play event message type, created resulting event: %@", owner_, event);
            if (event) {
                events_.push_back(std::move(event));
            } else if (total_ > 0) {
                // Lets the completed count still reach the total: 3 expected with 1 unreadable
                // becomes 2.
                --total_;
            }
            // Capped because more events may arrive than were announced.
            if (progress_) progress_(std::min(static_cast<int64_t>(events_.size()), total_), total_);
        }
        offset += kPASFrameHeaderLength + length;
    }
    return offset;
}

void PASEventStreamParser::appendFrame(platform::Bytes &out, uint32_t type, const uint8_t *payload, size_t size) {
    for (uint32_t v : {type, static_cast<uint32_t>(size)})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), payload, payload + size);
}

}  // namespace media
