// Wi-Fi credential sharing through an identified connection, with the real
// alert, shell, keychain and Wi-Fi manager stand-ins in process: what the
// user is asked, what reaches the accessory for each answer and network,
// and the accessory's own network added only once the user allows it.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/features/tests/accessory_feature_fixture.h"
#include "accessory/features/wifi.h"
#include "accessory/identity/tests/framework_texts.h"
#include "platform/alert/alert_server.h"
#include "platform/bundle/bundle.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell_server.h"
#include "platform/value/plist.h"
#include "platform/wifi/tests/test_keychain.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using testing::paramBytes;
using testing::installFrameworkTexts;
using testing::throughWire;
namespace alert = platform::alert;
namespace shell = platform::shell;
namespace wifi = platform::wifi;
using Queue = platform::dispatch::Queue;

// Runs Wi-Fi credential sharing from the accessory's request to its answer, with alert server,
// shell server and keychain in the test process. A test joins a network, lets the accessory ask
// with request(), finds the alert by its title, responds with answer(), and reads the reply with
// information(). The servers, the keychain and the alert texts have to be in place before the
// connection is made. The opposite direction is covered too: the accessory offers its own network,
// which becomes known only after the user allows it. Strings cross the wire with a trailing zero
// byte, which text() adds.
Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class WifiFeatureTest : public testing::AccessoryFeatureFixture {
  protected:
    void SetUp() override {
        // One process plays every part here, posting alerts, answering them, locking the device
        // and managing networks, so its executable needs the entitlements of all of them.
        Value::Dictionary entitlements = wifi::testing::wifiEntitlements();
        entitlements[alert::kPostEntitlement] = true;
        entitlements[alert::kRespondEntitlement] = true;
        entitlements[shell::kControlEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), entitlements}}));
        alerts_ = alert::AlertServer::createWithListener(
            platform::ipc::Listener::create(alert::kServiceName, Queue::createSerial("test.alerts")));
        shell_ = shell::ShellServer::createWithListener(
            platform::ipc::Listener::create(shell::kShellServiceName, Queue::createSerial("test.shell")));
        ASSERT_TRUE(alerts_ && shell_);
        keychain_ = std::make_unique<wifi::testing::TestKeychain>(root_);
        ASSERT_TRUE(*keychain_);
        installTexts();
        // The first list is what the accessory sends, the second what it accepts. Having both
        // halves of the configuration exchange is what lets the device ask for the accessory's
        // network.
        connect({kAcp2MsgRequestWiFiInformation, kAcp2MsgAccessoryWiFiConfigInformation},
                {kAcp2MsgWiFiInformation, kAcp2MsgRequestAccessoryWiFiConfigInformation});
        // The user sees this name in the alert about adding the accessory's network.
        connection_->IdentificationInfo()->setAccName("Dash Box");
    }
    void TearDown() override {
        // The base fixture is taken down first, while the alert and shell servers are still
        // running.
        AccessoryFeatureFixture::TearDown();
        platform::bundle::setPreferredLanguages({});
        shell_->cancel();
        alerts_->cancel();
    }
    void installTexts() {
        // Each title gets a different text, since the tests recognise an alert by its header
        // alone. The unlock title is looked up under a key that depends on the kind of device, so
        // it is built with the same helper.
        installFrameworkTexts(
            root_, {{"WIFI_CONNECTION_INFO_ASK_TITLE", "Share the network?"},
                    {"WLAN_CONNECTION_INFO_ASK_TITLE", "Share the WLAN?"},
                    {Acp2PostAlert::getStringForDeviceContext("WIFI_CONNECTION_INFO_UNLOCK_TITLE"), "Unlock first"},
                    {"WIFI_CONNECTION_INFO_NO_WIFI_TITLE", "No network"},
                    {"WIFI_CONNECTION_INFO_UNABLE_TO_SHARE_TITLE", "Cannot share"},
                    {"WIFI_CONNECTION_INFO_ADD_TITLE", "Add the network?"},
                    {"WIFI_CONNECTION_INFO_ADD_MSG", "%@ asks to add the network %@."},
                    {"ALLOW_STRING", "Allow"},
                    {"IGNORE_STRING", "Ignore"},
                    {"OKAY_STRING", "OK"}});
    }

    // The alert of that title once it shows.
    std::optional<alert::ShownAlert> shown(const std::string &header) {
        // Stays empty if the alert does not show before the wait runs out, so callers have to
        // check it.
        std::optional<alert::ShownAlert> found;
        corvel::testing::waitUntil([&] {
            for (auto &a : alert::shownAlerts())
                if (a.content.header == header) found = a;
            return found.has_value();
        });
        return found;
    }
    // A snapshot without waiting, in contrast to shown(). Tests that expect the alerts to go away
    // poll it themselves.
    std::vector<std::string> headers() {
        std::vector<std::string> out;
        for (auto &a : alert::shownAlerts()) out.push_back(a.content.header);
        return out;
    }
    void answer(const std::string &header, alert::Response response) {
        // Waits for the alert before responding, because it appears some time after the request
        // returns. The response goes by identifier, not by title.
        auto a = shown(header);
        ASSERT_TRUE(a) << header;
        ASSERT_TRUE(alert::respond(a->identifier, response));
    }
    // The n-th 0x5701 (from 1), as the accessory reads it.
    std::vector<std::pair<uint16_t, Bytes>> information(size_t n) {
        // n counts all such messages on the connection so far, not those of the current step. If
        // the n-th does not arrive, the empty result fails the caller's comparison, since each
        // expected answer has at least one parameter.
        if (!corvel::testing::waitUntil([&] { return sentOf(kAcp2MsgWiFiInformation).size() >= n; })) return {};
        return paramBytes(*throughWire(*sentOf(kAcp2MsgWiFiInformation)[n - 1]));
    }
    int request() { return receive(testing::msg(kAcp2MsgRequestWiFiInformation)); }
    // Builds a network from a record, as the Wi-Fi manager would hold it, so a case lists only the
    // keys that set its security.
    static wifi::Network network(const std::string &ssid, Value::Dictionary properties) {
        Value record(std::move(properties));
        record.set(wifi::kSSIDKey, ssid);
        return wifi::Network::fromRecord(record);
    }

    // Works on its own copy and marks it as having a record that could not be read, whatever keys
    // that record contains.
    static wifi::Network unreadable(wifi::Network n) {
        n.recordReadable = false;
        return n;
    }

    std::shared_ptr<alert::AlertServer> alerts_;
    std::shared_ptr<shell::ShellServer> shell_;
    std::unique_ptr<wifi::testing::TestKeychain> keychain_;
};

