/*
 * Keeps the clock, phase and histories of a guided session and encodes its log items.
 * UpdateCurTime shifts the current time into the previous one, and SetStateTo stamps phase changes
 * from that pair, so the clock has to move before a phase change that should see the new time. The
 * typed log calls turn a value into bytes and pass it to logItem, which drops it while logging is
 * off.
 */
#include "heartrate/algorithms/guided/larkspin_state.h"

#include <cstdio>
#include <cstring>

namespace heartrate::Larkspin {

namespace {
constexpr size_t kSecondsPerUpdate = 64;
constexpr size_t kPulsesPerSecond = 64;
constexpr size_t kResults = 4;
constexpr size_t kLogCapacity = 512;
constexpr float kMinSessionSeconds = 60.0f;

// Fractions are cut before multiplying: 2.9 s at 64 per second gives 128 entries, not 185. Zero,
// negative or NaN seconds give capacity 0, a history that stores nothing.
size_t historyLength(float seconds, size_t perSecond) {
    return seconds > 0 ? size_t(seconds) * perSecond : 0;
}
}  // namespace

// config_ is declared after the histories, so they are sized from config before the move empties
// it.
LarkSpinState::LarkSpinState(std::shared_ptr<const LarkSpinConfig_t> config)
    : seconds(historyLength(config->updatePeriod, kSecondsPerUpdate)),
      pulses(historyLength(float(config->pulseHistoryLength), kPulsesPerSecond)),
      results(kResults),
      config_(std::move(config)) {
    if (logging()) {
        char text[kLogCapacity];
        const int n =
            std::snprintf(text, sizeof text, "INITIALIZED LARKSPIN ALGORITHM \t Algorithm Version : %s \n", "v1.1");
        if (n > 0) config_->logCallback(reinterpret_cast<const uint8_t *>(text), uint16_t(n));
    }
}

bool LarkSpinState::SetStateTo(eLSAlgState next) {
    switch (next) {
        case kLSAlgStateIdle:
            // Must come before the zeroing below, which would lose the time.
            resetTime = previousUpdateTime;
            currentUpdateTime = 0;
            previousUpdateTime = 0;
            state = next;
            return true;
        case kLSAlgStateGuided:
            if (state != kLSAlgStateIdle) return false;
            startTime = previousUpdateTime;
            state = next;
            return true;
        case kLSAlgStateFinished:
            // The negated comparison also refuses a NaN time. With a start at 5 s, finishing fails
            // at 64 s and succeeds at 65 s.
            if (state != kLSAlgStateGuided || !(currentUpdateTime - startTime >= kMinSessionSeconds)) return false;
            endTime = currentUpdateTime;
            state = next;
            return true;
        case kLSAlgStateAborted:
            if (state != kLSAlgStateGuided) return false;
            abortTime = currentUpdateTime;
            state = next;
            return true;
    }
    return false;
}

void LarkSpinState::UpdateCurTime(float t) {
    previousUpdateTime = currentUpdateTime;
    currentUpdateTime = t;
}

// Window results, phase, times and counters survive; the two input histories and the error bits
// go.
void LarkSpinState::Reset() {
    seconds.clear();
    pulses.clear();
    errorBits = 0;
}

bool LarkSpinState::logging() const { return config_->logCallback && config_->loggingOn; }

void LarkSpinState::logItem(uint8_t type, uint8_t id, const uint8_t *value, uint8_t size) {
    if (!logging()) return;
    // An item is a few bytes, made once a beat or more: no heap for it.
    uint8_t item[7 + 4] = {0, 1, 0, 0, 0, type, id};
    // The cap keeps the copy inside the 11-byte item.
    const uint8_t n = size < 4 ? size : uint8_t{4};
    std::memcpy(item + 7, value, n);
    config_->logCallback(item, uint16_t(7 + n));
}

void LarkSpinState::LogFloat(uint8_t id, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Shifts put the low byte first on any host: 1.0f, 0x3F800000, goes out as 00 00 80 3F.
    const uint8_t b[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
    logItem(kLarkSpinLogFloat, id, b, 4);
}

void LarkSpinState::LogByte(uint8_t id, uint8_t value) { logItem(kLarkSpinLogByte, id, &value, 1); }

void LarkSpinState::LogU32(uint8_t id, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    logItem(kLarkSpinLogU32, id, b, 4);
}

}  // namespace heartrate::Larkspin
