#include "accessory/link/timer.h"

#include <sys/time.h>

#include <cstring>
#include <new>

#include "accessory/link/link_platform.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

size_t recordSize() { return (sizeof(Acp2Timer_st) + 7) & ~static_cast<size_t>(7); }

Acp2TimerEntry_st entryAt(Acp2ListArray *list, uint8_t index) {
    Acp2TimerEntry_st e;
    std::memcpy(&e, Acp2ListArrayItemAtIndex(list, index), sizeof e);
    return e;
}

int compareExpiry(const void *item, const void *key, uint8_t) {
    Acp2TimerEntry_st a, b;
    std::memcpy(&a, item, sizeof a);
    std::memcpy(&b, key, sizeof b);
    int32_t d = Acp2TimeDiff(a.expiry, b.expiry);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int compareID(const void *item, const void *key, uint8_t) {
    Acp2TimerEntry_st a;
    std::memcpy(&a, item, sizeof a);
    return a.timerID == *static_cast<const uint8_t *>(key) ? 0 : 1;
}

void disarm(Acp2Timer_st *timer) {
    if (timer->armedExpiry == kAcp2TimeNotArmed) return;
    Acp2TimeCancelCallback(timer);
    timer->armedExpiry = kAcp2TimeNotArmed;
}

void rearm(Acp2Timer_st *timer) {
    uint8_t first = Acp2ListArrayGetFirstItemIndex(timer->timerList);
    if (first == kAcp2ListArrayInvalidIndex) return;
    Acp2TimerEntry_st e = entryAt(timer->timerList, first);
    if (timer->armedExpiry != kAcp2TimeNotArmed && Acp2TimeDiff(e.expiry, timer->armedExpiry) >= 0) return;
    disarm(timer);
    uint32_t now = Acp2TimeGetCurrentTimeMs();
    int32_t delay = Acp2TimeDiff(e.expiry, now);
    timer->armedExpiry = e.expiry;
    Acp2TimeCallbackRequest(timer, delay > 0 ? static_cast<uint32_t>(delay) : 0, Acp2TimeFired);
}

}  // namespace

size_t Acp2TimeGetBuffSize(uint8_t maxTimeouts) {
    size_t size = recordSize() + Acp2ListArrayGetBuffSize(maxTimeouts, sizeof(Acp2TimerEntry_st));
    return (size + 7) & ~static_cast<size_t>(7);
}

Acp2Timer_st *Acp2TimeCreate(void *context, Acp2TimeExpiredCB expiredCB, uint8_t maxTimeouts, void *timeBuff) {
    PLATFORM_ASSERT(timeBuff != nullptr);
    PLATFORM_ASSERT(expiredCB != nullptr);
    PLATFORM_ASSERT(maxTimeouts > 0);
    PLATFORM_ASSERT(maxTimeouts != INVALID_TIMEOUT_ID);
    auto *timer = new (timeBuff) Acp2Timer_st{};
    timer->self = timer;
    timer->context = context;
    timer->context3 = nullptr;
    timer->expiredCB = expiredCB;
    timer->timerList = static_cast<uint8_t *>(timeBuff) + recordSize();
    Acp2ListArrayInit(timer->timerList, maxTimeouts, sizeof(Acp2TimerEntry_st));
    timer->armedExpiry = kAcp2TimeNotArmed;
    timer->nextTimerID = 0;
    timer->maxTimers = maxTimeouts;
    return timer;
}

uint8_t Acp2TimeStartTimer(Acp2Timer_st *timer, uint8_t type, uint32_t delayMs) {
    PLATFORM_ASSERT(timer != nullptr);
    uint8_t id = timer->nextTimerID == INVALID_TIMEOUT_ID ? 0 : timer->nextTimerID;
    timer->nextTimerID = static_cast<uint8_t>(id + 1);
    Acp2TimerEntry_st e{Acp2TimeGetCurrentTimeMs() + delayMs, id, type};
    Acp2ListArrayInsertSorted(timer->timerList, &e, compareExpiry);
    rearm(timer);
    return id;
}

void Acp2TimeCancelTimer(Acp2Timer_st *timer, uint8_t timerID) {
    PLATFORM_ASSERT(timer != nullptr);
    if (timerID == INVALID_TIMEOUT_ID) return;
    uint8_t index = Acp2ListArrayFindItem(timer->timerList, &timerID, compareID);
    if (index == kAcp2ListArrayInvalidIndex) return;
    bool wasFirst = index == Acp2ListArrayGetFirstItemIndex(timer->timerList);
    Acp2ListArrayDeleteItem(timer->timerList, index, nullptr);
    if (wasFirst) {
        // The platform timer was armed for this entry; aim it at the next.
        disarm(timer);
        rearm(timer);
    }
}

void Acp2TimeCleanup(Acp2Timer_st *timer) {
    if (!timer) return;
    disarm(timer);
    Acp2ListArrayInit(timer->timerList, timer->maxTimers, sizeof(Acp2TimerEntry_st));
    Acp2TimeCleanupCallback(timer);
}

void Acp2TimeFired(Acp2Timer_st *timer, uint32_t nowMs) {
    if (!timer) return;
    timer->armedExpiry = kAcp2TimeNotArmed;
    for (;;) {
        uint8_t first = Acp2ListArrayGetFirstItemIndex(timer->timerList);
        if (first == kAcp2ListArrayInvalidIndex) break;
        Acp2TimerEntry_st e = entryAt(timer->timerList, first);
        if (Acp2TimeDiff(e.expiry, nowMs) > 0) break;
        Acp2ListArrayDeleteItem(timer->timerList, first, nullptr);
        timer->expiredCB(timer, e.timerID, e.type, nowMs);
    }
    rearm(timer);
}

uint32_t Acp2TimeGetCurrentTimeMs() { return static_cast<uint32_t>(Acp2TimeGetCurrentTimeMs64()); }

uint64_t Acp2TimeGetCurrentTimeMs64() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

}  // namespace accessory
