// The user's authorization of wired accessories, against the user alert
// service run in process and answered through its control requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "accessory/identity/authorization.h"
#include "accessory/identity/post_alert.h"
#include "accessory/identity/tests/framework_texts.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/bundle/bundle.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Value;
using testing::installFrameworkTexts;
namespace alert = platform::alert;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// What a request's completion got, and on which thread.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> authorized;
    std::thread::id thread;
    void set(bool yes) {
        std::lock_guard lock(mutex);
        authorized = yes;
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    std::optional<bool> wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return authorized.has_value(); });
        return authorized;
    }
};

class AuthorizationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), {{alert::kPostEntitlement, true}, {alert::kRespondEntitlement, true}}}}));
        auto listener = platform::ipc::Listener::create(alert::kServiceName, platform::dispatch::Queue::createSerial("test.alerts"));
        ASSERT_TRUE(listener);
        server_ = alert::AlertServer::createWithListener(listener);
        installTexts();
    }
    void TearDown() override {
        server_->cancel();
        platform::bundle::setPreferredLanguages({});
    }

    // The accessory framework's texts, as the platform ships them.
    void installTexts() {
        installFrameworkTexts(root_,
                              {{"ACC_AUTHORIZATION_NOTIFICATION_HEADER", "Allow %@ to use this %@?"},
                               {"ACC_AUTHORIZATION_NOTIFICATION_MESSAGE", "Unlock your %@ to use accessories."},
                               {"ACC_AUTHORIZATION_NOTIFICATION_HEADER_NO_NAME", "Allow the accessory to use this %@?"},
                               {"ACC_AUTHORIZATION_NOTIFICATION_MESSAGE_NO_NAME", "An unnamed accessory wants your %@."},
                               {"ACC_AUTHORIZATION_NOTIFICATION_ALLOW", "Allow"},
                               {"ACC_AUTHORIZATION_NOTIFICATION_DONT_ALLOW", "Don't Allow"},
                               {"ACC_AUTHORIZATION_NOTIFICATION_CHARGE_ONLY", "Charge Only"}});
    }

    // The alert shown for the request, once there is one more than before.
    static alert::ShownAlert nextAlert(size_t shownBefore = 0) {
        std::vector<alert::ShownAlert> shown;
        EXPECT_TRUE(waitUntil([&] {
            shown = alert::shownAlerts();
            return shown.size() > shownBefore;
        }));
        return shown.empty() ? alert::ShownAlert{} : shown.back();
    }

    static Value knownAccessories() {
        return platform::prefs::copyValue(kACCAuthorizationDomain, kACCKnownAccessoriesKey);
    }

    void request(const std::string &serial, std::optional<std::string> name, bool power, Answer &answer) {
        ACCAuthorizationManager::sharedManager()->requestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
            serial, name, power, [&answer](bool yes) { answer.set(yes); });
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<alert::AlertServer> server_;
};

TEST_F(AuthorizationTest, AnAllowedAccessoryIsRememberedAndAnsweredAtOnceNextTime) {
    Answer first;
    request("A1B2C3D4", std::string("Speaker"), false, first);
    auto shown = nextAlert();
    EXPECT_EQ(shown.content.header, "[Internal Only]\nAllow Speaker to use this Wristlet?");
    EXPECT_EQ(shown.content.message, "Unlock your Wristlet to use accessories.");
    EXPECT_EQ(shown.content.defaultButton, "Allow");
    EXPECT_EQ(shown.content.alternateButton, "Don't Allow");
    EXPECT_TRUE(shown.content.topMost);
    EXPECT_FALSE(shown.content.dismissOnLock);
    EXPECT_FALSE(shown.content.dismissOnUnlock);
    ASSERT_TRUE(alert::respond(shown.identifier, alert::kResponseDefault));
    EXPECT_EQ(first.wait(), true);

    Value known = knownAccessories();
    ASSERT_TRUE(known.get("A1B2C3D4"));
    EXPECT_EQ(known.get("A1B2C3D4")->get("displayName")->stringValue(), "Speaker");
    EXPECT_TRUE(known.get("A1B2C3D4")->get("authorized")->boolValue());
    EXPECT_EQ(ACCAuthorizationManager::sharedManager()->authorizationStatusForCertSerial("A1B2C3D4"),
              kACCAuthorizationStatusAuthorized);

    // The next request is answered on the caller's thread, without an alert.
    Answer second;
    request("A1B2C3D4", std::string("Speaker"), false, second);
    ASSERT_TRUE(second.authorized.has_value());
    EXPECT_TRUE(*second.authorized);
    EXPECT_EQ(second.thread, std::this_thread::get_id());
    EXPECT_TRUE(alert::shownAlerts().empty());
}

