#include "accounts/agent/push_agent.h"

#include <mutex>

#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "platform/base/assert.h"
#include "platform/prefs/prefs.h"

namespace accounts {

namespace {

std::mutex gAgentLock;
std::shared_ptr<OvrinIDAuthPushAgent> &agentSlot() {
    static auto *agent = new std::shared_ptr<OvrinIDAuthPushAgent>;  // kept for the life of the process
    return *agent;
}

}  // namespace

OvrinIDAuthPushAgent::OvrinIDAuthPushAgent() : _dispatchQueue(platform::dispatch::Queue::main()) {}

OvrinIDAuthPushAgent::~OvrinIDAuthPushAgent() = default;

void OvrinIDAuthPushAgent::activate() {
    auto self = shared_from_this();
    _dispatchQueue->async([self] { self->_activate(); });
}

void OvrinIDAuthPushAgent::_activate() {
    PLATFORM_ASSERT(_dispatchQueue->isCurrent());
    __OvrinIDLogHandle().notice("Activate push agent\n");
    if (_pushConnection) _pushConnection->shutdown();
    _pushConnection = platform::push::PushConnection::create(platform::push::kEnvironmentProduction, kOvrinIDPushPort,
                                                             _dispatchQueue);
    if (!_pushConnection) return;
    _pushConnection->setDelegate(weak_from_this());
    _pushConnection->setEnabledTopics({kOvrinIDPushTopic});
    _pushConnection->requestTokenForTopicIdentifier(kOvrinIDPushTopic, "");
}

void OvrinIDAuthPushAgent::invalidate() {
    auto self = shared_from_this();
    _dispatchQueue->async([self] { self->_invalidate(); });
}

void OvrinIDAuthPushAgent::_invalidate() {
    PLATFORM_ASSERT(_dispatchQueue->isCurrent());
    if (!_pushConnection) return;
    _pushConnection->shutdown();
    _pushConnection->setDelegate({});
    _pushConnection.reset();
    __OvrinIDLogHandle().notice("Invalidated push agent\n");
}

// Tokens, topics and identifiers are private: the log shows only that they came.
void OvrinIDAuthPushAgent::connectionDidReceiveTokenForTopicIdentifier(platform::push::PushConnection &,
                                                                       const platform::Bytes &, const std::string &,
                                                                       const std::string &) {
    __OvrinIDLogHandle().notice("Received push token '<private>', topic '<private>', identifier '<private>'\n");
}

void OvrinIDAuthPushAgent::connectionDidReceivePublicToken(platform::push::PushConnection &, const platform::Bytes &) {
    __OvrinIDLogHandle().notice("Received public push token '<private>'\n");
}

void OvrinIDAuthPushAgent::connectionDidReceiveIncomingMessage(platform::push::PushConnection &,
                                                               const platform::push::IncomingMessage &message) {
    PLATFORM_ASSERT(_dispatchQueue->isCurrent());
    __OvrinIDLogHandle().notice("Received push notification topic '%s'\n", message.topic);
    removeMyInfoCacheEntry(std::nullopt);
}

bool __OvrinIDReadPushAgentEnabled() {
    platform::Value value = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, "pushAgentEnabled");
    return value.asBool().value_or(true);
}

bool __OvrinIDPushAgentEnabled() {
    static const bool enabled = __OvrinIDReadPushAgentEnabled();
    return enabled;
}

void __OvrinIDStartPushAgent() {
    std::shared_ptr<OvrinIDAuthPushAgent> agent;
    {
        std::lock_guard lock(gAgentLock);
        if (!agentSlot()) agentSlot() = std::make_shared<OvrinIDAuthPushAgent>();
        agent = agentSlot();
    }
    agent->activate();
}

std::shared_ptr<OvrinIDAuthPushAgent> __OvrinIDPushAgent() {
    std::lock_guard lock(gAgentLock);
    return agentSlot();
}

}  // namespace accounts
