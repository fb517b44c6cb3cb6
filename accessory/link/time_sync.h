#pragma once
// Time-synchronisation context of a link. It lives in the link block and is
// re-initialised by every link reset. Measurement rounds are not run yet:
// the DeviceFSM's time-sync actions do nothing, and the filter slot stays
// empty.

#include <cstddef>
#include <cstdint>

namespace accessory {

struct Acp2TimeSync_st {
    uint64_t origTimestamp;
    int64_t filteredOffset;
    uint64_t offsetUncertainty;
    uint64_t uncertaintyThreshold;
    uint32_t measurementInterval;
    uint64_t syncStartTime;
    uint32_t measurementCount;
    uint32_t timeLimit;
    uint32_t maxTries;
    void *filter;
    uint8_t converged;
};

size_t Acp2TimeSyncGetBuffSize();
void Acp2TimeSyncInit(Acp2TimeSync_st *ctx);
void Acp2TimeSyncRelease(Acp2TimeSync_st *ctx);

}  // namespace accessory
