/*
 * Turns a play-activity event into its byte form and back. Decoding goes through Reader, which
 * remembers the first failed read, so the fields are read in a row and checked once at the end.
 * Encoding appends the same fields through put and putString. The field order of the two sides
 * must change together, or bytes written by one are misread by the other.
 */
#include "platform/playactivity/play_activity_event.h"

#include "platform/base/format.h"

namespace platform::playactivity {

namespace {

struct Reader {
    const uint8_t *p;
    size_t left;
    bool ok = true;

    // Big-endian: the bytes 01 02 read with n = 2 give 0x0102. After a failure each read returns 0
    // and moves nothing.
    uint64_t take(size_t n) {
        if (!ok || left < n) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
        p += n;
        left -= n;
        return v;
    }
    std::string string() {
        size_t n = take(2);
        if (!ok || left < n || n > kPlayActivityEventMaxStringLength) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

void put(Bytes &out, uint64_t v, size_t n) {
    // Counts down to take the high byte first; testing before the decrement keeps the unsigned i
    // from wrapping at 0.
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putString(Bytes &out, const std::string &s) {
    size_t n = std::min(s.size(), kPlayActivityEventMaxStringLength);
    put(out, n, 2);
    out.insert(out.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
}

}  // namespace

std::shared_ptr<PlayActivityEvent> PlayActivityEvent::createWithDataRepresentation(const uint8_t *data, size_t size) {
    // Null with size 0 goes on and fails at the version, since an empty read gives 0.
    if (!data && size) return nullptr;
    Reader r{data, size};
    if (r.take(1) != kPlayActivityEventVersion) return nullptr;
    auto event = std::make_shared<PlayActivityEvent>();
    event->itemPersistentID = r.take(8);
    event->startTimeMs = static_cast<int64_t>(r.take(8));
    event->playedMs = static_cast<uint32_t>(r.take(4));
    event->endReason = static_cast<uint8_t>(r.take(1));
    event->storeID = r.string();
    event->bundleID = r.string();
    if (!r.ok || r.left != 0) return nullptr;
    return event;
}

Bytes PlayActivityEvent::dataRepresentation() const {
    Bytes out;
    out.reserve(28 + storeID.size() + bundleID.size());
    put(out, kPlayActivityEventVersion, 1);
    put(out, itemPersistentID, 8);
    put(out, static_cast<uint64_t>(startTimeMs), 8);
    put(out, playedMs, 4);
    put(out, endReason, 1);
    putString(out, storeID);
    putString(out, bundleID);
    return out;
}

std::string PlayActivityEvent::description() const {
    return platform::format("<PlayActivityEvent item %llu store \"%@\" start %lld played %u ms end %u app %@>",
                            static_cast<unsigned long long>(itemPersistentID), storeID,
                            static_cast<long long>(startTimeMs), playedMs, static_cast<unsigned>(endReason), bundleID);
}

}  // namespace platform::playactivity
