// relayfetchagent: the messaging stack's URL requests loaded through the
// paired phone when it is nearby, or directly through chatfetchagent, and
// the phone's load requests served on the wrist. Started by the launcher at
// a client's first message on its grant port.

#include <sys/types.h>

#include "messaging/agent/agent_frame.h"
#include "messaging/urlrelay/relay_url_agent.h"
#include "platform/launch/daemon_frame.h"
#include "platform/relay/messaging_log.h"

namespace {

// The frame's view of the agent object.
class RelayFetchAgent : public messaging::IMAgent {
  public:
    explicit RelayFetchAgent(std::shared_ptr<messaging::RLYRemoteURLConnectionDaemon> daemon)
        : daemon_(std::move(daemon)) {}
    void shutdown() override { daemon_->shutdown(); }
    void _pidSuspended(pid_t pid) override {
        platform::relay::IMLogHandleForCategory("RLYRemoteURLConnectionDaemon").info("PID: %d was suspended", pid);
    }

  private:
    std::shared_ptr<messaging::RLYRemoteURLConnectionDaemon> daemon_;
};

}  // namespace

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("relayfetchagent").refuseArguments(argc, argv)) return *status;
    messaging::IMAgentFrameOptions options;
    options.log = platform::relay::IMLogHandleForCategory("RLYRemoteURLConnectionDaemon");
    options.exceptionFormat = "AvChatBroker exception caught on main thread: %@";
    options.registerMatchingStream = true;
    static std::shared_ptr<void> stateWatch;
    return messaging::IMAgentMain(options, [&options]() -> std::shared_ptr<messaging::IMAgent> {
        if (messaging::IMAgentSystemIsShuttingDown(options.log, "%@ System is shutting down, not creating daemon",
                                                   "RLYRemoteURLConnectionDaemon"))
            return nullptr;
        options.log.notice("Building daemon");
        auto daemon = messaging::RLYRemoteURLConnectionDaemon::create({});
        auto agent = std::make_shared<RelayFetchAgent>(daemon);
        std::weak_ptr<RelayFetchAgent> weak = agent;
        stateWatch = messaging::IMAgentWatchApplicationStates(options.log, [weak](pid_t pid) {
            if (auto agent = weak.lock()) agent->_pidSuspended(pid);
        });
        daemon->start();
        static std::shared_ptr<RelayFetchAgent> keep = agent;  // lives as long as the process
        return agent;
    });
}
