#pragma once
// The session state of the guided-breathing engine: bounded histories of
// per-second records, beats and window results, the session phase and times,
// the counters behind the session metrics, and the log channel.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "heartrate/algorithms/guided/larkspin.h"

namespace heartrate::Larkspin {

// Drops its oldest entry when full.
template <class T>
class LarkSpinHistory {
  public:
    explicit LarkSpinHistory(size_t capacity) : capacity_(capacity) {}
    void push(const T &entry) {
        if (capacity_ == 0) return;
        if (entries_.size() == capacity_) entries_.pop_front();
        entries_.push_back(entry);
    }
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }
    const T &operator[](size_t i) const { return entries_[i]; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    size_t capacity_;
    std::deque<T> entries_;
};

struct LarkSpinPulseEntry {
    float timestamp;
    float riseContrast;
    float confidence;
};

struct LarkSpinSecondRecord {
    float time;  // the previous update time: the second starts there
    uint8_t motion;
    uint16_t droppedSamples;
    uint16_t rejectedFrames;
};

struct LarkSpinWindowResult {
    float heartRate = 0;
    float ratio = 0;  // intervals / pulses
    uint8_t valid = 0;
    float endTime = 0;  // whole seconds
    float reserved0 = 0;
    float ratioAgain = 0;
    float age = 0;  // current time - end time when computed
    uint32_t intervals = 0;
    float motionFraction = 0;
    float droppedFraction = 0;
    uint32_t reserved1 = 0;
};

// Log item value types.
enum LarkSpinLogType : uint8_t { kLarkSpinLogFloat = 0, kLarkSpinLogByte = 2, kLarkSpinLogU32 = 4 };

class LarkSpinState {
  public:
    explicit LarkSpinState(std::shared_ptr<const LarkSpinConfig_t> config);

    bool SetStateTo(eLSAlgState next);
    bool HasStarted() const { return state == kLSAlgStateGuided; }
    void UpdateCurTime(float t);
    void Reset();

    void LogFloat(uint8_t id, float value);
    void LogByte(uint8_t id, uint8_t value);
    void LogU32(uint8_t id, uint32_t value);

    LarkSpinHistory<LarkSpinSecondRecord> seconds;
    LarkSpinHistory<LarkSpinPulseEntry> pulses;
    LarkSpinHistory<LarkSpinWindowResult> results;
    eLSAlgState state = kLSAlgStateIdle;
    uint32_t errorBits = 0;
    float resetTime = 0;
    float startTime = 0;
    float endTime = 0;
    float abortTime = 0;
    float previousUpdateTime = 0;
    float currentUpdateTime = 0;
    uint32_t restartTime = 0;
    uint32_t pulsesSeen = 0;
    uint32_t zeroConfidencePulses = 0;
    uint32_t motionSeconds = 0;
    uint32_t droppedSamples = 0;
    uint32_t peakDroppedSamples = 0;
    uint32_t rejectedFrames = 0;
    uint16_t motionLevel = 0;
    uint32_t excessMotionSeconds = 0;

  private:
    void logItem(uint8_t type, uint8_t id, const uint8_t *value, uint8_t size);
    bool logging() const;

    std::shared_ptr<const LarkSpinConfig_t> config_;
};

}  // namespace heartrate::Larkspin
