#pragma once
// homesilod's frame: start-up (logger, work queues, first-boot marker, lock
// state, the request listener) and the dispatcher HSMProcessNBXEvent, which
// finds each request's command in HSMCommandTable, establishes who the
// caller is and whether it holds the command's entitlement, builds the
// request's client object, runs the handler and answers "ReplyError".

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/sandbox/upcall.h"
#include "software/containers/client_connection.h"
#include "software/containers/support.h"

namespace software {

inline constexpr const char *kHSMServiceName = "com.ovrin.homesilod";
inline constexpr const char *kHSMFirstBootMarkerName = "homesilod.fb_check";

// Who sent a request, as the dispatcher establishes it.
struct HSMCaller {
    std::optional<std::string> signingIdentifier;
    std::optional<Value::Dictionary> entitlements;
    uint32_t euid = 0;
    pid_t pid = -1;
};

// The caller of a request on connection (its signing identifier and
// entitlements from the code-signing task of its audit token).
HSMCaller HSMCallerOfConnection(const platform::ipc::Connection &connection);

// The client object for command's entry, or null when the caller is refused.
std::shared_ptr<HSMClientConnection> checkEntitlementsAndInitClientObject(uint64_t command, const HSMCaller &caller);

// Runs one request: "ReplyError" and the handler's keys go into reply.
// Answers whether the reply is to be sent now (commands that answer from a
// completion send it themselves through sendLater; without one their reply
// is awaited and returned here).
bool HSMDispatchRequest(const Value &request, Value &reply, const HSMCaller &caller,
                        const std::function<void(Value)> &sendLater = {});

// The connection's event handler.
void HSMProcessNBXEvent(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &event);

// The lock-state queue, suspended while the device is locked.
class HSMLockState {
  public:
    static HSMLockState &shared();
    // Reads the lock state (the key bag library by default).
    void setLockStateReader(std::function<int()> reader);
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    // protclassd_notification_callback's work; answers the state read.
    int update();
    int lastLockState() const { return last_; }
    uint64_t suspensions() const { return suspensions_; }
    uint64_t resumptions() const { return resumptions_; }
    // Back to running and state 3 (tests).
    void reset();

  private:
    HSMLockState();
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::function<int()> reader_;
    std::mutex mutex_;
    std::atomic<int> last_{3};  // written under mutex_, read by anyone
    std::atomic<uint64_t> suspensions_{0}, resumptions_{0};
};
void protclassd_notification_callback();

// Whether this boot's first-boot work is done (the marker in the data
// root's runtime folder), and marking it done.
bool firstBootWorkCompleted();
void set_first_boot_work_completed();

// Start-up, steps in order; the listener is kept until stop.
struct HSMDaemon {
    std::shared_ptr<platform::launch::ServiceListener> listener;
    std::shared_ptr<platform::dispatch::Queue> listenerQueue;
    std::shared_ptr<platform::dispatch::Queue> deathRowQueue;
    std::unique_ptr<platform::sandbox::UpcallServer> upcall;
    int lockStatusToken = -1;
    bool firstBoot = false;
    void stop();
};
std::shared_ptr<HSMDaemon> HSMDaemonStart(Error *error);

}  // namespace software
