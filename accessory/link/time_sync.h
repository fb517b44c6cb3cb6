#pragma once
// Time synchronisation of a link: the device sends 'T' requests carrying its
// own time, the accessory answers 'U' with its time at receipt, and a Kalman
// filter estimates the offset (accessory time - device time). A round runs
// until the estimate's uncertainty falls below the threshold, or its time or
// attempt limit passes; then the four values are reported and the interval
// timer sends one more request later. The context lives in the link block
// and is re-initialised by every link reset. Everything runs on the link's
// queue.

#include <cstddef>
#include <cstdint>

namespace accessory {

class Acp2KalmanFilter;
struct Acp2Link_st;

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
    Acp2KalmanFilter *filter;
    uint8_t converged;
};

// The shortest measurement interval a caller may set: the interval timer
// must never fire back to back.
constexpr uint32_t kAcp2TimeSyncMinMeasurementInterval = 1000;
// The longest: a link timer compares its expiry with now in signed 32 bits,
// so a longer wait would be due at once.
constexpr uint32_t kAcp2TimeSyncMaxMeasurementInterval = 0x7FFFFFFF;

size_t Acp2TimeSyncGetBuffSize();
void Acp2TimeSyncInit(Acp2TimeSync_st *ctx);
void Acp2TimeSyncRelease(Acp2TimeSync_st *ctx);
// Process-wide defaults for contexts initialised afterwards.
void Acp2TimeSyncSetDefaultTimeLimit(uint32_t ms);
void Acp2TimeSyncSetDefaultMaxTries(uint32_t count);

void Acp2TimeSyncStart(Acp2Link_st *link);
void Acp2TimeSyncReport(Acp2Link_st *link);
// Training restarts and the estimate is dropped (the connection's filter reset).
void Acp2TimeSyncResetFilter(Acp2Link_st *link);
// Sets the threshold and the interval (held to the floor above).
void Acp2TimeSyncSetParams(Acp2Link_st *link, uint64_t uncertaintyThreshold, uint32_t measurementInterval);

// The owner hears each report (installed once per process, like the link's
// platform hooks).
typedef void (*Acp2TimeSyncReportCB)(Acp2Link_st *link, const Acp2TimeSync_st *ctx);
void Acp2TimeSyncSetReportCB(Acp2TimeSyncReportCB callback);

// Milliseconds of the current date (the platform's test clock in tests).
uint64_t Acp2TimeSyncNowMs();

}  // namespace accessory
