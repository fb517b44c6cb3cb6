#pragma once
// The key bag service (kb_nbx_protocol.h tells its wire form): KBNBXService
// answers each method of KBNBXProtocol, checking the method's entitlement,
// copying any secret out of the caller's descriptor into a fresh page, and
// running the work on the queue that owns its state. KBNBXListener accepts
// every peer of the service and hands its calls to the one service; each
// peer's calls run one at a time on a queue of its own.
//
// Methods whose work other parts of the daemon do not offer yet check their
// entitlement and read their secrets, then answer 45.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/value/error.h"
#include "platform/value/value.h"
#include "system/keybag/daemon/lockout_model.h"

namespace sys {

class KBNBXService {
  public:
    struct Options {
        // How long a caller's descriptor may take to deliver its secret.
        std::chrono::milliseconds secretReadTimeout{5000};
        // The queue of the device bag, the passcode and the lock-out summary.
        std::shared_ptr<platform::dispatch::Queue> passcodeQueue;
        // The lock-out model of a user.
        std::function<std::shared_ptr<MKBDeviceLockModelEducationalMode>(uint32_t uid)> lockModel;
        // The volume the migration re-classes (a device path).
        std::string dataVolume = "/private/var";
    };

    // The daemon's one service, made at the first call with these options.
    static std::shared_ptr<KBNBXService> sharedService(const Options &options);
    explicit KBNBXService(Options options);

    // The answer to one call (null for a one-way call).
    platform::Value handleCall(const platform::ipc::Connection &caller, const platform::Value &message);

  private:
    Options options_;
};

class KBNBXListener {
  public:
    static std::shared_ptr<KBNBXListener> create(std::shared_ptr<KBNBXService> service,
                                                 platform::Error *error = nullptr);
    void activate();
    void cancel();

  private:
    std::shared_ptr<KBNBXService> service_;
    std::shared_ptr<platform::launch::ServiceListener> listener_;
};

}  // namespace sys
