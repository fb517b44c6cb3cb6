// The Wi-Fi manager over its store and an in-process keychain: joined
// networks become current and known, passwords live in the keychain only
// and a password that cannot be kept adds nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/sqlite/store.h"
#include "platform/wifi/tests/test_keychain.h"
#include "platform/wifi/wifi.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace wifi = platform::wifi;
using platform::Value;

namespace {

// The policy is keyed by executable path, so the tests need the real path of the running binary,
// which the kernel gives through this link.
std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Gives each test its own root folder, and so its own store, marker files and scan results. Tests
// that touch passwords must call start() first; those on power, properties or scans get by without
// a keychain.
class WifiTest : public ::testing::Test {
  protected:
    // The policy has to be written before the keychain is built on the same root. With withGroup
    // false the executable is listed with no entitlements, which makes the keychain refuse its
    // passwords. A failed assertion in here returns from start() only, not from the calling test.
    void start(bool withGroup = true) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self(), withGroup ? wifi::testing::wifiEntitlements() : Value::Dictionary{}}}));
        keychain_ = std::make_unique<wifi::testing::TestKeychain>(root_);
        ASSERT_TRUE(*keychain_);
    }
    static wifi::Network wpa(const std::string &ssid) {
        Value record = Value::dictionary();
        record.set(wifi::kSSIDKey, ssid);
        // An empty dictionary is enough: fromRecord takes the mere presence of this key as WPA.
        record.set(wifi::kRSNIEKey, Value::dictionary());
        return wifi::Network::fromRecord(record);
    }

    // Declared before the keychain, so it is destroyed after it and the folder outlives its user.
    corvel::testing::TempRoot root_;
    std::unique_ptr<wifi::testing::TestKeychain> keychain_;
};

TEST_F(WifiTest, AJoinedNetworkIsCurrentAndKnownWithItsPasswordInTheKeychainOnly) {
    start();
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->devices().size(), 1u);
    EXPECT_FALSE(client->currentNetwork(client->devices()[0]));

    platform::Error error;
    // joinNetwork opens a client of its own, so what the older client reads next has come through
    // the store and the keychain, not through shared memory.
    ASSERT_TRUE(wifi::joinNetwork(wpa("Home"), std::string("sesame-42"), &error));
    auto current = client->currentNetwork(client->devices()[0]);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->ssid, "Home");
    EXPECT_EQ(current->security, wifi::Security::WPA);
    EXPECT_TRUE(current->recordReadable);
    EXPECT_TRUE(current->record.get(wifi::kRSNIEKey));
    EXPECT_EQ(client->copyPassword(*current), "sesame-42");
    // Neither in the store nor in its write-ahead log.
    for (const std::string suffix : {"", "-wal"})
        EXPECT_EQ(corvel::testing::readFile(root_.resolve(wifi::kStoreFile) + suffix).find("sesame-42"), std::string::npos)
            << suffix;

    // A second join of the same name replaces the network and its password.
    ASSERT_TRUE(wifi::joinNetwork(wpa("Home"), std::string("open-sesame"), &error));
    // The second join finds an item for this SSID and updates it.
    EXPECT_EQ(client->copyPassword(*client->currentNetwork(wifi::kDeviceName)), "open-sesame");
    EXPECT_EQ(client->knownNetworks().size(), 1u);

    // Leaving deletes only the row that names the current network. The known network stays, as the
    // fresh client below confirms.
    ASSERT_TRUE(wifi::leaveNetwork());
    EXPECT_FALSE(client->currentNetwork(wifi::kDeviceName));
    ASSERT_EQ(wifi::Client::create(wifi::kClientTypeConfiguration)->knownNetworks().size(), 1u);
}

// The row is inserted before the keychain is asked, so an empty list afterwards shows that the
// insert was rolled back.
TEST_F(WifiTest, APasswordTheKeychainRefusesAddsNoNetwork) {
    start(false);
    auto client = wifi::Client::create(wifi::kClientTypeConfiguration);
    ASSERT_TRUE(client);
    platform::Error error;
    EXPECT_FALSE(client->addKnownNetwork(wpa("Car"), std::string("secret"), &error));
    EXPECT_EQ(error.code(), wifi::kErrorKeychain);
    EXPECT_TRUE(client->knownNetworks().empty());
    // A default network has an empty SSID and is turned down before the store or the keychain is
    // touched.
    EXPECT_FALSE(client->addKnownNetwork(wifi::Network{}, std::nullopt, &error));
    EXPECT_EQ(error.code(), wifi::kErrorInvalid);
}

