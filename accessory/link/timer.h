#pragma once
// The link's timer table: every link timer (retransmit, cumulative ACK,
// time sync) is an entry in one list sorted by expiry, multiplexed onto a
// single one-shot platform timer held in context3. The platform side (arm,
// cancel, release) is supplied through the link platform hooks.
//
// Times are milliseconds of the wall clock truncated to 32 bits; they are
// compared by their signed difference so the table keeps working when the
// 32-bit clock wraps.

#include <cstddef>
#include <cstdint>

#include "accessory/link/list_array.h"
#include "accessory/link/packet.h"

namespace accessory {

struct Acp2Timer_st;

typedef void (*Acp2TimeExpiredCB)(Acp2Timer_st *timer, uint8_t timerID, uint8_t type, uint32_t now);
typedef void (*Acp2TimeFiredCB)(Acp2Timer_st *timer, uint32_t nowMs);

struct Acp2TimerEntry_st {
    uint32_t expiry;
    uint8_t timerID;
    uint8_t type;
};

struct Acp2Timer_st {
    Acp2Timer_st *self;
    void *context;   // the link
    void *context3;  // platform timer handle, owned by the platform hooks
    Acp2TimeExpiredCB expiredCB;
    Acp2ListArray *timerList;
    uint32_t armedExpiry;  // kAcp2TimeNotArmed when the platform timer is not armed
    uint8_t nextTimerID;
    uint8_t maxTimers;
};

constexpr uint32_t kAcp2TimeNotArmed = 0xFFFFFFFF;

size_t Acp2TimeGetBuffSize(uint8_t maxTimeouts);
Acp2Timer_st *Acp2TimeCreate(void *context, Acp2TimeExpiredCB expiredCB, uint8_t maxTimeouts, void *timeBuff);
uint8_t Acp2TimeStartTimer(Acp2Timer_st *timer, uint8_t type, uint32_t delayMs);
void Acp2TimeCancelTimer(Acp2Timer_st *timer, uint8_t timerID);
void Acp2TimeCleanup(Acp2Timer_st *timer);
// Called by the platform timer when it fires.
void Acp2TimeFired(Acp2Timer_st *timer, uint32_t nowMs);

uint32_t Acp2TimeGetCurrentTimeMs();
uint64_t Acp2TimeGetCurrentTimeMs64();
// a - b as a signed distance on the 32-bit millisecond clock.
inline int32_t Acp2TimeDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace accessory
