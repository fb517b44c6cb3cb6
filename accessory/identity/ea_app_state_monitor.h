#pragma once
// Application states of apps by bundle ID, for the app-protocol manager and
// its clients. The states are the shell's: 1 terminated, 2 suspended, 4 in
// the background, 8 (and 32) in the foreground; 0 when unknown.
//
// Until the shell reports app states to this daemon, the answers come from
// a look-up that the daemon (or a test) installs; without one every app is
// unknown (0), which blocks the take-over of its sessions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace accessory {

inline constexpr uint32_t kACPApplicationStateUnknown = 0;
inline constexpr uint32_t kACPApplicationStateTerminated = 1;
inline constexpr uint32_t kACPApplicationStateSuspended = 2;
inline constexpr uint32_t kACPApplicationStateBackground = 4;
inline constexpr uint32_t kACPApplicationStateForeground = 8;

struct ACPApplicationInfo {
    uint32_t applicationState = kACPApplicationStateUnknown;
    int32_t processID = 0;
};

class ACPApplicationStateMonitor {
  public:
    using Lookup = std::function<ACPApplicationInfo(const std::string &bundleID)>;

    // The process-wide look-up every monitor asks; null removes it.
    static void setLookup(Lookup lookup);
    // A look-up that takes longer than this counts as unknown.
    static constexpr std::chrono::seconds kLookupTimeout{2};

    ACPApplicationInfo applicationInfoForBundleIDSync(const std::string &bundleID) const;
};

}  // namespace accessory