// A row the store refuses changes no password: the known network and its
// password in the keychain stay as they were, and a new one gets none.
TEST_F(WifiTest, ARowTheStoreRefusesLeavesThePasswordAsItWas) {
    start();
    ASSERT_TRUE(wifi::joinNetwork(wpa("Home"), std::string("old-sesame")));
    {
        // A second connection in its own scope, closed before the client opens. These helpers
        // return an error when they fail, so ASSERT_FALSE means success.
        platform::sqlite::Db db;
        ASSERT_FALSE(platform::sqlite::open(db, root_.resolve(wifi::kStoreFile), {.create = false}));
        // The trigger also fires for INSERT OR REPLACE and makes the step fail, which stands in
        // for a store that cannot take the row.
        ASSERT_FALSE(platform::sqlite::exec(
            db.db, "CREATE TRIGGER refuse_known BEFORE INSERT ON known BEGIN SELECT RAISE(ABORT, 'store full'); END"));
    }
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    platform::Error error;
    EXPECT_FALSE(client->addKnownNetwork(wpa("Home"), std::string("new-sesame"), &error));
    // The store's code, not the keychain's, shows that the call stopped at the row.
    EXPECT_EQ(error.code(), wifi::kErrorStore);
    EXPECT_EQ(client->copyPassword(wpa("Home")), "old-sesame");
    // With a name not seen before, a password written ahead of the row would be left behind as an
    // item without a network; the next line checks that there is none.
    EXPECT_FALSE(client->addKnownNetwork(wpa("Cafe"), std::string("espresso"), &error));
    EXPECT_FALSE(client->copyPassword(wpa("Cafe")));
    EXPECT_EQ(client->knownNetworks().size(), 1u);
}

// Sets the store cannot drop are not counted as gone.
TEST_F(WifiTest, OrphanedSetsTheStoreKeepsAreNotCountedAsRemoved) {
    start();
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    const Value sets(Value::Array{Value("gone")});
    // No network is known, so "gone" is orphaned. It must be stored now, before the trigger blocks
    // every insert into the table.
    ASSERT_TRUE(client->setProperty(wifi::kNetworkSetsProperty, sets));
    {
        platform::sqlite::Db db;
        ASSERT_FALSE(platform::sqlite::open(db, root_.resolve(wifi::kStoreFile), {.create = false}));
        ASSERT_FALSE(platform::sqlite::exec(
            db.db, "CREATE TRIGGER keep_properties BEFORE INSERT ON properties BEGIN SELECT RAISE(ABORT, 'store full'); END"));
    }
    // One set would go, but the shorter list cannot be written, so the count is 0 and the stored
    // list is unchanged.
    EXPECT_EQ(client->removeOrphanedNetworkSets(), 0u);
    EXPECT_EQ(client->copyProperty(wifi::kNetworkSetsProperty), sets);
}

TEST_F(WifiTest, SecurityComesFromTheRecordAndAnUnreadableRecordIsTold) {
    start();
    struct Case {
        const char *name;
        Value::Dictionary record;
        wifi::Security security;
    } cases[] = {
        {"open", {}, wifi::Security::Open},
        {"wep", {{wifi::kWEPKey, true}}, wifi::Security::WEP},
        {"wep off", {{wifi::kWEPKey, false}}, wifi::Security::Open},
        {"wpa", {{wifi::kWPAIEKey, Value::dictionary()}}, wifi::Security::WPA},
        {"rsn", {{wifi::kRSNIEKey, Value::dictionary()}}, wifi::Security::WPA},
    };
    for (auto &c : cases) {
        Value record(c.record);
        // The case name serves as the SSID, so each round adds its own known row and makes it the
        // current one.
        record.set(wifi::kSSIDKey, c.name);
        ASSERT_TRUE(wifi::joinNetwork(wifi::Network::fromRecord(record), std::nullopt));
        auto current = wifi::Client::create(0)->currentNetwork(wifi::kDeviceName);
        ASSERT_TRUE(current) << c.name;
        EXPECT_EQ(current->ssid, c.name);
        EXPECT_EQ(current->security, c.security) << c.name;
    }
    wifi::Network broken = wpa("Broken");
    // This flag makes the store keep a null record, which reads back as unreadable.
    broken.recordReadable = false;
    ASSERT_TRUE(wifi::joinNetwork(broken, std::nullopt));
    auto current = wifi::Client::create(0)->currentNetwork(wifi::kDeviceName);
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->recordReadable);
    // Security has its own column and so survives without the record.
    EXPECT_EQ(current->security, wifi::Security::WPA);
}

