#include "accessory/link/time_sync.h"

namespace accessory {

namespace {
constexpr uint32_t kDefaultTimeLimitMs = 2000;
constexpr uint32_t kDefaultMaxTries = 0xFFFFFFFF;
}  // namespace

size_t Acp2TimeSyncGetBuffSize() { return (sizeof(Acp2TimeSync_st) + 7) & ~static_cast<size_t>(7); }

void Acp2TimeSyncInit(Acp2TimeSync_st *ctx) {
    if (!ctx) return;
    *ctx = Acp2TimeSync_st{};
    ctx->offsetUncertainty = 7200;
    ctx->uncertaintyThreshold = 100;
    ctx->measurementInterval = 60000;
    ctx->timeLimit = kDefaultTimeLimitMs;
    ctx->maxTries = kDefaultMaxTries;
}

void Acp2TimeSyncRelease(Acp2TimeSync_st *ctx) {
    if (!ctx) return;
    ctx->filter = nullptr;
}

}  // namespace accessory