TEST_F(AuthorizationTest, ARefusalStoresNothingAndTheUserIsAskedAgain) {
    Answer answer;
    request("0F0F0F0F", std::nullopt, true, answer);
    auto shown = nextAlert();
    // No name: the texts without one; an accessory that provides power may only charge.
    EXPECT_EQ(shown.content.header, "[Internal Only]\nAllow the accessory to use this Wristlet?");
    EXPECT_EQ(shown.content.message, "An unnamed accessory wants your Wristlet.");
    EXPECT_EQ(shown.content.alternateButton, "Charge Only");
    ASSERT_TRUE(alert::respond(shown.identifier, alert::kResponseAlternate));
    EXPECT_EQ(answer.wait(), false);
    EXPECT_TRUE(knownAccessories().isNull() || !knownAccessories().get("0F0F0F0F"));

    Answer again;
    request("0F0F0F0F", std::nullopt, false, again);
    auto second = nextAlert();
    EXPECT_EQ(second.content.alternateButton, "Don't Allow");
    ASSERT_TRUE(alert::respond(second.identifier, alert::kResponseDefault));
    EXPECT_EQ(again.wait(), true);
    // Allowed without a name, it is stored with an empty one.
    EXPECT_EQ(knownAccessories().get("0F0F0F0F")->get("displayName")->stringValue(), "");
}

TEST_F(AuthorizationTest, ASecondRequestCancelsTheFirstAlert) {
    Answer first, second;
    request("CAFE0001", std::string("Dock"), false, first);
    auto firstAlert = nextAlert();
    request("CAFE0001", std::string("Dock"), false, second);
    EXPECT_EQ(first.wait(), false);
    ASSERT_TRUE(waitUntil([&] {
        auto shown = alert::shownAlerts();
        return shown.size() == 1 && shown[0].identifier != firstAlert.identifier;
    }));
    auto secondAlert = alert::shownAlerts().front();
    EXPECT_FALSE(alert::respond(firstAlert.identifier, alert::kResponseDefault));
    ASSERT_TRUE(alert::respond(secondAlert.identifier, alert::kResponseDefault));
    EXPECT_EQ(second.wait(), true);
    EXPECT_TRUE(knownAccessories().get("CAFE0001")->get("authorized")->boolValue());
    EXPECT_TRUE(waitUntil([] { return ACCAuthorizationManager::sharedManager()->pendingAlertCount() == 0; }));
}

TEST_F(AuthorizationTest, AnswersGivenTogetherAreAllRemembered) {
    constexpr int kAccessories = 8;
    std::vector<std::unique_ptr<Answer>> answers;
    for (int i = 0; i < kAccessories; ++i) {
        answers.push_back(std::make_unique<Answer>());
        request(platform::format("BEEF%04X", i), platform::format("Accessory %d", i), false, *answers.back());
    }
    std::vector<alert::ShownAlert> shown;
    ASSERT_TRUE(waitUntil([&] {
        shown = alert::shownAlerts();
        return shown.size() == kAccessories;
    }));
    std::vector<std::thread> users;
    for (const auto &a : shown) users.emplace_back([id = a.identifier] { alert::respond(id, alert::kResponseDefault); });
    for (auto &t : users) t.join();
    for (auto &a : answers) EXPECT_EQ(a->wait(), true);
    Value known = knownAccessories();
    ASSERT_TRUE(known.isDictionary());
    EXPECT_EQ(known.asDictionary()->size(), static_cast<size_t>(kAccessories));
}