TEST_F(WifiTest, AStoredRowWithoutAnSSIDIsPassedOver) {
    start();
    ASSERT_TRUE(wifi::joinNetwork(wpa("Home"), std::nullopt));
    {
        platform::sqlite::Db db;
        ASSERT_FALSE(platform::sqlite::open(db, root_.resolve(wifi::kStoreFile), {.create = false}));
        // SQLite allows NULL in a primary key that is not an integer one. Raw SQL is needed
        // because addKnownNetwork refuses a network without an SSID.
        ASSERT_FALSE(platform::sqlite::exec(db.db, "INSERT INTO known (ssid, security, record) VALUES (NULL, 0, NULL)"));
    }
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    const auto known = client->knownNetworks();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].ssid, "Home");
}

}  // namespace

TEST_F(WifiTest, TheDevicePowerIsOnUntilSwitchedOffAndEveryClientSeesIt) {
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->devicePower(wifi::kDeviceName));
    ASSERT_TRUE(client->setDevicePower(wifi::kDeviceName, false));
    // A new client sees the change because the state is a marker file, not a member of the client
    // that set it.
    EXPECT_FALSE(wifi::Client::create(wifi::kClientTypeNormal)->devicePower(wifi::kDeviceName));
    ASSERT_TRUE(client->setDevicePower(wifi::kDeviceName, true));
    EXPECT_TRUE(client->devicePower(wifi::kDeviceName));
    platform::Error error;
    EXPECT_FALSE(client->setDevicePower("wlan9", true, &error));
    // An unknown device reads as off, and the refused call above has not changed that.
    EXPECT_FALSE(client->devicePower("wlan9"));
}

TEST_F(WifiTest, ManagerPropertiesNetworkUpdatesAndOrphanedSets) {
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->copyProperty(wifi::kPreferencesVersionProperty).isNull());
    ASSERT_TRUE(client->setProperty(wifi::kPreferencesVersionProperty, Value(int64_t(4))));
    EXPECT_EQ(wifi::Client::create(wifi::kClientTypeNormal)->copyProperty(wifi::kPreferencesVersionProperty),
              Value(int64_t(4)));
    // Setting a null value deletes the row, so the property reads as unset again.
    ASSERT_TRUE(client->setProperty(wifi::kPreferencesVersionProperty, Value()));
    EXPECT_TRUE(client->copyProperty(wifi::kPreferencesVersionProperty).isNull());
    ASSERT_TRUE(client->setAssociationMode(1));
    EXPECT_EQ(client->associationMode(), 1);

    auto a = wifi::Network::fromRecord(Value(Value::Dictionary{{wifi::kSSIDKey, Value("a")}, {wifi::kNetworkSetKey, Value("home")}}));
    // An update may only replace a network already in the store, so it cannot add one by accident.
    EXPECT_FALSE(client->updateNetwork(a));  // not known yet
    ASSERT_TRUE(client->addKnownNetwork(a, std::nullopt));
    a.setDirected(true);
    a.setProperty(wifi::kLastUsedKey, Value(Value::Date::fromUnixTime(10)));
    // The dates are 10 for "a", 20 for "b" and none for "c", so sorting by last use must give b,
    // a, c although the store lists them by name.
    ASSERT_TRUE(client->updateNetwork(a));
    auto b = wifi::Network::fromRecord(Value(Value::Dictionary{{wifi::kSSIDKey, Value("b")},
                                                                {wifi::kLastUsedKey, Value(Value::Date::fromUnixTime(20))}}));
    auto c = wifi::Network::fromRecord(Value(Value::Dictionary{{wifi::kSSIDKey, Value("c")}}));
    ASSERT_TRUE(client->addKnownNetwork(b, std::nullopt) && client->addKnownNetwork(c, std::nullopt));
    auto known = client->knownNetworks();
    wifi::sortByLastUse(known);
    ASSERT_EQ(known.size(), 3u);
    EXPECT_EQ(known[0].ssid, "b");
    EXPECT_EQ(known[1].ssid, "a");
    EXPECT_TRUE(known[1].isDirected());
    EXPECT_EQ(known[2].ssid, "c");

    // The stored record of "a" names the set "home" and no record names "gone", so one of the two
    // is removed.
    ASSERT_TRUE(client->setProperty(wifi::kNetworkSetsProperty, Value(Value::Array{Value("home"), Value("gone")})));
    EXPECT_EQ(client->removeOrphanedNetworkSets(), 1u);
    EXPECT_EQ(client->copyProperty(wifi::kNetworkSetsProperty), Value(Value::Array{Value("home")}));
}

