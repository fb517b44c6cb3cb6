#include "accessory/identity/device_identity.h"

#include <mutex>

#include "platform/crypto/digest.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace accessory {
namespace {

using platform::Value;
namespace ipc = platform::ipc;

// accysignd, one request per connection: it is asked once per accessory.
class SigningServiceIdentity : public Acp2DeviceIdentity {
  public:
    void copyCertificate(uint32_t kind, Completion completion) override {
        Value m = Value::dictionary();
        m.set("requestType", "cert");
        m.set("application", static_cast<uint64_t>(kind));
        ask(m, "certData", std::move(completion));
    }
    void signChallenge(platform::Bytes challenge, Completion completion) override {
        Value m = Value::dictionary();
        m.set("requestType", "key");
        m.set("inData", platform::crypto::sha1(challenge));
        ask(m, "outData", std::move(completion));
    }

  private:
    static void ask(const Value &message, const char *key, Completion completion) {
        auto connection = ipc::Connection::createForService(kAcp2SigningServiceName, nullptr);
        if (!connection) {
            completion(std::nullopt);
            return;
        }
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        connection->sendWithReply(message, nullptr, [connection, key, completion](const Value &reply) {
            std::optional<platform::Bytes> result;
            const Value *valid = reply.get("isValid");
            const Value *data = reply.get(key);
            if (!ipc::isErrorEvent(reply) && valid && valid->boolValue() && data && data->asData())
                result = *data->asData();
            connection->cancel();
            completion(std::move(result));
        });
    }
};

std::mutex gMutex;
std::shared_ptr<Acp2DeviceIdentity> gIdentity;

}  // namespace

std::shared_ptr<Acp2DeviceIdentity> Acp2DeviceIdentity::shared() {
    std::lock_guard lock(gMutex);
    if (!gIdentity) gIdentity = std::make_shared<SigningServiceIdentity>();
    return gIdentity;
}

void Acp2DeviceIdentity::setShared(std::shared_ptr<Acp2DeviceIdentity> identity) {
    std::lock_guard lock(gMutex);
    gIdentity = std::move(identity);
}

}  // namespace accessory
