#include "companion/setup/pairing/kw_advertising_controller.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "companion/setup/tests/setup_test_support.h"
#include "companion/setup/app/setup_log.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/named.h"
#include "platform/log/log.h"
#include "platform/pairing/tr_constants.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::pairing;
using testing::drainMain;
using testing::FakeRegistry;
using testing::NotificationRecorder;

class AdvertisingControllerTest : public ::testing::Test {
  protected:
    // Named notifications go through a broker of this case's own: no other
    // process's posts reach its controller.
    corvel::testing::TempRoot root_;
    void SetUp() override {
        clock = dispatch::TestClock::install();
        registry = std::make_shared<FakeRegistry>();
        keys = KWOutOfBandKeyManager::create();
    }
    std::shared_ptr<KWAdvertisingController> make() {
        auto c = KWAdvertisingController::createWithRegistry(registry, keys);
        drainMain();
        return c;
    }
    void statusChanged(KWAdvertisingController &c, int64_t s, int64_t compat) {
        registry->status_ = s;
        registry->compatibility_ = compat;
        c._tikoRegistryStatusChanged({});
        drainMain();
    }

    std::unique_ptr<dispatch::TestClock> clock;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<KWOutOfBandKeyManager> keys;
    NotificationRecorder notes{{KWAdvertisingControllerGeneratedName, KWAdvertisingControllerPairingStarted,
                                KWAdvertisingControllerPairingFailed, KWAdvertisingControllerUnpairingStarted,
                                KWAdvertisingControllerUnpairingFinished}};
};

TEST_F(AdvertisingControllerTest, NameIsFiveRandomDigitsAndThreeCodes) {
    std::set<std::string> digits;
    for (int i = 0; i < 20; ++i) {
        std::string name = KWAdvertisingController::_generateRandomStringOfLength(5);
        ASSERT_EQ(name.size(), 8u);
        for (int d = 0; d < 5; ++d) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(name[size_t(d)]))) << name;
        EXPECT_EQ(name.substr(5), "112");  // version 1, material 1, size 2 by default
        digits.insert(name.substr(0, 5));
    }
    EXPECT_GT(digits.size(), 15u);
}

TEST_F(AdvertisingControllerTest, OutOfBandAdvertisingUnderTheNameMadeOnce) {
    auto c = make();
    c->setSecurePairingEnabled(false);
    c->setSecurePairingEnabled(false);  // pending: no second request
    drainMain();
    ASSERT_EQ(registry->calls.size(), 1u);
    const std::string name = c->advertisingName();
    EXPECT_EQ(registry->calls[0], "oob " + name);
    EXPECT_EQ(notes.count(KWAdvertisingControllerGeneratedName), 1u);
    registry->complete();
    registry->status_ = 1;
    registry->compatibility_ = 1;
    clock->advance(std::chrono::seconds(1));  // the re-check finds it confirmed
    EXPECT_EQ(registry->calls.size(), 1u);

    // Passcode mode re-advertises under the same name; back to the confirmed mode does nothing.
    c->setSecurePairingEnabled(true);
    ASSERT_EQ(registry->calls.size(), 2u);
    EXPECT_EQ(registry->calls[1], "pin " + name);
    registry->complete();
    c->setSecurePairingEnabled(true);
    EXPECT_EQ(registry->calls.size(), 2u);
    c->endAdvertising();
    EXPECT_EQ(registry->calls.back(), "abort user-request");
    EXPECT_EQ(notes.count(KWAdvertisingControllerGeneratedName), 1u);
}