TEST_F(AuthorizationTest, StoredAnswersAndMalformedEntries) {
    Value::Dictionary known;
    known["DEAD0001"] = Value(Value::Dictionary{{"displayName", Value("Old")}, {"authorized", Value(false)}});
    known["DEAD0002"] = Value("not a dictionary");
    known["DEAD0003"] = Value(Value::Dictionary{{"displayName", Value(7)}, {"authorized", Value(int64_t{1})}});
    ASSERT_TRUE(platform::prefs::setValue(kACCAuthorizationDomain, kACCKnownAccessoriesKey, Value(known)));
    auto manager = ACCAuthorizationManager::sharedManager();
    EXPECT_EQ(manager->authorizationStatusForCertSerial("DEAD0001"), kACCAuthorizationStatusRefused);
    EXPECT_EQ(manager->authorizationStatusForCertSerial("DEAD0002"), kACCAuthorizationStatusUnknown);
    EXPECT_EQ(manager->authorizationStatusForCertSerial("DEAD0003"), kACCAuthorizationStatusAuthorized);
    auto entry = ACCAccessoryAuthorizationStore::sharedStore().authorizationEntryForCertSerial("DEAD0003");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->displayName());

    Answer refused;
    request("DEAD0001", std::string("Old"), false, refused);
    ASSERT_TRUE(refused.authorized.has_value());
    EXPECT_FALSE(*refused.authorized);
    EXPECT_EQ(ACCAccessoryAuthorizationStore::sharedStore().storedAccessories()->size(), 2u);
    EXPECT_EQ(ACCAccessoryAuthorizationStore::sharedStore().storedCertSerialStrings()->size(), 3u);

    ACCAccessoryAuthorizationEntry noSerial;
    EXPECT_FALSE(ACCAccessoryAuthorizationStore::sharedStore().storeAccessory(&noSerial));
}

TEST_F(AuthorizationTest, BypassIsHonouredOnlyOnAnInternalBuildWithoutTheSigningFuse) {
    ASSERT_TRUE(platform::prefs::setValue(kACCAuthorizationDomain, "bypassAuthorization", Value(true)));
    // A shipping device (the default facts) asks the user all the same.
    EXPECT_FALSE(ACCAuthorizationManager::sharedManager()->bypassAuthorization());
    Answer asked;
    request("B0B0B0B0", std::nullopt, false, asked);
    auto shown = nextAlert();
    ASSERT_TRUE(alert::respond(shown.identifier, alert::kResponseAlternate));
    EXPECT_EQ(asked.wait(), false);

    // An internal build: every accessory passes at once and nothing is stored.
    corvel::testing::TempRoot internal;
    Value facts = Value::dictionary();
    facts.set("InternalBuild", true);
    facts.set("SigningFuse", false);
    ASSERT_TRUE(platform::paths::makeDirectories(internal.resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(internal.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Xml));
    ASSERT_TRUE(platform::prefs::setValue(kACCAuthorizationDomain, "bypassAuthorization", Value(true)));
    EXPECT_TRUE(ACCAuthorizationManager::sharedManager()->bypassAuthorization());
    Answer passed;
    request("B0B0B0B0", std::nullopt, false, passed);
    ASSERT_TRUE(passed.authorized.has_value());
    EXPECT_TRUE(*passed.authorized);
    EXPECT_TRUE(knownAccessories().isNull());
}

TEST_F(AuthorizationTest, ARefusalDuringIdentificationFailsTheConnection) {
    using testing::TestIdentityConnection;
    using testing::TestIdentityPort;
    ASSERT_TRUE(platform::accauth::testing::installAccessoryAnchor());
    for (alert::Response response : {alert::kResponseDefault, alert::kResponseAlternate}) {
        SCOPED_TRACE(static_cast<int>(response));
        auto c = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 1, Acp2MsgHandlerTable());
        c->askUser = true;
        c->onMainQueue([&] {
            c->AuthStatus()->skipAuthenticationAsCTAPassForCertCapsCertSerial(
                std::nullopt, response == alert::kResponseDefault ? "11110000" : "22220000");
        });
        ASSERT_TRUE(waitUntil([&] { return c->identificationState() == kAcp2IdentStateStarted; }));
        c->receive(*testing::goodDeclaration());
        EXPECT_EQ(c->identificationState(), kAcp2IdentStateDeclared);
        auto shown = nextAlert();
        ASSERT_TRUE(alert::respond(shown.identifier, response));
        if (response == alert::kResponseDefault) {
            EXPECT_TRUE(waitUntil([&] { return c->identificationState() == kAcp2IdentStateIdentified; }));
            EXPECT_EQ(c->failures.load(), 0);
        } else {
            // Refused, the accessory is not left waiting in state 1.
            EXPECT_TRUE(waitUntil([&] { return c->failures.load() == 1; }));
            EXPECT_EQ(c->identificationState(), kAcp2IdentStateDeclared);
        }
        c->tearDown();
    }
}

}  // namespace
}  // namespace accessory
