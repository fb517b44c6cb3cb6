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
//   command {selector, arguments: [numbers or booleans]}
//                            → any AEHLPlugin command, its arguments at the
//                              command's widths, sent to every plug-in;
//                              plugins (how many). The summary that
//                              disableLarkspinAndReceiveSummary: brings
//                              back is kept.
//   reports                  → summaries [{sequence, heartRate}],
//                              tachograms [{sequence, uuid, sdnn, duration,
//                              medianHeartRate, startDate, forBreathe,
//                              committed, beats [{gap} | {timestamp,
//                              amplitude, baseline, snr}]}], larkspinErrors,
//                              alerts [{sequence, date, rtpTimestamps,
//                              threshold}], firmwareWantsGreen [bools]
// Every answer holds "ok"; callers need kControlEntitlement. sequence
// numbers order what came, across kinds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "heartrate/plugin/link/hl_records.h"
#include "platform/ipc/listener.h"
#include "platform/proxy/endpoint.h"
#include "platform/value/error.h"

namespace heartrate {

inline constexpr const char *kControlService = "com.ovrin.vigorlited.control";
inline constexpr const char *kControlEntitlement = "com.ovrin.vigorlited.control";

struct VigorliteSummary {
    uint64_t sequence = 0;
    AEHLDeepBreathingSummary summary;
};
struct VigorliteBeat {
    bool gap = false;
    double timestamp = 0;
    float amplitude = 0, baseline = 0, snr = 0;
};
struct VigorliteTachogram {
    uint64_t sequence = 0;  // of its begin
    std::string uuid;
    float sdnn = 0;
    double duration = 0;
    float medianHeartRate = 0;
    double startDate = 0;
    bool forBreathe = false;
    bool committed = false;
    std::vector<VigorliteBeat> beats;
};
struct VigorliteAlert {
    uint64_t sequence = 0;
    double date = 0;
    std::vector<uint64_t> rtpTimestamps;
    uint8_t threshold = 0;
};

class VigorlitePeer {
  public:
    struct Options {
        bool enableStreamingOnRegistration = true;
        // Each reading, on the peer's queue.
        std::function<void(const AEHLHeartRate &)> onHeartRate;
        // Each summary, committed tachogram and alert as it comes.
        std::function<void(const VigorliteSummary &)> onSummary;
        std::function<void(const VigorliteTachogram &)> onTachogram;
        std::function<void(const VigorliteAlert &)> onAlert;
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
    std::vector<VigorliteSummary> summaries() const;
    std::vector<VigorliteTachogram> tachograms() const;
    std::vector<VigorliteAlert> alerts() const;
    std::vector<uint16_t> larkspinErrors() const;
    std::vector<bool> firmwareWantsGreen() const;
    // Sends an AEHLPlugin command without arguments to every plug-in;
    // answers how many it went to.
    size_t sendToPlugins(const std::string &selector);
    // Any AEHLPlugin command with its arguments (numbers or booleans, taken
    // at the command's widths); empty with the reason when the selector is
    // none of them or the arguments do not fit it.
    std::optional<size_t> sendCommandToPlugins(const std::string &selector, const platform::Value::Array &arguments,
                                               std::string *why = nullptr);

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