using Params = std::vector<std::pair<uint16_t, Bytes>>;

// Parameter 0 is the outcome: 0 when credentials follow, 2 when the network cannot be shared.
// Parameter 1 is the security: 0 for WEP, 1 for WPA, 2 for RSN, 3 for both of the latter. An open
// network leaves it out and sends an empty passphrase.
TEST_F(WifiFeatureTest, AllowSendsWhatTheCurrentNetworkMayShare) {
    // An empty dictionary will do, as it is the presence of the key that marks the network as RSN.
    const Value::Dictionary rsn = {{wifi::kRSNIEKey, Value::dictionary()}};
    struct Case {
        const char *name;
        wifi::Network network;
        std::optional<std::string> password;
        Params expected;
    } cases[] = {
        {"rsn only", network("Home", rsn), "sesame-42", {{0, {0}}, {1, {2}}, {2, text("Home")}, {3, text("sesame-42")}}},
        {"wpa and rsn",
         network("Both", {{wifi::kWPAIEKey, Value::dictionary()}, {wifi::kRSNIEKey, Value::dictionary()}}),
         "pw",
         {{0, {0}}, {1, {3}}, {2, text("Both")}, {3, text("pw")}}},
        {"wpa only", network("Old", {{wifi::kWPAIEKey, Value::dictionary()}}), "pw",
         {{0, {0}}, {1, {1}}, {2, text("Old")}, {3, text("pw")}}},
        {"wep", network("Wep", {{wifi::kWEPKey, true}}), "12345", {{0, {0}}, {1, {0}}, {2, text("Wep")}, {3, text("12345")}}},
        {"open", network("Cafe", {}), std::nullopt, {{0, {0}}, {2, text("Cafe")}, {3, text("")}}},
        {"secured without a password", network("Bare", rsn), std::nullopt, {{0, {2}}}},
        {"an unreadable record", unreadable(network("Lost", rsn)), "pw", {{0, {2}}}},
        {"needs a user name", network("Work", {{wifi::kRSNIEKey, Value::dictionary()}, {wifi::kEnterpriseUsernameKey, true}}),
         "pw", {{0, {2}}}},
    };
    // One sink spans all the cases, so the check for passwords at the end covers every log line
    // they caused.
    platform::log::MemorySink log;
    size_t sent = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the previous case's network first, so that the answer can only come from the one
        // joined next.
        ASSERT_TRUE(wifi::leaveNetwork());
        ASSERT_TRUE(wifi::joinNetwork(c.network, c.password));
        ASSERT_EQ(request(), 0);
        ASSERT_TRUE(shown("Share the network?"));
        // Nothing reaches the accessory before the user answers.
        EXPECT_EQ(sentOf(kAcp2MsgWiFiInformation).size(), sent);
        answer("Share the network?", alert::kResponseDefault);
        // The cases share a connection, so answers accumulate: the first case reads message 1, the
        // second message 2.
        EXPECT_EQ(information(++sent), c.expected);
        // An answer with a single parameter is the refusal {0, {2}}. The user is then told as
        // well, and that alert has to be dismissed before the next case.
        if (c.expected.size() == 1) answer("Cannot share", alert::kResponseDefault);
        // The next request has to find no alert open, because a request made while one shows does
        // not bring up another.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return headers().empty(); }));
    }
    for (const char *secret : {"sesame-42", "12345"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(WifiFeatureTest, IgnoreAnswersADeclineOnlyAndOneAskShowsAtATime) {
    ASSERT_TRUE(wifi::joinNetwork(network("Home", {{wifi::kRSNIEKey, Value::dictionary()}}), std::string("pw")));
    ASSERT_EQ(request(), 0);
    ASSERT_TRUE(shown("Share the network?"));
    // The second request is accepted with 0 but adds no alert, so the user faces one question
    // however often the accessory asks.
    ASSERT_EQ(request(), 0);
    EXPECT_EQ(headers().size(), 1u);
    answer("Share the network?", alert::kResponseAlternate);
    // A decline is outcome 1 alone, with neither the network's name nor its security.
    EXPECT_EQ(information(1), (Params{{0, {1}}}));

    // A cancelled alert (timed out, taken away) is a decline as well.
    ASSERT_EQ(request(), 0);
    answer("Share the network?", alert::kResponseCancel);
    // Being message 2, this also shows that asking works again once the first alert is answered,
    // and that the repeated request above got no answer of its own.
    EXPECT_EQ(information(2), (Params{{0, {1}}}));
}

TEST_F(WifiFeatureTest, ADeviceWhoseFactsSayWapiAsksWithTheWordWLAN) {
    Value facts = Value::dictionary();
    facts.set("wapi", true);
    // The directory has to exist before the facts file is written, and the file before the
    // request, since the facts choose the title.
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(platform::devicefacts::kFactsFile), facts,
                                                     platform::plist::Format::Xml));
    ASSERT_TRUE(wifi::joinNetwork(network("Home", {}), std::nullopt));
    ASSERT_EQ(request(), 0);
    EXPECT_TRUE(shown("Share the WLAN?"));
}

