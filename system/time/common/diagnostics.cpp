/*
 * Supplies the two log handles and sends each record either to the installed sink or to the
 * analytics store, looking up the process-wide sink under a mutex at every write.
 */
#include "system/time/common/diagnostics.h"

#include <mutex>

#include "platform/analytics/analytics.h"

namespace sys {
namespace {

struct SinkState {
    std::mutex mutex;
    TMRecordSink sink;
};

SinkState &sinkState() {
    static SinkState *s = new SinkState;
    return *s;
}

}  // namespace

const platform::log::Handle &TMTextLog() {
    static const platform::log::Handle h("com.ovrin.clocksyncd", "text");
    return h;
}

const platform::log::Handle &TMDataLog() {
    static const platform::log::Handle h("com.ovrin.clocksyncd", "data");
    return h;
}

void TMSetRecordSink(TMRecordSink sink) {
    std::lock_guard lock(sinkState().mutex);
    sinkState().sink = std::move(sink);
}

void TMWriteRecord(int64_t type, platform::Value::Dictionary fields) {
    // Replaces any "type" the caller put in fields.
    fields["type"] = platform::Value(type);
    // Copied out so that the sink runs without the lock and may itself write a record or replace
    // the sink.
    TMRecordSink sink;
    {
        std::lock_guard lock(sinkState().mutex);
        sink = sinkState().sink;
    }
    if (sink) sink(fields);
    else platform::analytics::submitRecord(kTMRecordKind, platform::Value(std::move(fields)));
}

}  // namespace sys