TEST_F(AdvertisingControllerTest, ReconcilingFollowsTheRegistryRows) {
    struct Case {
        int64_t s, c;
        bool wanted, disabled;
        const char *call;     // what the registry is asked, or ""
        bool unpairingAfter;  // starting from unpairing in progress
    } cases[] = {
        {5, 0, true, true, "", true},       // disabled: keep unpairing, clear the key
        {5, 0, true, false, "", false},
        {2, 0, true, false, "oob", false},
        {2, 0, true, true, "", false},
        {2, 0, false, false, "", false},
        {1, 1, false, false, "abort", true},
        {1, 1, false, true, "", true},
        {1, 1, true, false, "", true},      // the mode the registry confirmed: nothing
        {4, 4, true, false, "", false},
    };
    for (const auto &k : cases) {
        registry = std::make_shared<FakeRegistry>();
        auto c = make();
        keys->setOOBKey(Bytes{1, 2, 3});
        c->setUnpairingInProgress(true);
        registry->status_ = k.s;
        registry->compatibility_ = k.c;
        if (k.disabled) c->_pairingStarted();
        if (k.wanted) {
            // Wanted without reconciling: the registry is not idle.
            registry->status_ = 4;
            c->beginAdvertising();
            c->setUnpairingInProgress(true);
            if (k.disabled) c->_pairingStarted();
            registry->status_ = k.s;
        }
        registry->calls.clear();
        c->_forceTRPairingMode();
        drainMain();
        std::string call = registry->calls.empty() ? "" : registry->calls.front().substr(0, registry->calls.front().find(' '));
        EXPECT_EQ(call, k.call) << k.s << "/" << k.c << " wanted " << k.wanted << " disabled " << k.disabled;
        EXPECT_EQ(c->unpairingInProgress(), k.unpairingAfter) << k.s << "/" << k.c << " disabled " << k.disabled;
        if (k.s == 5 && k.disabled) {
            EXPECT_FALSE(keys->oobKey());
        }
    }
}

TEST_F(AdvertisingControllerTest, PairingStartedPostsOncePerAttempt) {
    auto c = make();
    c->_pairingStarted();
    c->_pairingStarted();
    drainMain();
    EXPECT_EQ(notes.count(KWAdvertisingControllerPairingStarted), 1u);
    EXPECT_TRUE(c->disabledUntilTikoRegistryReset());
    // The cross-process signal reaches it on the main queue.
    c->setUnpairingInProgress(true);
    c->setUnpairingInProgress(false);  // a new attempt
    ASSERT_EQ(notify::post(TRPairedDeviceRegistryIsBeginningToPairNotification), notify::kStatusOK);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return notes.count(KWAdvertisingControllerPairingStarted) == 2; }));
}

TEST_F(AdvertisingControllerTest, FailureThenUnpairingFinishedAndAdvertisingAgain) {
    auto c = make();
    c->beginAdvertising();
    registry->complete();
    registry->status_ = 1;
    registry->compatibility_ = 1;
    Value info = Value::dictionary();
    info.set(TRPairedDeviceRegistryErrorKey, Value("wrong key"));
    notify::Center::defaultCenter().post(TRPairedDeviceRegistryDeviceDidFailToPairNotification, nullptr, info);
    drainMain();
    EXPECT_EQ(notes.count(KWAdvertisingControllerPairingFailed), 1u);
    EXPECT_EQ(notes.lastInfo(), info);
    EXPECT_EQ(notes.count(KWAdvertisingControllerUnpairingStarted), 0u);
    EXPECT_TRUE(c->unpairingInProgress());
    EXPECT_TRUE(c->pairingFailed());

    registry->calls.clear();
    notify::Center::defaultCenter().post(TRPairedDeviceRegistryStatusDidChangeNotification);  // back to idle
    registry->status_ = 2;
    registry->compatibility_ = 0;
    notify::Center::defaultCenter().post(TRPairedDeviceRegistryStatusDidChangeNotification);
    drainMain();
    EXPECT_EQ(notes.count(KWAdvertisingControllerUnpairingFinished), 1u);
    EXPECT_FALSE(c->pairingFailed());
    EXPECT_TRUE(registry->calls.empty());  // still disabled when it first saw idle
    statusChanged(*c, 2, 0);
    ASSERT_EQ(registry->calls.size(), 1u);
    EXPECT_EQ(registry->calls[0].substr(0, 3), "oob");
}

