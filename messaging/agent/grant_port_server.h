#pragma once
// An agent's grant port: the listener through which local clients reach a
// messaging agent. Every event of every peer connection is logged
// ("Incoming peer auth grant request") and handed to the agent's peer
// handler, which checks the peer and answers.
//
// A listener that cannot be made, or that dies while grants are still
// accepted, ends the process with status -1; once denyIncomingGrantRequests
// has run, its death is expected and ignored.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/value/value.h"

namespace messaging {

class IMGrantPortServer : public std::enable_shared_from_this<IMGrantPortServer> {
  public:
    using PeerEventHandler =
        std::function<void(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event)>;

    struct Configuration {
        std::string portName;
        platform::log::Handle log{"com.ovrin.Messaging", "Agent"};
        // Logged with the port name, then the process exits with -1.
        std::string couldNotCreateFormat = "Could not create server with name: %@";
        // Logged with the error, then the process exits with -1.
        std::string portDiedFormat = "auth port died: %@";
        PeerEventHandler peerEventHandler;
        // After the listener is up, and after grants are denied.
        std::function<void()> didAccept, didDeny;
        // How the process ends (tests replace it); std::exit by default.
        std::function<void(int status)> exitProcess;
    };

    static std::shared_ptr<IMGrantPortServer> create(Configuration configuration);

    // Sets the listener up, once (a second call does nothing).
    void acceptIncomingGrantRequests();
    // Cancels the listener; its death from then on is expected.
    void denyIncomingGrantRequests();
    bool shuttingDown() const { return shuttingDown_.load(); }
    bool isAccepting() const;

    // What the listener's error handler does with an error event.
    void listenerFailed(const platform::Value &error);

    explicit IMGrantPortServer(Configuration configuration);
    ~IMGrantPortServer();

  private:
    void __setupServer();
    void exitProcess(int status) const;

    const Configuration configuration_;
    mutable std::mutex mutex_;
    bool setUp_ = false;
    std::shared_ptr<platform::launch::ServiceListener> server_;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace messaging