TEST_F(WifiFeatureTest, LockedOnlyTheUnlockAlertShowsAndNothingIsSent) {
    ASSERT_TRUE(wifi::joinNetwork(network("Home", {}), std::nullopt));
    ASSERT_TRUE(shell::setDeviceLocked(true));
    // The new lock state takes a moment to show, so the request waits for it; otherwise the share
    // question could appear instead.
    ASSERT_TRUE(corvel::testing::waitUntil([] { return shell::isDeviceLocked(); }));
    ASSERT_EQ(request(), 0);
    ASSERT_TRUE(shown("Unlock first"));
    ASSERT_EQ(request(), 0);
    // The exact list shows two things: the second request added no alert, and the share question
    // did not appear beside the unlock alert.
    EXPECT_EQ(headers(), std::vector<std::string>{"Unlock first"});
    answer("Unlock first", alert::kResponseDefault);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return headers().empty(); }));

    // Unlocked without a network: the no-network alert, and still nothing sent.
    ASSERT_TRUE(shell::setDeviceLocked(false));
    ASSERT_TRUE(corvel::testing::waitUntil([] { return !shell::isDeviceLocked(); }));
    // Leaving the network makes this the second refusal, tested apart from the lock.
    ASSERT_TRUE(wifi::leaveNetwork());
    ASSERT_EQ(request(), 0);
    EXPECT_TRUE(shown("No network"));
    // Checked last, so it covers the locked requests and the one without a network. In both
    // situations the user is told and the accessory gets no answer at all.
    EXPECT_TRUE(sentOf(kAcp2MsgWiFiInformation).empty());
}

TEST_F(WifiFeatureTest, TheConnectionGoingTakesItsAlertsAndSendsNothing) {
    ASSERT_TRUE(wifi::joinNetwork(network("Home", {}), std::nullopt));
    ASSERT_EQ(request(), 0);
    ASSERT_TRUE(shown("Share the network?"));
    // Keeps the feature alive past the teardown, so that its state can be examined afterwards.
    auto feature = connection_->MsgWifi();
    connection_->tearDown();
    // Nobody answered the alert, so it can only vanish because the connection's end withdrew it.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return headers().empty(); }));
    EXPECT_TRUE(sentOf(kAcp2MsgWiFiInformation).empty());
    // The feature outlives its connection here and must no longer hand it out.
    EXPECT_FALSE(feature->connection());
}

