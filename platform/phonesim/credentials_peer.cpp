#include "platform/phonesim/credentials_peer.h"

#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/remote_credentials.h"

namespace platform::phonesim {

namespace r = platform::relay;

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.corvel-phone-sim", "credentials");
    return *h;
}

std::string text(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e && e->isString() ? e->stringValue() : std::string();
}

}  // namespace

std::shared_ptr<CredentialsPeer> CredentialsPeer::create(const std::shared_ptr<SimulatedPhone> &phone) {
    auto peer = std::make_shared<CredentialsPeer>();
    peer->phone_ = phone;
    peer->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.credentials");
    for (auto &key : peer->keys_) key = crypto::randomBytes(32);
    std::weak_ptr<CredentialsPeer> weak = peer;
    phone->addMessageObserver([weak](const PhoneMessage &pm) {
        const auto &m = pm.message;
        if (m.service != r::kRLYRemoteCredentialsRelayService || m.kind != relay::link::PayloadKind::Data) return;
        auto request = r::RLYRemoteCredentialDecodeMessage(m.body);
        if (!request) return;
        auto peer = weak.lock();
        if (!peer) return;
        peer->queue_->async([weak, request = *request] {
            if (auto peer = weak.lock()) peer->handle(request);
        });
    });
    return peer;
}

void CredentialsPeer::setCredential(const std::string &service, const std::string &username,
                                    const std::string &password, const std::string &token) {
    std::lock_guard lock(mutex_);
    if (password.empty() && token.empty())
        credentials_.erase({service, username});
    else
        credentials_[{service, username}] = {password, token};
}

int64_t CredentialsPeer::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

void CredentialsPeer::handle(const Value &request) {
    auto phone = phone_.lock();
    if (!phone) return;
    const Value *c = request.get(r::RLYRemoteCredentialKeyCommand);
    const uint64_t command = c ? c->uintValue() : 0;
    // Only the wrist's requests are answered; its answers to the phone's own
    // asks are the test's to read.
    if (command % 2 == 0 || command > r::RLYRemoteCredentialCommandFetchRA) return;
    Value response = Value::Dictionary{{r::RLYRemoteCredentialKeyCommand, Value(command + 1)},
                                       {r::RLYRemoteCredentialKeyUniqueID,
                                        Value(text(request, r::RLYRemoteCredentialKeyUniqueID))}};
    const std::string service = text(request, r::RLYRemoteCredentialKeyService);
    const std::string username = text(request, r::RLYRemoteCredentialKeyUserName);
    switch (command) {
        case r::RLYRemoteCredentialCommandFetchPassword:
        case r::RLYRemoteCredentialCommandFetchAuthToken:
        case r::RLYRemoteCredentialCommandRequestPassword:
        case r::RLYRemoteCredentialCommandRequestAuthToken: {
            std::string secret;
            {
                std::lock_guard lock(mutex_);
                auto it = credentials_.find({service, username});
                if (it != credentials_.end())
                    secret = command == r::RLYRemoteCredentialCommandFetchPassword ||
                                     command == r::RLYRemoteCredentialCommandRequestPassword
                                 ? it->second.first
                                 : it->second.second;
            }
            if (const Value *p = request.get(r::RLYRemoteCredentialKeyProfileID)) response.set(r::RLYRemoteCredentialKeyProfileID, *p);
            response.set(r::RLYRemoteCredentialKeyRequestID, Value::Uuid::random().string());
            response.set(r::RLYRemoteCredentialKeyUserName, username);
            response.set(r::RLYRemoteCredentialKeyService, service);
            response.set(r::RLYRemoteCredentialKeyOutServiceID, service);
            response.set(r::RLYRemoteCredentialKeyOutSelfID, username);
            if (!secret.empty()) response.set(r::RLYRemoteCredentialKeyPasswordOrToken, secret);
            if (command >= r::RLYRemoteCredentialCommandRequestPassword) {
                response.set(r::RLYRemoteCredentialKeyWasCancelled, Value(int64_t{secret.empty() ? 1 : 0}));
                response.set(r::RLYRemoteCredentialKeyWasSavedInKeychain, Value(int64_t{0}));
                response.set(r::RLYRemoteCredentialKeyForgotPasswordClicked, Value(int64_t{0}));
            }
            logger().info("Answering credential request %llu for %@ (%@): %@", static_cast<unsigned long long>(command),
                          username, service, secret.empty() ? "none known" : "known");
            break;
        }
        case r::RLYRemoteCredentialCommandFetchIMVD:
            response.set(r::RLYRemoteCredentialKeyChatrelAccountInfo, Value(Value::Array{}));
            break;
        case r::RLYRemoteCredentialCommandRequestDeviceInfo:
            response.set(r::RLYRemoteCredentialKeyIdentifier, phone->identity().device);
            response.set(r::RLYRemoteCredentialKeyEncryptionKey, keys_[0]);
            response.set(r::RLYRemoteCredentialKeyEncryptionClassAKey, keys_[1]);
            response.set(r::RLYRemoteCredentialKeyEncryptionClassCKey, keys_[2]);
            response.set(r::RLYRemoteCredentialKeySuccess, Value(true));
            response.set(r::RLYRemoteCredentialKeyPrivateDeviceData, Bytes{});
            response.set(r::RLYRemoteCredentialKeyDeviceName, phone->identity().name);
            response.set(r::RLYRemoteCredentialKeyHardwareVersion, phone->identity().hardwareModel);
            break;
        case r::RLYRemoteCredentialCommandRequestIDStatus: {
            Value statuses = Value::dictionary();
            if (const Value *ids = request.get(r::RLYRemoteCredentialKeyIDs); ids && ids->asArray())
                for (const auto &id : *ids->asArray())
                    if (id.isString()) statuses.set(id.stringValue(), Value(int64_t{0}));
            response.set(r::RLYRemoteCredentialKeyService, service);
            response.set(r::RLYRemoteCredentialKeyIdStatusUpdates, std::move(statuses));
            response.set(r::RLYRemoteCredentialKeySuccess, Value(true));
            break;
        }
        case r::RLYRemoteCredentialCommandAccountSyncMessage:
            response.set(r::RLYRemoteCredentialKeySuccess, Value(true));
            break;
        case r::RLYRemoteCredentialCommandFetchRA: {
            Value map = Value::dictionary();
            if (const Value *types = request.get(r::RLYRemoteCredentialKeyServiceTypes); types && types->asArray())
                for (const auto &t : *types->asArray())
                    if (t.isString()) map.set(t.stringValue(), Value(Value::Array{}));
            response.set(r::RLYRemoteCredentialKeyAccountMap, std::move(map));
            break;
        }
        default:
            return;
    }
    auto data = r::RLYRemoteCredentialEncodeMessage(response);
    if (!data) return;
    Error error;
    if (!phone->send(r::kRLYRemoteCredentialsRelayService, relay::link::PayloadKind::Data, 0, false, std::move(*data),
                     Value(), Value(), {}, nullptr, &error)) {
        logger().error("Could not answer credential request %llu: %@", static_cast<unsigned long long>(command),
                       error.description());
        return;
    }
    std::lock_guard lock(mutex_);
    ++answered_;
}

}  // namespace platform::phonesim
