// A historical record and a "timesync" dictionary: the first two bytes are
// the record's length, the record follows and the rest is a wire value
// taken as the dictionary. Records are read only inside their length.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "system/services/coproclink/historical_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    if (size < 2) return 0;
    size_t length = (size_t{data[0]} << 8 | data[1]);
    if (length > size - 2) length = size - 2;
    // An exact copy, so a read past the record reaches the heap's red zone.
    std::vector<uint8_t> record(data + 2, data + 2 + length);
    platform::Value timesync;
    if (auto decoded = platform::ipc::wire::decodeValue({data + 2 + length, size - 2 - length}, {}, nullptr, 1 << 16))
        timesync = std::move(*decoded);
    sys::GVUTimesync sync;
    if (auto parsed = sys::GVUTimesyncFromValue(timesync, false)) sync = *parsed;
    auto event = sys::GVUHistoricalEvent(record.data(), static_cast<uint32_t>(record.size()), sync, 125, 3);
    if (auto calendar = sys::GVUTimesyncFromValue(timesync, true)) {
        uint64_t seconds = 0, micros = 0;
        sys::GVUCalendarTime(length, *calendar, &seconds, &micros);
    }
    if (event && event->data.size() > record.size()) __builtin_trap();
    return 0;
}
