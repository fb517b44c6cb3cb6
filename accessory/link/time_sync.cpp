/*
 * Estimates how far the accessory's clock is from the device's by exchanging timestamps over the
 * link and smoothing the results with a filter. Acp2TimeSyncStart opens a round; each matching
 * answer then updates the filter and sends the next request, until the uncertainty drops below the
 * threshold or a limit is passed. The round then ends with a report, which arms the timer for the
 * next measurement and calls the registered callback. All state sits in the link's time sync
 * context, where a nonzero syncStartTime means a round is open and origTimestamp identifies the
 * one request whose answer is accepted.
 */
#include "accessory/link/time_sync.h"

#include <atomic>
#include <chrono>

#include "accessory/link/device_fsm.h"
#include "accessory/link/kalman_filter.h"
#include "accessory/link/link.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"
#include "platform/dispatch/clock.h"

namespace accessory {

namespace {
constexpr uint32_t kDefaultTimeLimitMs = 2000;
constexpr uint32_t kDefaultMaxTries = 0xFFFFFFFF;
// One second longer than the default interval of 60000 ms, so a measurement made on time still
// steps the filter instead of reseeding it.
constexpr double kReseedTimeoutSecs = 61.0;
// An untrained filter stores twenty offsets, seeds on the 21st and can converge on the 22nd. The
// 21st must therefore arrive within the time limit: at 2000 ms, about 95 ms per exchange.
constexpr unsigned kNoiseTrainingCount = 20;

std::atomic<uint32_t> gDefaultTimeout{kDefaultTimeLimitMs};
std::atomic<uint32_t> gDefaultMaxAttempts{kDefaultMaxTries};
std::atomic<Acp2TimeSyncReportCB> gReportCB{nullptr};

Acp2Link_st *linkOf(Acp2FSM_st *fsm) { return static_cast<Acp2Link_st *>(fsm->context); }

uint64_t readBE64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Set origTimestamp before calling: the packet carries it, and the answer is matched against it.
// If no packet can be created, nothing is sent and the round simply waits.
void sendRequest(Acp2Link_st *link, uint64_t offset) {
    Acp2TimeSync_st *ts = link->timeSync;
    Acp2Packet_st *p = Acp2LinkCreateTimeSyncPacket(link, kAcp2LinkCommandTimeSyncRequest, link->sentSeq,
                                                    &link->recvSeq, ts->origTimestamp, 0, offset);
    if (!p) return;
    Acp2LinkSendPacket(link, p, false, false);
    Acp2PacketRelease(p);
}

void endRound(Acp2TimeSync_st *ts) {
    ts->syncStartTime = 0;
    ts->measurementCount = 0;
}
}  // namespace

// Rounds up to a multiple of 8; a size of 50 would give 56.
size_t Acp2TimeSyncGetBuffSize() { return (sizeof(Acp2TimeSync_st) + 7) & ~static_cast<size_t>(7); }

void Acp2TimeSyncInit(Acp2TimeSync_st *ctx) {
    if (!ctx) return;
    *ctx = Acp2TimeSync_st{};
    ctx->offsetUncertainty = 7200;
    ctx->uncertaintyThreshold = 100;
    ctx->measurementInterval = 60000;
    // The defaults are copied here, so changing them later affects only contexts initialised
    // afterwards.
    ctx->timeLimit = gDefaultTimeout.load();
    ctx->maxTries = gDefaultMaxAttempts.load();
    // The context owns the filter, and Acp2TimeSyncRelease deletes it.
    ctx->filter = Acp2KalmanFilter::initWithReseedTimeoutAndCountForNoiseTraining(kReseedTimeoutSecs,
                                                                                  kNoiseTrainingCount);
}

void Acp2TimeSyncRelease(Acp2TimeSync_st *ctx) {
    if (!ctx) return;
    delete ctx->filter;
    // Makes a second release harmless and lets the null checks elsewhere in this code skip a
    // released filter.
    ctx->filter = nullptr;
}

void Acp2TimeSyncSetDefaultTimeLimit(uint32_t ms) {
    uint32_t old = gDefaultTimeout.exchange(ms);
    Acp2Log("%s:%d __defaultTimeout=%d->%d", __func__, __LINE__, static_cast<int>(old), static_cast<int>(ms));
}

void Acp2TimeSyncSetDefaultMaxTries(uint32_t count) {
    uint32_t old = gDefaultMaxAttempts.exchange(count);
    Acp2Log("%s:%d __defaultMaxAttempts=%d->%d", __func__, __LINE__, static_cast<int>(old),
            static_cast<int>(count));
}

void Acp2TimeSyncSetReportCB(Acp2TimeSyncReportCB callback) { gReportCB = callback; }

uint64_t Acp2TimeSyncNowMs() {
    auto since = platform::dispatch::currentDate().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void Acp2TimeSyncStart(Acp2Link_st *link) {
    if (!link || !link->timeSync) return;
    Acp2TimeSync_st *ts = link->timeSync;
    const uint64_t now = Acp2TimeSyncNowMs();
    ts->origTimestamp = now;
    // Starting again during an open round keeps its start time and count, so the limits still run
    // from the first start. Only the awaited timestamp changes.
    if (ts->syncStartTime == 0) {
        ts->syncStartTime = now;
        ts->measurementCount = 0;
    }
    sendRequest(link, 0);
}

void Acp2TimeSyncReport(Acp2Link_st *link) {
    if (!link || !link->timeSync) return;
    Acp2TimeSync_st *ts = link->timeSync;
    // Clamped here too, because the field can be set without Acp2TimeSyncSetParams, as the
    // initialiser does.
    if (ts->measurementInterval < kAcp2TimeSyncMinMeasurementInterval)
        ts->measurementInterval = kAcp2TimeSyncMinMeasurementInterval;
    if (ts->measurementInterval > kAcp2TimeSyncMaxMeasurementInterval)
        ts->measurementInterval = kAcp2TimeSyncMaxMeasurementInterval;
    if (link->timer) Acp2TimeStartTimer(link->timer, kAcp2TimerTypeTimeSync, ts->measurementInterval);
    // The pointer is loaded once, so clearing it on another thread cannot turn it null between
    // test and call. The callback runs before endRound and still sees the round's start time and
    // count; converged tells it how the round ended.
    if (Acp2TimeSyncReportCB cb = gReportCB.load()) cb(link, ts);
}

void Acp2TimeSyncResetFilter(Acp2Link_st *link) {
    if (!link || !link->timeSync || !link->timeSync->filter) return;
    // Only the filter starts over; filteredOffset and offsetUncertainty keep their values until
    // the next answer.
    link->timeSync->filter->reset();
}

void Acp2TimeSyncSetParams(Acp2Link_st *link, uint64_t threshold, uint32_t interval) {
    if (!link || !link->timeSync) return;
    link->timeSync->uncertaintyThreshold = threshold;
    link->timeSync->measurementInterval =
        interval < kAcp2TimeSyncMinMeasurementInterval   ? kAcp2TimeSyncMinMeasurementInterval
        : interval > kAcp2TimeSyncMaxMeasurementInterval ? kAcp2TimeSyncMaxMeasurementInterval
                                                         : interval;
}

void Acp2LinkActionSendTimeSyncRequest(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    if (!link->timeSync) return;
    link->timeSync->converged = 0;
    link->timeSync->origTimestamp = Acp2TimeSyncNowMs();
    // Sends a single request with the current estimate and does not open a round. If none is open,
    // the answer updates the filter and asks nothing more.
    sendRequest(link, static_cast<uint64_t>(link->timeSync->filteredOffset));
}

void Acp2LinkActionHandleTimeSyncResponse(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2TimeSync_st *ts = link->timeSync;
    Acp2Packet_st *p = link->recvPck;
    // 17 bytes are the command and two 8-byte timestamps; the third value is not read here.
    if (!ts || !ts->filter || !p || p->dataLen < 17) return;
    const uint8_t *d = p->pckData.data;
    if (readBE64(d + 1) != ts->origTimestamp) return;
    const uint64_t accessoryTime = readBE64(d + 9);
    const uint64_t now = Acp2TimeSyncNowMs();
    // 2a - n - o in signed 64 bits; wraps of hostile values stay defined.
    const int64_t twice = static_cast<int64_t>(2 * accessoryTime - now - ts->origTimestamp);
    // Takes the accessory's stamp as made midway between request and answer. Sent at 1000,
    // answered at 1010 with stamp 1505: 3010 - 1010 - 1000 = 1000, halved to an offset of 500 ms.
    const int64_t offset = twice / 2;
    Acp2LogDebug("Orig Timestamp = 0X%x", static_cast<unsigned>(ts->origTimestamp));
    Acp2LogDebug("Recv Timestamp = 0X%x", static_cast<unsigned>(accessoryTime));
    Acp2LogDebug("Cur Timestamp = 0X%x", static_cast<unsigned>(now));
    Acp2LogDebug("Time Offset = %lld", static_cast<long long>(offset));

    double filtered = 0, uncertainty = 0;
    // The filter works in seconds, the context in milliseconds. The return value can be ignored
    // because training and seeding also fill both outputs, with an uncertainty of 7200 s that
    // stays far above the default threshold.
    ts->filter->Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(
        static_cast<double>(now) / 1000.0, static_cast<double>(offset) / 1000.0, &filtered, &uncertainty);
    ts->filteredOffset = static_cast<int64_t>(filtered * 1000.0);
    ts->offsetUncertainty = static_cast<uint64_t>(uncertainty * 1000.0);
    if (ts->offsetUncertainty > ts->uncertaintyThreshold) ts->converged = 0;
    // The filter has already taken the measurement; this is where the exchange stops once no round
    // needs another request.
    if (ts->converged || ts->syncStartTime == 0) return;

    ts->origTimestamp = now;
    // Sent before the convergence test so that the accessory receives the newest estimate. The
    // final request of a round is therefore still answered, and that answer stops at the check
    // above.
    sendRequest(link, static_cast<uint64_t>(ts->filteredOffset));
    // An uncertainty equal to the threshold neither converges here nor clears an earlier
    // convergence above.
    if (ts->offsetUncertainty < ts->uncertaintyThreshold) {
        ts->converged = 1;
        Acp2TimeSyncReport(link);
        Acp2Log("%s:%d link=%hhx timeSync converged in %llu ms and %d measurements", __func__, __LINE__,
                static_cast<uint8_t>(Acp2LogPtr(link)), static_cast<unsigned long long>(now - ts->syncStartTime),
                static_cast<int>(ts->measurementCount));
        endRound(ts);
        return;
    }
    ++ts->measurementCount;
    const uint64_t elapsed = now - ts->syncStartTime;
    // Both limits are inclusive. At 120 ms per exchange the 16th answer, at 1920 ms, continues and
    // the 17th, at 2040 ms, ends the round.
    if (elapsed <= ts->timeLimit && ts->measurementCount <= ts->maxTries) return;
    Acp2TimeSyncReport(link);
    Acp2Log("%s:%d link=%hhx timeSync FAILED to converge in %llu/%u ms and %u/%u measurements", __func__, __LINE__,
            static_cast<uint8_t>(Acp2LogPtr(link)), static_cast<unsigned long long>(elapsed), ts->timeLimit,
            ts->measurementCount, ts->maxTries);
    endRound(ts);
}

}  // namespace accessory
