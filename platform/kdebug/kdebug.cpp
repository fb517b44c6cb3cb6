/*
 * Records trace events in a process-wide queue of limited length and writes each one to the debug
 * log. Emitting, reading, counting and clearing share one mutex, so threads may call them at the
 * same time.
 */
#include "platform/kdebug/kdebug.h"

#include <deque>
#include <mutex>

#include "platform/log/log.h"

namespace platform::kdebug {

namespace {

constexpr size_t kKept = 1024;

struct Store {
    std::mutex mutex;
    std::deque<TraceEvent> events;
};

// Never destroyed: a thread may emit while the process exits.
Store &store() {
    static Store *s = new Store;
    return *s;
}

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "kdebug");
    return h;
}

}  // namespace

void kdebug_trace(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) {
    {
        std::lock_guard lock(store().mutex);
        // Dropping the oldest event first keeps the queue at kKept: event 1025 pushes out event 1.
        if (store().events.size() == kKept) store().events.pop_front();
        store().events.push_back(TraceEvent{code, {arg1, arg2, arg3, arg4}});
    }
    // Logged after the lock is released, so slow logging doesn't hold up other threads; log order
    // may therefore differ from queue order.
    logger().debug("trace 0x%08x %llu %llu %llu %llu", code, (unsigned long long)arg1, (unsigned long long)arg2,
                   (unsigned long long)arg3, (unsigned long long)arg4);
}

std::vector<TraceEvent> recordedEvents() {
    std::lock_guard lock(store().mutex);
    return {store().events.begin(), store().events.end()};
}

size_t countOfCode(uint32_t code) {
    std::lock_guard lock(store().mutex);
    size_t n = 0;
    for (const TraceEvent &e : store().events) n += e.code == code;
    return n;
}

void clearRecordedEvents() {
    std::lock_guard lock(store().mutex);
    store().events.clear();
}

}  // namespace platform::kdebug