TEST_F(WifiFeatureTest, TheAccessorysNetworkIsAddedOnlyOnceTheUserAllows) {
    platform::log::MemorySink log;
    // The parameters are the BSSID (0), SSID (1), passphrase (2), security (3) and channel (4), as
    // the stored record shows further down.
    auto config = [](uint8_t security) {
        return testing::msg(kAcp2MsgAccessoryWiFiConfigInformation,
                            {{0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}, {1, text("Car")}, {2, text("road-trip")},
                             {3, {security}}, {4, {6}}});
    };
    ASSERT_EQ(receive(config(2)), 0);
    auto asked = shown("Add the network?");
    ASSERT_TRUE(asked);
    // The two placeholders in the installed text are filled with the accessory's name, then the
    // SSID.
    EXPECT_EQ(asked->content.message, "Dash Box asks to add the network Car.");
    auto client = wifi::Client::create(wifi::kClientTypeConfiguration);
    // The network is still unknown while the question is open. Adding it earlier would take the
    // decision away from the user.
    EXPECT_TRUE(client->knownNetworks().empty());

    answer("Add the network?", alert::kResponseAlternate);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return headers().empty(); }));
    EXPECT_TRUE(client->knownNetworks().empty());

    // An ignored offer is not remembered against the accessory: the same message brings up the
    // question again.
    ASSERT_EQ(receive(config(2)), 0);
    answer("Add the network?", alert::kResponseDefault);
    // The network is added some time after the response is given, so the list is polled until it
    // holds one entry.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return client->knownNetworks().size() == 1; }));
    const wifi::Network car = client->knownNetworks()[0];
    EXPECT_EQ(car.ssid, "Car");
    // Security 2 from the message is stored as WPA, and the record's AP mode is 2 as well.
    EXPECT_EQ(car.security, wifi::Security::WPA);
    EXPECT_EQ(car.record.get(wifi::kAPModeKey)->uintValue(), 2u);
    EXPECT_EQ(car.record.get(wifi::kChannelKey)->uintValue(), 6u);
    // Makes sure that the value is there and holds data before the next line dereferences it.
    ASSERT_TRUE(car.record.get(wifi::kBSSIDKey) && car.record.get(wifi::kBSSIDKey)->asData());
    EXPECT_EQ(*car.record.get(wifi::kBSSIDKey)->asData(), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // The passphrase can be read back for the stored network, yet it must not appear in the log,
    // which has been captured since before the first offer.
    EXPECT_EQ(client->copyPassword(car), "road-trip");
    EXPECT_FALSE(log.contains("road-trip"));
}

// An offer needs an SSID, and a passphrase needs a security other than 0. Anything less is refused
// with 93 straight from the handler, before the user is bothered.
TEST_F(WifiFeatureTest, AnIncompleteAccessoryNetworkIsRefusedUnasked) {
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
    } cases[] = {
        {"no parameters", testing::msg(kAcp2MsgAccessoryWiFiConfigInformation)},
        {"no SSID", testing::msg(kAcp2MsgAccessoryWiFiConfigInformation, {{2, text("pw")}, {3, {2}}})},
        {"a passphrase without security",
         testing::msg(kAcp2MsgAccessoryWiFiConfigInformation, {{1, text("Car")}, {2, text("pw")}, {3, {0}}})},
        {"a passphrase, security absent",
         testing::msg(kAcp2MsgAccessoryWiFiConfigInformation, {{1, text("Car")}, {2, text("pw")}})},
    };
    for (auto &c : cases) EXPECT_EQ(receive(c.message), 93) << c.name;
    // Neither an alert nor a known network may remain from any of the refused messages.
    EXPECT_TRUE(headers().empty());
    EXPECT_TRUE(wifi::Client::create(wifi::kClientTypeConfiguration)->knownNetworks().empty());
}

TEST_F(WifiFeatureTest, TheAccessoryIsAskedForItsNetworkOnlyWhenItDeclaredBothMessages) {
    EXPECT_EQ(Acp2RequestAccessoryWiFiConfigInfoIfSupported(connection_), 0);
    EXPECT_EQ(sentOf(kAcp2MsgRequestAccessoryWiFiConfigInformation).size(), 1u);
    // Connects again without the message that would carry the accessory's reply. The call still
    // returns 0, so a caller cannot tell from the status whether a request went out.
    connect({kAcp2MsgRequestWiFiInformation}, {kAcp2MsgWiFiInformation, kAcp2MsgRequestAccessoryWiFiConfigInformation});
    EXPECT_EQ(Acp2RequestAccessoryWiFiConfigInfoIfSupported(connection_), 0);
    EXPECT_TRUE(sentOf(kAcp2MsgRequestAccessoryWiFiConfigInformation).empty());
}

}  // namespace
}  // namespace accessory
