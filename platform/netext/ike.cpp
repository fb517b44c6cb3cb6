#include "platform/netext/ike.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::netext {

class IKESession : public std::enable_shared_from_this<IKESession> {
  public:
    Value ikeConfig, childConfig;
    std::shared_ptr<VirtualInterface> interface;
    IKENotificationHandler handler = nullptr;
    void *context = nullptr;
    std::shared_ptr<dispatch::Queue> queue;
    uint32_t childID = 0;
    bool mobile = false;
    std::string localAddress;
    std::atomic<bool> valid{true};

    void deliver(uint32_t child, uint32_t code, Value data) {
        if (!queue || !handler) return;
        auto self = shared_from_this();
        queue->async([self, child, code, data = std::move(data)] {
            if (!self->valid) return;
            self->handler(self, child, code, data.isNull() ? nullptr : &data, self->context);
        });
    }
};

namespace {

std::atomic<uint32_t> gNextChildID{1};

bool fillAddress(const std::string &text, uint16_t port, sockaddr_storage *out) {
    if (!out) return false;
    std::memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return true;
    }
    return false;
}

bool listAccepts(const std::vector<std::string> &accepted, const std::string &value) {
    return accepted.empty() || std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// Whether one of the proposals offers a cipher the gateway takes.
bool proposalsAcceptable(const Value &ikeConfig, const IKEGateway::Settings &settings) {
    const Value *proposals = ikeConfig.get("Proposals");
    if (!proposals || !proposals->asArray() || proposals->empty()) return false;
    for (const Value &proposal : *proposals->asArray()) {
        const Value *ciphers = proposal.get("EncryptionAlgorithm");
        const Value *first = ciphers ? ciphers->at(0) : nullptr;
        if (first && first->asString() && listAccepts(settings.acceptedEncryption, *first->asString())) return true;
    }
    return false;
}

// Remote traffic selectors of the child configuration, as the gateway grants them.
Value defaultChildConfiguration(const Value &childConfig) {
    Value answer = Value::dictionary();
    if (const Value *remote = childConfig.get("TrafficSelectorsRemote")) answer.set("TrafficSelectorsRemote", *remote);
    return answer;
}

}  // namespace

IKEGateway &IKEGateway::shared() {
    static auto *gateway = new IKEGateway;  // outlives every queue's last block
    return *gateway;
}

