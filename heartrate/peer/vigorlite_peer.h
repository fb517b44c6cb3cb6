#pragma once
// A stand-in for the health daemon the sensor plug-in reports to: it serves
// the plug-in's link (heartrate/plugin/link/hl_protocols.h) on
// kVigorliteServiceName, keeps every reading and registration that comes,
// and sends the plug-ins the daemon's commands. When a plug-in registers it
// asks for streaming heart rate (unless told not to), as a workout would.
//
// It serves only the plug-in host (kPlugInHostEntitlement); test tools
// holding kPlaybackEntitlement may only look endpoints up. The program
// corvel-vigorlited runs one, with a control service (kControlService) by
// which tests drive it:
//
//   status                   → pid, plugins (connected now), registrations
//                              [{kind "physical"|"virtual", name}]
//   heartRates {after}       → rates [{wallclock, rtpTimestamp, heartRate,
//                              confidence, confidenceFlag, kind, ppcState}]
//                              after that many, and next (their count)
//   enableStreamingHeartRate / disableStreamingHeartRate
//                            → sent to every plug-in; plugins (how many)
// Every answer holds "ok"; callers need kControlEntitlement.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "heartrate/plugin/link/hl_records.h"
#include "platform/ipc/listener.h"
#include "platform/proxy/endpoint.h"
#include "platform/value/error.h"

namespace heartrate {

inline constexpr const char *kControlService = "com.ovrin.vigorlited.control";
inline constexpr const char *kControlEntitlement = "com.ovrin.vigorlited.control";

class VigorlitePeer {
  public:
    struct Options {
        bool enableStreamingOnRegistration = true;
        // Each reading, on the peer's queue.
        std::function<void(const AEHLHeartRate &)> onHeartRate;
    };
    struct Registration {
        bool isVirtual = false;
        std::string name;
        std::shared_ptr<platform::proxy::Endpoint> endpoint;
    };

    // Serves on the listener (from launch::ServiceListener, so a launched
    // program uses the launcher's socket); null without one.
    static std::shared_ptr<VigorlitePeer> create(std::shared_ptr<platform::ipc::Listener> listener, Options options);
    ~VigorlitePeer();
    void cancel();

    std::vector<AEHLHeartRate> heartRates() const;
    std::vector<Registration> registrations() const;
    size_t pluginCount() const;
    // Sends an AEHLPlugin command without arguments to every plug-in;
    // answers how many it went to.
    size_t sendToPlugins(const std::string &selector);

    // The control requests above, as dictionaries (the program's control
    // service hands them here).
    platform::Value handleControl(const platform::Value &request);

    struct State;
    explicit VigorlitePeer(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
};

// Serves the peer's control requests on the listener, to callers holding
// kControlEntitlement.
std::shared_ptr<platform::ipc::Listener> serveVigorlitePeerControl(std::shared_ptr<VigorlitePeer> peer,
                                                                   std::shared_ptr<platform::ipc::Listener> listener);

platform::Value heartRateToValue(const AEHLHeartRate &rate);
AEHLHeartRate heartRateFromValue(const platform::Value &value);

}  // namespace heartrate
