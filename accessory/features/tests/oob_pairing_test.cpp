// Out-of-band pairing against the Bluetooth stack stand-in in process: an
// exchange the device began gives the link key and the local address, the
// key stored with the stack under the accessory's name and flags (and in no
// log); information outside such an exchange, or for a component or device
// that cannot be served, ends with the stop message and no key; without the
// stack, pairing gives up after the attach wait.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "accessory/features/oob_pairing.h"
#include "accessory/features/tests/accessory_feature_fixture.h"
#include "accessory/identity/identification_components.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace accessory {
namespace {

namespace bt = platform::bluetooth;
using platform::Bytes;
using platform::Value;
using testing::NotificationRecorder;
using testing::bluetoothComponent;
using testing::paramBytes;
using namespace std::chrono_literals;

const bt::Address kAccessory = {0x00, 0x1b, 0xdc, 0x0b, 0xb0, 0x01};
constexpr uint16_t kComponentID = 2;
constexpr uint64_t kAppConnectionID = 0x02000042;

class OOBPairingTest : public testing::AccessoryFeatureFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{bt::kSessionEntitlement, true}, {bt::kControlEntitlement, true}}}}));
    }
    void TearDown() override {
        AccessoryFeatureFixture::TearDown();
        if (stack_) stack_->cancel();
        Acp2MsgOOBBTPairing::setBTAttachWaitForTesting(10s);
        Acp2MsgOOBBTPairing::setBTAttachRetryDelayForTesting(5s);
    }
    void serve() {
        auto listener =
            platform::ipc::Listener::create(bt::kServiceName, platform::dispatch::Queue::createSerial("test.bt"));
        ASSERT_TRUE(listener);
        stack_ = bt::BluetoothServer::createWithListener(listener);
    }
    // An accessory that pairs this way, with a Bluetooth component.
    void connectAccessory() {
        connect({kAcp2MsgOOBBTPairingAccessoryInformation, kAcp2MsgOOBBTPairingCompletionInformation},
                {kAcp2MsgBeginOOBBTPairing, kAcp2MsgOOBBTPairingLinkKey, kAcp2MsgStopOOBBTPairing});
        auto component = bluetoothComponent(kComponentID, kAccessory);
        ASSERT_TRUE(component);
        ASSERT_EQ(connection_->IdentificationInfo()->addTransportComponent(component), 0);
    }
    std::shared_ptr<Acp2MsgOOBBTPairing> pairing() { return connection_->MsgOOBBTPairing(); }
    void accessoryInformation(uint16_t componentID) {
        auto m = Acp2Message::createMsgWithID(kAcp2MsgOOBBTPairingAccessoryInformation);
        m->createParamWithIDAndDataU16(0, componentID);
        m->createParamWithIDAndDataU32(1, 0x00010203);
        connection_->receive(*m);
    }
    bool sentBecomes(const std::vector<uint16_t> &ids) {
        return corvel::testing::waitUntil([&] { return connection_->sentIDs() == ids; });
    }
    bool paired() {
        auto state = bt::deviceState(kAccessory);
        return state && state->paired;
    }

    std::shared_ptr<bt::BluetoothServer> stack_;
};

TEST_F(OOBPairingTest, AnExchangeStoresTheKeyWithNameAndFlagsSendsItAndTellsTheApps) {
    platform::log::MemorySink logs;
    serve();
    connectAccessory();
    connection_->drivloOverWiFi = true;
    NotificationRecorder completed("ACPOOBBTPairingCompletedNotification", testing::kAppsCentre);
    ASSERT_TRUE(completed.observing());

    pairing()->beginPairingWithCurrentAccessoryWithConnectionID(kAppConnectionID);
    ASSERT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing}));
    accessoryInformation(kComponentID);
    ASSERT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing, kAcp2MsgOOBBTPairingLinkKey}));

    auto linkKey = sentOf(kAcp2MsgOOBBTPairingLinkKey).at(0);
    auto params = paramBytes(*linkKey);
    ASSERT_EQ(params.size(), 2u);
    const Bytes key = params[0].second;
    ASSERT_EQ(key.size(), 16u);
    EXPECT_NE(key, Bytes(16, 0));
    EXPECT_EQ(params[1].second, Bytes(bt::kLocalAddress.begin(), bt::kLocalAddress.end()));

    auto state = bt::deviceState(kAccessory);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->paired);
    EXPECT_EQ(state->name, "Test Accessory");
    EXPECT_EQ(state->linkKeyFlags, kAcp2OOBBTLinkKeyFlagDrivloOverWiFi);
    EXPECT_EQ(state->linkKeyAttribute, 0x00010203u);
    // The stack keeps the key the accessory got, readable by its user alone.
    const std::string file = platform::paths::resolve("/var/db/corvel-btd/linkkeys.plist");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file, std::ios::binary);
    const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto all = platform::plist::parse(stored);
    ASSERT_TRUE(all);
    const Value *entry = all->get(bt::addressToString(kAccessory));
    ASSERT_TRUE(entry && entry->get("key") && entry->get("key")->asData());
    EXPECT_EQ(*entry->get("key")->asData(), key);

    // A failed completion still reaches the apps, and the accessory is connected.
    auto done = Acp2Message::createMsgWithID(kAcp2MsgOOBBTPairingCompletionInformation);
    done->createParamWithIDAndDataU8(0, 5);
    connection_->receive(*done);
    auto posted = completed.wait(1);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->get("OOBBTPairingStatusKey")->uintValue(), 5u);
    EXPECT_EQ(posted->get("NotificationConnectionIDKey")->uintValue(), kAppConnectionID);
    EXPECT_EQ(*posted->get("OOBBTPairingMACAddressKey")->asData(), Bytes(kAccessory.begin(), kAccessory.end()));
    ASSERT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing, kAcp2MsgOOBBTPairingLinkKey, kAcp2MsgStopOOBBTPairing}));
    EXPECT_TRUE(corvel::testing::waitUntil([] {
        auto s = bt::deviceState(kAccessory);
        return s && s->connectRequests == 1;
    }));

    // The key is in no log line of either side.
    const std::string keyHex = corvel::testing::hex(key);
    const std::string keyRaw(key.begin(), key.end());
    for (const auto &record : logs.records()) {
        EXPECT_EQ(record.message.find(keyHex), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(keyRaw), std::string::npos) << record.message;
    }
}

