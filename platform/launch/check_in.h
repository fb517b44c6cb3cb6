#pragma once
// The daemon's side of the service launcher.
//
// Hand-over: the launcher starts a program with the listening sockets of its
// services inherited as descriptors 3, 4, … and the environment variable
// kSocketsVariable listing them as "name=fd" pairs joined by ',' (service
// names never hold either character); kIdleTimeOutVariable gives the idle
// grace period in milliseconds. checkIn() reads both once, keeps only
// descriptors that are listening Unix stream (or seqpacket) sockets, and removes the
// variables so the daemon's own children do not inherit them.
//
// A daemon run directly (tests, by hand) has no hand-over:
// ServiceListener::create then makes an ordinary ipc::Listener, so the same
// code serves both ways.
//
// Launch events: a program whose description names LaunchEvents also
// inherits one end of a datagram socket, named by kEventsVariable ("fd"),
// on which the launcher queues every post of those names (event_stream.h
// reads it).
//
// Idle exit: exitWhenIdle() ends the process once no keep-alive transaction
// (ipc/lifecycle.h) has been open for the whole grace period; the launcher
// starts it again at the next connection. A process serving only sockets
// it placed itself (started on demand, not launched) ends without waiting
// out the grace once none of their files is there (its root removed) and
// no peer it took is still connected.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/value/error.h"

namespace platform::launch {

inline constexpr const char *kSocketsVariable = "CORVEL_LAUNCH_SOCKETS";
inline constexpr const char *kIdleTimeOutVariable = "CORVEL_LAUNCH_IDLE_TIMEOUT";
inline constexpr const char *kEventsVariable = "CORVEL_LAUNCH_EVENTS";
// An external service's instance (job_control.h): the sandbox profile it
// was added with, handed on and recorded, not enforced.
inline constexpr const char *kSandboxProfileVariable = "CORVEL_LAUNCH_SANDBOX_PROFILE";

struct CheckIn {
    bool launched = false;               // started by the launcher
    std::map<std::string, int> sockets;  // service name → listening descriptor
    std::optional<std::chrono::milliseconds> idleTimeOut;
    int eventsFd = -1;                   // the launch events' socket, or -1
    std::optional<std::string> sandboxProfile;  // an external service's
};

// The hand-over of this process (the same answer every call).
const CheckIn &checkIn();

// A socket of the description's Sockets as the launcher handed it over, or
// -1 when it did not.
int namedSocket(const std::string &name);

// TCP sockets' bound ports are published in the runtime folder
// (<runtime>/ports/<name>), so peers find a port that was not the one asked
// for: ephemeral in tests (kEphemeralPortsVariable set to 1), or the one
// the kernel gave when the asked port was taken.
inline constexpr const char *kEphemeralPortsVariable = "CORVEL_LAUNCH_EPHEMERAL_PORTS";
bool ephemeralPortsRequested();
bool publishPort(const std::string &name, int port);
std::optional<int> publishedPort(const std::string &name);
// A listening TCP socket on every address of the family (AF_INET or
// AF_INET6, the latter IPv6 only) on port, or on a port of the kernel's
// choosing when ports are ephemeral or port is taken; -1 with errno.
int bindTCPListener(int family, int port, int *boundPort);

// A service's listener: an ipc::Listener over the launcher's socket when
// there is one (ipc::Listener::createWithSocket), else a new one of its own.
class ServiceListener {
  public:
    static std::shared_ptr<ServiceListener> create(std::string serviceName,
                                                   std::shared_ptr<dispatch::Queue> queue = nullptr,
                                                   Error *error = nullptr);
    ~ServiceListener();

    void setEventHandler(ipc::ListenerHandler handler);
    void activate();
    void cancel();
    const std::string &serviceName() const { return listener_->serviceName(); }
    bool isAdopted() const { return adopted_; }
    // The listener itself, to hand to what serves on it (proxy::Listener).
    const std::shared_ptr<ipc::Listener> &listener() const { return listener_; }

    struct Private {};
    ServiceListener(Private, std::shared_ptr<ipc::Listener> listener, bool adopted);

  private:
    const std::shared_ptr<ipc::Listener> listener_;
    const bool adopted_;
};

// Starts the idle watch: grace from the hand-over when launched, else the
// given one. beforeExit (optional) runs on the watch's queue just before
// the process exits with status 0.
void exitWhenIdle(std::chrono::milliseconds grace, std::function<void()> beforeExit = nullptr);
// Ends the process as soon as no keep-alive transaction is open (at once
// when none is), whatever the idle grace; the next request starts it again.
// Still busy a moment later, it takes no new peers (they wait for the next
// instance) and ends once it has served those it took; held up by work of
// its own, it takes the peers waiting a second later (or as many seconds as
// kEndingRefusalVariable gives) and keeps turning so.
void exitWhenClean(std::function<void()> beforeExit = nullptr);
inline constexpr const char *kEndingRefusalVariable = "CORVEL_LAUNCH_ENDING_REFUSAL_SECONDS";

}  // namespace platform::launch
