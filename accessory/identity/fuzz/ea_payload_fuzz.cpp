// App-protocol payloads from the link, as an accessory may send them, routed
// by the manager to the sessions of an identified accessory. Each input is
// cut into payloads: [length] [bytes]; the first two bytes of a payload name
// the session.

#include <cstdint>
#include <cstdlib>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/log/log.h"

using namespace accessory;

namespace {

// A session that keeps what reaches the app.
class CountingSession : public Acp2EASession {
  public:
    CountingSession(std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection, uint8_t protocol)
        : Acp2EASession(std::move(client), std::move(connection), protocol) {}
    void sendEABufferDataToApp(const uint8_t *data, uint32_t length) override {
        for (uint32_t i = 0; i < length; ++i) sum_ += data[i];
    }
    uint64_t sum_ = 0;
};

struct Fixture {
    Fixture() {
        platform::log::setStderrEnabled(false);
        auto port = std::make_shared<testing::TestIdentityPort>();
        connection = testing::TestIdentityConnection::create(port, 1, Acp2MsgHandlerTable());
        auto info = connection->IdentificationInfo();
        for (uint8_t id : {1, 2}) {
            auto p = std::make_shared<Acp2SupportedEAProtocol>();
            p->setProtocolID(id);
            p->setProtocolName(id == 1 ? "com.corvel.fuzz.one" : "com.corvel.fuzz.two");
            info->createEAProtocols()[id] = p;
        }
        auto &manager = Acp2EAManager::sharedManager();
        manager._setBasicSessionFactory([](auto client, auto c, uint8_t protocol) {
            return std::make_shared<CountingSession>(std::move(client), std::move(c), protocol);
        });
        manager.attachAccessory(connection);
        const uint32_t client =
            manager.addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
                0, {}, 0, nullptr, {"com.corvel.fuzz.one"}, false, "com.corvel.fuzz");
        uint16_t id = 0;
        if (!manager.openSessionForClientIDConnectionProtocolIDSessionID(client, connection, 1, &id)) std::abort();
        if (!manager.openSessionForClientIDConnectionProtocolIDSessionID(client, connection, 2, &id)) std::abort();
    }
    std::shared_ptr<testing::TestIdentityConnection> connection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *fixture = new Fixture;
    size_t at = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        Acp2EAManager::sharedManager().routeEASessionData(fixture->connection, data + at + 1,
                                                          static_cast<uint32_t>(length));
        at += 1 + length;
    }
    return 0;
}
