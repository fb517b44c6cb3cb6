#pragma once
// The sensor's telemetry: statistics of the controllers and algorithms as
// metric messages (owd_messages.h), submitted to the platform's telemetry
// only while the device-management profile allows health-data submission.
// One per process. It also holds the background heart-rate session's
// identifier, drawn from the system's secure random source at creation
// and at each endBGHRSession, which ties one session's alert statistics
// together.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/guided/larkspin.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/path_watch.h"
#include "platform/sensor/ambrel_records.h"

namespace heartrate {

class FerroxOWDReporter {
  public:
    static FerroxOWDReporter &sharedReporter();
    FerroxOWDReporter();

    bool healthSubmissionAllowed() const;
    void endBGHRSession();
    uint64_t bghrSessionID() const { return bghrSessionID_.load(); }
    void setBghrSessionID(uint64_t id) { bghrSessionID_.store(id); }

    void reportLarkspinSessionMetrics(const Larkspin::SessionMetrics &metrics);
    void reportFALKernelUseMetrics(const platform::sensor::AEAmbrelFerroxFALStats &stats);
    void reportQuorliteMetricsForPacket(const platform::sensor::AEAmbrelFerroxQuorliteLogPacket &packet);
    void reportTachogramMetrics(const Tachogram::TachogramMetrics &metrics);

  private:
    std::atomic<uint64_t> bghrSessionID_{0};
    // The submission setting as last read, under the root it was read from,
    // read again when the root moves or a watch says the settings file may
    // have changed.
    mutable std::mutex settingMutex_;
    mutable platform::paths::ResolvedPathWatch settingFile_{platform::managedconfig::kSettingsFile,
                                                            platform::paths::PathWatch::Kind::File, true};
    mutable bool settingAllowed_ = false;
};

// A float scaled in single precision and cut toward zero into 32 bits:
// negative or NaN gives 0, too large the largest.
uint32_t owdScaled(float value, float scale);

}  // namespace heartrate