TEST_F(OOBPairingTest, InformationThatCannotBeServedEndsWithStopAndNoKey) {
    serve();
    struct Case {
        const char *what;
        bool begin;
        uint16_t componentID;
    };
    const Case cases[] = {
        {"outside an exchange the device began", false, kComponentID},
        {"a component identification did not report", true, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connectAccessory();
        if (c.begin) {
            pairing()->beginPairingWithCurrentAccessoryWithConnectionID(kAppConnectionID);
            ASSERT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing}));
            connection_->clearSent();
        }
        accessoryInformation(c.componentID);
        EXPECT_TRUE(sentBecomes({kAcp2MsgStopOOBBTPairing}));
        pairing()->drainForTesting();
        EXPECT_EQ(connection_->sentIDs(), std::vector<uint16_t>{kAcp2MsgStopOOBBTPairing});
        EXPECT_FALSE(paired());
    }

    // An accessory the stack already holds a key for keeps it.
    auto session = bt::Session::attach("test.pairing", nullptr, [](auto &, auto, auto) {});
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return session->isAttached(); }));
    const bt::LinkKey old{1, 2, 3};
    ASSERT_EQ(session->storeLinkKey(kAccessory, old, "Earlier", 0, 0), bt::kResultSuccess);
    session->detach();
    connectAccessory();
    pairing()->beginPairingWithCurrentAccessoryWithConnectionID(kAppConnectionID);
    ASSERT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing}));
    accessoryInformation(kComponentID);
    EXPECT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing, kAcp2MsgStopOOBBTPairing}));
    auto state = bt::deviceState(kAccessory);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->name, "Earlier");
    EXPECT_FALSE(pairing()->hasCurrentRemoteBTDevice());
}

TEST_F(OOBPairingTest, WithoutTheStackPairingStopsAfterTheAttachWait) {
    Acp2MsgOOBBTPairing::setBTAttachWaitForTesting(100ms);
    Acp2MsgOOBBTPairing::setBTAttachRetryDelayForTesting(20ms);
    connectAccessory();
    pairing()->beginPairingWithCurrentAccessoryWithConnectionID(kAppConnectionID);
    EXPECT_TRUE(sentBecomes({kAcp2MsgStopOOBBTPairing}));
    // Nor does the accessory's information get a key.
    accessoryInformation(kComponentID);
    EXPECT_TRUE(sentBecomes({kAcp2MsgStopOOBBTPairing, kAcp2MsgStopOOBBTPairing}));
    EXPECT_FALSE(pairing()->isBTReady());
}

TEST_F(OOBPairingTest, ABeginBeforeTheStackIsUpIsSentOnceTheSessionAttaches) {
    // The first attach finds no stack; the second, after the retry delay, does.
    Acp2MsgOOBBTPairing::setBTAttachRetryDelayForTesting(100ms);
    platform::log::MemorySink logs;
    connectAccessory();
    pairing()->beginPairingWithCurrentAccessoryWithConnectionID(kAppConnectionID);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return logs.contains("retrying the attach"); }));
    serve();
    EXPECT_TRUE(sentBecomes({kAcp2MsgBeginOOBBTPairing}));
    EXPECT_TRUE(pairing()->isBTReady());
}

}  // namespace
}  // namespace accessory