TEST_F(AdvertisingControllerTest, StartingWhileTheRegistryUnpairs) {
    registry->status_ = 5;
    auto c = make();
    EXPECT_TRUE(c->disabledUntilTikoRegistryReset());
    EXPECT_TRUE(c->unpairingInProgress());
    EXPECT_EQ(notes.count(KWAdvertisingControllerUnpairingStarted), 1u);
    c->beginAdvertising();  // status 5, disabled: nothing
    EXPECT_TRUE(registry->calls.empty());
    statusChanged(*c, 2, 0);
    EXPECT_TRUE(registry->calls.empty());
    EXPECT_FALSE(c->unpairingInProgress());
    EXPECT_EQ(notes.count(KWAdvertisingControllerUnpairingFinished), 1u);
    statusChanged(*c, 2, 0);
    EXPECT_EQ(registry->calls.size(), 1u);
}

TEST_F(AdvertisingControllerTest, AnAdvertiseErrorResetsTheFlow) {
    auto c = make();
    int resets = 0;
    c->setResetHandler([&] { ++resets; });
    c->beginAdvertising();
    registry->complete(Error::make(TRErrorDomain, TRErrorBusy, "busy"));
    drainMain();
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(c->pendingAdvertisingStateChange());
}

TEST_F(AdvertisingControllerTest, RequestsCarryTheDeviceAndNoSecretIsLogged) {
    log::MemorySink sink;
    registry->device = TRDevice::createWithDictionary(Value(Value::Dictionary{{"id", Value("phone-1")}}));
    auto c = make();
    Value info = Value::dictionary();
    info.set(TRPairedDeviceRegistryPasscodeKey, Value("724519"));
    notify::Center::defaultCenter().post(TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, nullptr, info);
    EXPECT_TRUE(c->securePairingEnabled());
    EXPECT_TRUE(c->disabledUntilTikoRegistryReset());
    ASSERT_TRUE(c->pairingDevice());
    c->setUnpairingInProgress(true);
    drainMain();
    EXPECT_EQ(notes.lastInfo().get(TRPairedDeviceRegistryDeviceKey)->stringValue(), "phone-1");
    Value key = Value::dictionary();
    key.set(TRPairedDeviceRegistryOOBKeyKey, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    keys->oobKeyDidChange(notify::Notification{TRPairedDeviceRegistryOOBKeyDidChangeNotification, nullptr, key, nullptr});
    EXPECT_EQ(keys->oobKey(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    KWSetupLog("%s", c->description());
    EXPECT_TRUE(sink.contains("KWAdvertisingController = { name=("));
    for (const char *secret : {"724519", "DEADBEEF", "deadbeef", "222 173"}) EXPECT_FALSE(sink.contains(secret)) << secret;
}

class KeyObserver : public KWOOBKeyObserver {
  public:
    void oobKeyDidChange(const Bytes &key) override { seen.push_back(key); }
    std::vector<Bytes> seen;
};

TEST(OutOfBandKeyManager, EveryChangeReachesLiveObserversInOrder) {
    auto keys = KWOutOfBandKeyManager::create();
    auto a = std::make_shared<KeyObserver>(), b = std::make_shared<KeyObserver>();
    keys->addObserver(a);
    keys->addObserver(b);
    {
        auto gone = std::make_shared<KeyObserver>();
        keys->addObserver(gone);
    }
    keys->setOOBKey({1});
    keys->setOOBKey({1});  // the same key tells them again
    keys->removeObserver(b);
    keys->setOOBKey({2});
    EXPECT_EQ(a->seen, (std::vector<Bytes>{{1}, {1}, {2}}));
    EXPECT_EQ(b->seen, (std::vector<Bytes>{{1}, {1}}));
    keys->clear();
    EXPECT_FALSE(keys->oobKey());
    // A key longer than any the registry makes is not taken.
    Value big = Value::dictionary();
    big.set(TRPairedDeviceRegistryOOBKeyKey, Bytes(65, 7));
    keys->oobKeyDidChange(notify::Notification{TRPairedDeviceRegistryOOBKeyDidChangeNotification, nullptr, big, nullptr});
    EXPECT_FALSE(keys->oobKey());
    EXPECT_EQ(a->seen.size(), 3u);
}

}  // namespace
}  // namespace companion
