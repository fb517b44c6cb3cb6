#pragma once
// Types shared by the spectral estimator and the monitor that drives it: the
// workout activity that selects the row of every per-activity table, and the
// configuration the monitor hands through to the estimator.

#include <cstdint>

namespace heartrate {

// The workout activity, an index into every per-activity table (13 rows).
// 3 and 11 have rows but are not set by the plug-in.
enum Activity : int32_t {
    kActivityNone = 0,
    kActivityWalking = 1,
    kActivityRunning = 2,
    kActivityCycling = 4,
    kActivityRowing = 5,
    kActivityStairClimbing = 6,
    kActivityElliptical = 7,
    kActivityWheelchairWalking = 8,
    kActivityWheelchairRunning = 9,
    kActivitySwimming = 10,
    kActivityHighIntensityInterval = 12,
};

constexpr int kNumActivities = 13;

// The row of a per-activity table for a; an activity outside the tables uses
// the row of no specific activity.
constexpr int activityRow(int32_t a) { return (a < 0 || a >= kNumActivities) ? 0 : a; }

namespace FerroxAlgs {

struct AlgConfig {
    const char *dumpPath = nullptr;      // binary dump file to write; null: none
    const char *logStageName = nullptr;  // handed to the logger at every block; null: none
    int32_t numPpgChannels = 4;          // also the channel count of the weighted averager
    int32_t numAcclChannels = 3;
    float acclFs = 256.0f;  // Hz
    float ppgFs = 256.0f;   // Hz
    bool globalOptimization = false;  // whole-session path instead of streaming
    bool twoFftLengths = true;        // 8 s and 16 s windows instead of 8 s only
    bool clsMitigation = true;        // cadence-lock mitigation
    bool weightedAvg = true;          // weighted averaging of the optical channels
};

}  // namespace FerroxAlgs

}  // namespace heartrate
