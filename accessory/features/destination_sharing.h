#pragma once
// Destination sharing for one accessory connection: a navigation-capable
// accessory says it accepts destinations (0x10DA, 0x10DC), an app sends one
// through the daemon's IPC service, the daemon encodes it as 0x10DB, and the
// accessory's status (0x10DD) goes back to the apps.
//
// Coordinates travel as degrees × 2^22 in a signed 32-bit integer; a
// latitude outside [-90, 90] or a longitude outside [-180, 180] drops its
// coordinate. Address lines and entry points are held to 64 each.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartDestinationInformation = 0x10DA,
    kAcp2MsgDestinationInformation = 0x10DB,
    kAcp2MsgStopDestinationInformation = 0x10DC,
    kAcp2MsgDestinationInformationStatus = 0x10DD,
};

constexpr size_t kAcp2DestinationMaxLines = 64;
constexpr size_t kAcp2DestinationMaxEntryPoints = 64;

// Degrees × 2^22, truncated; empty outside the bound.
std::optional<int32_t> Acp2DestinationFixedPoint(double degrees, double bound);

class Acp2MsgDestinationSharing {
  public:
    static std::shared_ptr<Acp2MsgDestinationSharing> initWithConnection(
        const std::shared_ptr<Acp2Connection> &connection);
    void shuttingDown();
    std::shared_ptr<Acp2Connection> connection() const;
    std::string description() const;

    bool enabled() const { return _enabled.load(); }
    void setEnabled(bool on) { _enabled = on; }

    // 0 sent, 1 destinations not accepted, 2 transmit failed.
    int sendDesitinationInformationMessageWithParametersIdentifier(const platform::Value &parameters,
                                                                   const std::string &identifier);

  private:
    std::atomic<bool> _enabled{false};
    mutable std::mutex mutex_;
    std::shared_ptr<Acp2Connection> _connection;
};

int Acp2MsgDestinationSharingStart(Acp2Message *message, Acp2Session *session);
int Acp2MsgDestinationSharingStop(Acp2Message *message, Acp2Session *session);
int Acp2MsgDestinationInformationStatus(Acp2Message *message, Acp2Session *session);

// What the accessory reported for a destination; the daemon passes it to
// the apps (installed once by the daemon; tests read it).
struct Acp2DestinationStatus {
    std::string identifier;
    bool didSucceed = false;
    std::vector<std::string> parametersUsed;
};
using Acp2DestinationStatusHandler = void (*)(const Acp2DestinationStatus &status);
void Acp2SetDestinationStatusHandler(Acp2DestinationStatusHandler handler);

}  // namespace accessory