void IKEGateway::setSettings(Settings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

IKEGateway::Settings IKEGateway::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

IKEGateway::Seen IKEGateway::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void IKEGateway::reset() {
    std::lock_guard lock(mutex_);
    settings_ = Settings{};
    seen_ = Seen{};
    current_.reset();
}

JXIPSecIKERef IKEGateway::currentSession() const {
    std::lock_guard lock(mutex_);
    auto session = current_.lock();
    return session && session->valid ? session : nullptr;
}

bool IKEGateway::notify(uint32_t code, Value data, bool child) {
    auto session = currentSession();
    if (!session) return false;
    session->deliver(child ? session->childID : 0, code, std::move(data));
    return true;
}

JXIPSecIKERef JXIPSecIKECreateSessionWithInterface(int, const Value &ikeConfig, const Value &childConfig,
                                                   std::shared_ptr<VirtualInterface> interface,
                                                   IKENotificationHandler handler, void *context) {
    if (!ikeConfig.isDictionary() || !childConfig.isDictionary() || !interface || !handler) return nullptr;
    auto session = std::make_shared<IKESession>();
    session->ikeConfig = ikeConfig;
    session->childConfig = childConfig;
    session->interface = std::move(interface);
    session->handler = handler;
    session->context = context;
    IKEGateway &gateway = IKEGateway::shared();
    std::lock_guard lock(gateway.mutex_);
    session->mobile = gateway.settings_.mobile && ikeConfig.get("MOBIKESupported");
    session->localAddress = gateway.settings_.localAddress;
    gateway.seen_.ikeConfig = ikeConfig;
    gateway.seen_.childConfig = childConfig;
    ++gateway.seen_.sessionsCreated;
    gateway.current_ = session;
    return session;
}

void JXIPSecIKESetDispatchQueue(const JXIPSecIKERef &session, std::shared_ptr<dispatch::Queue> queue) {
    if (session) session->queue = std::move(queue);
}

uint32_t JXIPSecIKEStartConnection(const JXIPSecIKERef &session) {
    if (!session || !session->valid || !session->queue) return 0;
    session->childID = gNextChildID++;
    const IKEGateway::Settings settings = IKEGateway::shared().settings();
    if (!settings.autoConnect) return session->childID;
    const Value *remoteID = session->ikeConfig.get("RemoteIdentifier");
    const bool identified =
        settings.acceptedRemoteIdentifiers.empty() ||
        (remoteID && remoteID->asString() && listAccepts(settings.acceptedRemoteIdentifiers, *remoteID->asString()));
    if (!identified || !proposalsAcceptable(session->ikeConfig, settings)) {
        session->deliver(0, JXIKENotificationCode(kIKENotifyStatus, kIKEStateDisconnected), {});
        return session->childID;
    }
    Value child = settings.childConfiguration.isNull() ? defaultChildConfiguration(session->childConfig)
                                                       : settings.childConfiguration;
    session->deliver(0, JXIKENotificationCode(kIKENotifyConfiguration), settings.ikeAttributes);
    session->deliver(session->childID, JXIKENotificationCode(kIKENotifyConfiguration), std::move(child));
    session->deliver(0, JXIKENotificationCode(kIKENotifyStatus, kIKEStateConnected), {});
    session->deliver(session->childID, JXIKENotificationCode(kIKENotifyStatus, kIKEStateConnected), {});
    return session->childID;
}

bool JXIPSecIKEInvalidateSession(const JXIPSecIKERef &session) {
    if (!session) return false;
    if (session->valid.exchange(false)) {
        IKEGateway &gateway = IKEGateway::shared();
        std::lock_guard lock(gateway.mutex_);
        ++gateway.seen_.sessionsInvalidated;
    }
    return true;
}

bool JXIPSecIKEGetLocalAddress(const JXIPSecIKERef &session, sockaddr_storage *address) {
    return session && session->valid && fillAddress(session->localAddress, 500, address);
}

bool JXIPSecIKEGetRemoteAddress(const JXIPSecIKERef &session, sockaddr_storage *address) {
    if (!session || !session->valid) return false;
    const Value *remote = session->ikeConfig.get("RemoteAddress");
    return remote && remote->asString() && fillAddress(*remote->asString(), 500, address);
}

bool JXIPSecIKEConnectionIsMobile(const JXIPSecIKERef &session) { return session && session->valid && session->mobile; }

bool JXIPSecIKEForceIKESARekey(const JXIPSecIKERef &session) {
    if (!session || !session->valid) return false;
    IKEGateway &gateway = IKEGateway::shared();
    std::lock_guard lock(gateway.mutex_);
    ++gateway.seen_.ikeRekeys;
    return true;
}

bool JXIPSecIKEForceChildSARekey(const JXIPSecIKERef &session, uint32_t childID) {
    if (!session || !session->valid || childID != session->childID) return false;
    IKEGateway &gateway = IKEGateway::shared();
    std::lock_guard lock(gateway.mutex_);
    ++gateway.seen_.childRekeys;
    return true;
}

void JXIPSecIKESendDeadPeerDetectionPacket(const JXIPSecIKERef &session, uint32_t retries,
                                           uint64_t retryIntervalMilliseconds, std::shared_ptr<dispatch::Queue> queue,
                                           std::function<void(bool)> completion) {
    if (!session || !queue) return;
    bool outcome = true;
    {
        IKEGateway &gateway = IKEGateway::shared();
        std::lock_guard lock(gateway.mutex_);
        gateway.seen_.deadPeerProbes.push_back({retries, retryIntervalMilliseconds});
        if (!gateway.settings_.deadPeerOutcomes.empty()) {
            outcome = gateway.settings_.deadPeerOutcomes.front();
            gateway.settings_.deadPeerOutcomes.pop_front();
        }
    }
    if (completion) queue->async([completion = std::move(completion), outcome] { completion(outcome); });
}

void JXIPSecIKEStartMOBIKEReuseSocket(const JXIPSecIKERef &session, const std::string &interfaceName,
                                      const std::optional<std::string> &serverAddress, int, int, int, bool pathValid,
                                      std::shared_ptr<dispatch::Queue> queue,
                                      std::function<void(bool, const Value &)> completion) {
    if (!session || !queue) return;
    bool outcome = true;
    {
        IKEGateway &gateway = IKEGateway::shared();
        std::lock_guard lock(gateway.mutex_);
        gateway.seen_.mobikeExchanges.push_back({interfaceName, serverAddress, pathValid});
        if (!gateway.settings_.mobikeOutcomes.empty()) {
            outcome = gateway.settings_.mobikeOutcomes.front();
            gateway.settings_.mobikeOutcomes.pop_front();
        }
    }
    if (!completion) return;
    queue->async([completion = std::move(completion), outcome] {
        Value info = Value::dictionary();
        if (!outcome) info.set("ReasonCode", 1);
        completion(outcome, info);
    });
}

}  // namespace platform::netext
