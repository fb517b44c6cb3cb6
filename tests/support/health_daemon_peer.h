#pragma once
// Tests drive the health daemon's stand-in (the deliverable corvel-vigorlited)
// through its control service (heartrate/peer/vigorlite_peer.h). The test
// process needs the control entitlement, "com.ovrin.vigorlited.control".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace corvel::testing {

struct PeerHeartRate {
    double wallclock = 0;
    uint64_t rtpTimestamp = 0;
    double heartRate = 0;
    double confidence = 0;
    bool confidenceFlag = false;
    int kind = 0;
    int ppcState = 0;
};

class HealthDaemonPeerClient {
  public:
    HealthDaemonPeerClient();
    ~HealthDaemonPeerClient();

    // The reply, or an error event. Connecting starts a launched peer.
    platform::Value request(const std::string &op, platform::Value::Dictionary extra = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The peer's pid, 0 when it does not answer.
    pid_t pid();
    // Registrations so far: "physical" or "virtual <name>".
    std::vector<std::string> registrations();
    std::vector<PeerHeartRate> heartRates(size_t after = 0);
    // The first reading (after that many) the predicate takes.
    std::optional<PeerHeartRate> waitForHeartRate(const std::function<bool(const PeerHeartRate &)> &predicate,
                                                  std::chrono::milliseconds timeout, size_t after = 0);
    bool send(const std::string &command);

  private:
    std::shared_ptr<platform::ipc::Connection> connection_;
};

}  // namespace corvel::testing
