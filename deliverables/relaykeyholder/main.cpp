// relaykeyholder: account credentials and account facts that live on the
// paired phone, fetched for local clients, and the phone's same questions
// answered from this device's ID services. Started by the launcher at a
// client's first message on its grant port, or at the phone's first
// message.

#include <sys/types.h>

#include "messaging/agent/agent_frame.h"
#include "messaging/credentials/credentials_agent.h"
#include "platform/launch/daemon_frame.h"
#include "platform/relay/messaging_log.h"

namespace {

// The frame's view of the agent object.
class RelayKeyHolder : public messaging::IMAgent {
  public:
    explicit RelayKeyHolder(std::shared_ptr<messaging::RLYCredentialsDaemon> daemon) : daemon_(std::move(daemon)) {}
    void shutdown() override { daemon_->shutdown(); }
    void _pidSuspended(pid_t pid) override { daemon_->_pidSuspended(pid); }

  private:
    std::shared_ptr<messaging::RLYCredentialsDaemon> daemon_;
};

}  // namespace

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("relaykeyholder").refuseArguments(argc, argv)) return *status;
    messaging::IMAgentFrameOptions options;
    options.log = platform::relay::IMLogHandleForCategory("RLYCredentialsDaemon");
    options.exceptionFormat = "RLYCredentialsDaemon exception caught on main thread: %@";
    options.registerMatchingStream = true;
    static std::shared_ptr<void> stateWatch;
    return messaging::IMAgentMain(options, [&options]() -> std::shared_ptr<messaging::IMAgent> {
        if (messaging::IMAgentSystemIsShuttingDown(options.log, "%@ System is shutting down, not creating daemon",
                                                   "RLYCredentialsDaemon"))
            return nullptr;
        options.log.notice("Building daemon");
        auto daemon = messaging::RLYCredentialsDaemon::create({});
        auto agent = std::make_shared<RelayKeyHolder>(daemon);
        std::weak_ptr<RelayKeyHolder> weak = agent;
        stateWatch = messaging::IMAgentWatchApplicationStates(options.log, [weak](pid_t pid) {
            if (auto agent = weak.lock()) agent->_pidSuspended(pid);
        });
        daemon->start();
        static std::shared_ptr<RelayKeyHolder> keep = agent;  // lives as long as the process
        return agent;
    });
}
