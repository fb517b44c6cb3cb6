// Any payload as one of the phone's requests and commands of the airplane
// mode, usage, purge, about, rename, erase, reboot, accounts, profile,
// legal-documents and locales exchanges, through the server's own handlers
// over a device with nothing to report: each is answered with its type, or
// dropped, and none crashes the server.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "companion/settings/tss_server.h"
#include "platform/base/assert.h"
#include "platform/log/log.h"
#include "platform/relay/relay_protocol.h"
#include "tests/support/fuzz_folder.h"

namespace {

using namespace platform;
using namespace platform::relay;

class SinkRelay : public companion::TSSRelayPort {
  public:
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const RLYProtobuf &protobuf,
                                                                  const std::set<std::string> &, int64_t,
                                                                  const Value::Dictionary &, std::string *,
                                                                  Error *) override {
        std::lock_guard lock(mutex);
        lastType = protobuf.type();
        ++sent;
        return true;
    }
    void setProtobufActionForIncomingRequestsOfType(RLYService::ProtobufAction action, uint16_t type) override {
        actions[type] = std::move(action);
    }
    void addDelegateQueue(const std::shared_ptr<RLYServiceDelegate> &, std::shared_ptr<dispatch::Queue>) override {}
    std::vector<std::shared_ptr<RLYDevice>> devices() const override {
        return {RLYDevice::createWithDictionary(
            Value(Value::Dictionary{{protocol::kDeviceID, Value("phone")}, {protocol::kDeviceActive, Value(true)}}))};
    }
    std::mutex mutex;
    uint16_t lastType = 0;
    size_t sent = 0;
    std::map<uint16_t, RLYService::ProtobufAction> actions;
};

struct Harness {
    // First made, last gone: the server stops before its root goes.
    corvel::testing::FuzzRoot root{"settings-requests-fuzz"};
    std::shared_ptr<SinkRelay> relay = std::make_shared<SinkRelay>();
    std::shared_ptr<companion::TSSQuibServer> server;
    Harness() {
        platform::log::setStderrEnabled(false);
        companion::TSSServer::Options options;
        options.relay = relay;
        options.listen = false;
        options.launchEvents = false;
        options.device = companion::TSSDevicePort{};
        options.gatherTimeout = std::chrono::milliseconds(50);
        server = companion::TSSQuibServer::create(options);
        PLATFORM_ASSERT(server);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static Harness h;
    if (size < 1) return 0;
    static constexpr uint16_t kTypes[] = {0, 1, 3, 5, 7, 8, 19, 9, 11, 13, 15, 17, 20, 22};
    const uint16_t type = kTypes[bytes[0] % std::size(kTypes)];
    auto protobuf = std::make_shared<RLYProtobuf>(Bytes(bytes + 1, bytes + size), type, false);
    protobuf->setContext(RLYMessageContext::createWithDictionary(
        Value(Value::Dictionary{{protocol::kContextOutgoingResponse, Value("fuzz")},
                                {protocol::kContextFromID, Value(std::string(kRLYDeviceDestinationPrefix) + "phone")}})));
    size_t before = 0;
    {
        std::lock_guard lock(h.relay->mutex);
        before = h.relay->sent;
    }
    auto action = h.relay->actions.at(type);
    h.server->rlyQueue()->sync([&] { action(protobuf); });
    h.server->usageQueue()->sync([] {});
    h.server->aboutInfoQueue()->sync([] {});
    h.server->accountsInfoQueue()->sync([] {});
    h.server->profilesInfoQueue()->sync([] {});
    h.server->legalDocumentsQueue()->sync([] {});
    h.server->localesInfoQueue()->sync([] {});
    std::lock_guard lock(h.relay->mutex);
    // Only requests are answered, each with its neighbouring type.
    PLATFORM_ASSERT(h.relay->sent == before || (h.relay->sent == before + 1 && h.relay->lastType == type + 1));
    return 0;
}
