#pragma once
// The push trigger: a connection to the push service on the agent's port
// and topic; any message that arrives discards the cached account
// information, so the next request asks the server.

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/push/push.h"

namespace accounts {

inline constexpr const char *kOvrinIDPushPort = "com.ovrin.coreservices.ovrinid.aps";
inline constexpr const char *kOvrinIDPushTopic = "com.ovrin.acmsauthagent";

class OvrinIDAuthPushAgent : public platform::push::PushConnectionDelegate,
                             public std::enable_shared_from_this<OvrinIDAuthPushAgent> {
  public:
    OvrinIDAuthPushAgent();
    ~OvrinIDAuthPushAgent() override;

    void activate();
    void invalidate();
    // On the agent's queue.
    const std::shared_ptr<platform::push::PushConnection> &pushConnection() const { return _pushConnection; }

    void connectionDidReceivePublicToken(platform::push::PushConnection &connection,
                                         const platform::Bytes &token) override;
    void connectionDidReceiveTokenForTopicIdentifier(platform::push::PushConnection &connection,
                                                     const platform::Bytes &token, const std::string &topic,
                                                     const std::string &identifier) override;
    void connectionDidReceiveIncomingMessage(platform::push::PushConnection &connection,
                                             const platform::push::IncomingMessage &message) override;

  private:
    void _activate();
    void _invalidate();

    std::shared_ptr<platform::dispatch::Queue> _dispatchQueue;
    std::shared_ptr<platform::push::PushConnection> _pushConnection;
};

// The switch `pushAgentEnabled`, read once per process.
bool __OvrinIDPushAgentEnabled();
// The switch as the preferences hold it now (missing or malformed: true).
bool __OvrinIDReadPushAgentEnabled();
// Makes the one agent if there is none yet and activates it.
void __OvrinIDStartPushAgent();
// The agent, once started.
std::shared_ptr<OvrinIDAuthPushAgent> __OvrinIDPushAgent();

}  // namespace accounts
