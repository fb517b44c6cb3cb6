#pragma once
// The window search of the guided-breathing engine: over the last minute it
// evaluates every window of two breathing cycles, scores each by its share of
// clean beat-to-beat intervals and its age, and keeps the best; once a minute
// it reports the best stored result.

#include <memory>

#include "heartrate/algorithms/guided/larkspin_state.h"

namespace heartrate::Larkspin {

// The best stored result: the heart rate followed by its heartbeat metrics.
struct LarkSpinBestHR {
    HeartRate heartRate;
    HeartbeatMetrics metrics;
};

class LarkSpinHRM {
  public:
    LarkSpinHRM(std::shared_ptr<const LarkSpinConfig_t> config, std::shared_ptr<LarkSpinState> state);

    // Once per update: the heart-rate callback once a minute.
    void Process();
    // One window search; the result joins the result history.
    void Compute();
    LarkSpinBestHR GetBestHR() const;

    float windowLength;  // s: round(120 / target breathing rate), two breathing cycles
    float nextReportTime = 0;
    float finalComputationTime = 0;
    bool firstCallPending = true;

  private:
    std::shared_ptr<const LarkSpinConfig_t> config_;
    std::shared_ptr<LarkSpinState> state_;
};

}  // namespace heartrate::Larkspin