namespace {

TEST_F(WifiTest, AScanDeliversTheSimulatedNetworksWithTheirCountryBytesOnItsQueue) {
    // An empty country leaves the key out altogether, which is the case that must later yield 0
    // bytes.
    auto record = [](const char *ssid, std::vector<uint8_t> country) {
        Value r = Value::dictionary();
        r.set(wifi::kSSIDKey, ssid);
        if (!country.empty()) r.set(wifi::kCountryCodeKey, Value(country));
        return r;
    };
    ASSERT_TRUE(wifi::setSimulatedScanResults({record("cafe", {'F', 'R', ' '}), record("home", {})}));
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(client);
    // Not scheduled, it starts nothing; an unknown device neither.
    EXPECT_EQ(client->scanAsync(wifi::kDeviceName, Value::dictionary(), [](auto &, int) { FAIL(); }), wifi::kErrorNotScheduled);
    auto queue = platform::dispatch::Queue::createSerial("wifi.scan.test");
    client->scheduleWithQueue(queue);
    // Only testable now that a queue is set, as the missing queue is reported before the unknown
    // device.
    EXPECT_EQ(client->scanAsync("wlan9", Value::dictionary(), [](auto &, int) { FAIL(); }), wifi::kErrorNoDevice);

    // The callback runs later on the queue and writes to this local by reference, so the test must
    // wait on the future before it leaves the scope.
    std::promise<std::pair<std::vector<wifi::Network>, int>> result;
    ASSERT_EQ(client->scanAsync(wifi::kDeviceName, Value::dictionary(),
                                [&](const std::vector<wifi::Network> &n, int e) {
                                    EXPECT_TRUE(queue->isCurrent());
                                    result.set_value({n, e});
                                }),
              0);
    auto [networks, error] = result.get_future().get();
    EXPECT_EQ(error, 0);
    ASSERT_EQ(networks.size(), 2u);
    uint8_t code[2] = {};
    // The element has three bytes and the buffer two: two are copied, but the full size of 3 is
    // returned.
    EXPECT_EQ(wifi::copyCountryCode(networks[0], code, sizeof code), 3u);
    EXPECT_EQ(std::string(code, code + 2), "FR");
    EXPECT_EQ(wifi::copyCountryCode(networks[1], code, sizeof code), 0u);

    // A failing scan reports its error and no networks.
    ASSERT_TRUE(wifi::setSimulatedScanResults({record("cafe", {'F', 'R'})}, 82));
    std::promise<std::pair<size_t, int>> failed;
    ASSERT_EQ(client->scanAsync(wifi::kDeviceName, Value::dictionary(),
                                [&](const std::vector<wifi::Network> &n, int e) { failed.set_value({n.size(), e}); }),
              0);
    // The stored results hold a network as well as error 82; the error wins and the list arrives
    // empty.
    EXPECT_EQ(failed.get_future().get(), (std::pair<size_t, int>{0, 82}));
}

}  // namespace
