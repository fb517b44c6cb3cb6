#pragma once
// Which apps are in the foreground, and what state and process an app has,
// for the app-protocol manager, its clients and the app launch controller.
// The states are the shell's: 1 terminated, 2 suspended, 4 in the
// background, 8 (and 32) in the foreground; 0 when unknown. Answers come
// from the shell (platform/shell/app_states.h).
//
// Observing: every state change updates the foreground set and then reaches
// the delegate, on the shell monitor's queue. The first layout of the main
// display after starting seeds the set with the apps already on screen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace accessory {

inline constexpr uint32_t kACPApplicationStateUnknown = 0;
inline constexpr uint32_t kACPApplicationStateTerminated = 1;
inline constexpr uint32_t kACPApplicationStateSuspended = 2;
inline constexpr uint32_t kACPApplicationStateBackground = 4;
inline constexpr uint32_t kACPApplicationStateForeground = 8;
inline constexpr uint32_t kACPApplicationStateForegroundObscured = 32;

struct ACPApplicationInfo {
    uint32_t applicationState = kACPApplicationStateUnknown;
    int32_t processID = 0;
    std::string bundleID;
};

class ACPApplicationStateMonitorDelegate {
  public:
    virtual ~ACPApplicationStateMonitorDelegate() = default;
    virtual void applicationStateChanged(const ACPApplicationInfo &) {}
};

class ACPApplicationStateMonitor {
  public:
    using Lookup = std::function<ACPApplicationInfo(const std::string &bundleID)>;

    ACPApplicationStateMonitor();
    ~ACPApplicationStateMonitor();
    ACPApplicationStateMonitor(const ACPApplicationStateMonitor &) = delete;
    ACPApplicationStateMonitor &operator=(const ACPApplicationStateMonitor &) = delete;

    // A process-wide look-up by bundle ID asked instead of the shell (tests);
    // null goes back to the shell.
    static void setLookup(Lookup lookup);
    // A look-up that takes longer than this counts as unknown.
    static constexpr std::chrono::seconds kLookupTimeout{2};

    void startObserving();
    // For good: later changes are not reported and the set stays empty.
    void stopObserving();
    std::set<std::string> foregroundAppBundleIDs() const;
    // Case-insensitive membership, as the callers ask.
    bool isInForeground(const std::string &bundleID) const;

    ACPApplicationInfo applicationInfoForBundleIDSync(const std::string &bundleID) const;
    ACPApplicationInfo applicationInfoForPIDSync(int32_t pid) const;

    // Not retained: the delegate outlives the monitor's observation.
    ACPApplicationStateMonitorDelegate *delegate() const;
    void setDelegate(ACPApplicationStateMonitorDelegate *delegate);

    // The layout observer: the bundle IDs on the main display.
    void layoutMonitorDidUpdateDisplayLayoutWithContext(const std::vector<std::string> &elements);

    struct State;

  private:
    std::shared_ptr<State> s_;
};

}  // namespace accessory
