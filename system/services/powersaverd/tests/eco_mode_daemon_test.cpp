#include "system/services/powersaverd/eco_mode_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive/error_object.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/shell/shell_services.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace devreg = platform::devreg;
namespace runtime = platform::runtime;
using platform::Bytes;
using platform::Value;
using runtime::Id;

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Value text(const std::string &s) { return Value(Bytes(s.begin(), s.end())); }

class EcoModeDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        grant(Value(true));
        platform::Error error;
        registry_ = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
        daemon_ = sys::WHLEcoModeDaemon::createWithListener(nullptr);
        daemon_->setPairedCheck([this] { return paired_; });
    }
    void TearDown() override {
        daemon_.reset();
        if (registry_) registry_->cancel();
    }
    // The test process's entitlements: the registry's writes and, when
    // given, the daemon's own with that value.
    void grant(const Value &daemonValue) {
        Value::Dictionary mine{{devreg::kNVRAMWriteEntitlement, Value(true)},
                               {devreg::kModifyEntitlement, Value(true)}};
        if (!daemonValue.isNull()) mine[sys::kEcoModeEntitlement] = daemonValue;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfExecutable(), mine}}));
    }
    Value nvram(const char *key) {
        auto options = devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
        Value v = devreg::IORegistryEntryCreateCFProperty(options, key);
        devreg::IOObjectRelease(options);
        return v;
    }
    Value serviceProperty(const Value &matching, const char *key) {
        auto service = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
        Value v = devreg::IORegistryEntryCreateCFProperty(service, key);
        devreg::IOObjectRelease(service);
        return v;
    }
    Value pmu(const char *key) { return serviceProperty(devreg::IOServiceMatching("OvrinPMU"), key); }
    Value powerSource(const char *key) {
        return serviceProperty(devreg::IOServiceMatching(devreg::kIOPMPowerSourceClass), key);
    }
    // Runs a call with a completion and gives the error it passed.
    template <class F>
    Id completed(F call) {
        bool called = false;
        Id error;
        call([&](Id e) {
            called = true;
            error = e;
        });
        EXPECT_TRUE(called);
        return error;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<devreg::server::Daemon> registry_;
    std::shared_ptr<sys::WHLEcoModeDaemon> daemon_;
    bool paired_ = true;
};

TEST_F(EcoModeDaemonTest, DisplayVariablesWrittenWhenPairedOrInDemoMode) {
    EXPECT_FALSE(completed([&](auto done) {
        daemon_->nbxSetInfo24hModeDeviceRotatedUpUtcOffsetCompletion(true, true, -300, done);
    }));
    EXPECT_EQ(nvram("quav-24h-mode"), text("1"));
    EXPECT_EQ(nvram("display-rotation"), text("0"));
    EXPECT_EQ(nvram("utc-offset"), text("-300"));
    daemon_->nbxSetDeviceRotatedUp(false);
    EXPECT_EQ(nvram("display-rotation"), text("1"));

    paired_ = false;
    daemon_->nbxSet24hMode(false);
    daemon_->nbxSetUtcOffset(60);
    EXPECT_EQ(nvram("quav-24h-mode"), text("1"));
    EXPECT_EQ(nvram("utc-offset"), text("-300"));

    platform::shell::WHLSSetRunningInStoreDemoMode(true);
    daemon_->nbxSetUtcOffset(60);
    EXPECT_EQ(nvram("utc-offset"), text("60"));
    platform::shell::WHLSSetRunningInStoreDemoMode(false);
}

TEST_F(EcoModeDaemonTest, ScreenOnTimeIsARunningSumWhateverThePairing) {
    paired_ = false;
    daemon_->nbxAddScreenOnDuration(30);
    EXPECT_EQ(nvram("screen-on-time"), text("30"));
    daemon_->nbxAddScreenOnDuration(30);
    EXPECT_EQ(nvram("screen-on-time"), text("60"));
    daemon_->nbxAddScreenOnDuration(-100);
    EXPECT_EQ(nvram("screen-on-time"), text("-40"));

    // A value of another type counts as 0.
    auto options = devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
    ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(options, "screen-on-time", Value(true)), devreg::kIOReturnSuccess);
    devreg::IOObjectRelease(options);
    platform::log::MemorySink sink;
    daemon_->nbxAddScreenOnDuration(7);
    EXPECT_TRUE(sink.contains("Unexpected value type in nvram"));
    EXPECT_EQ(nvram("screen-on-time"), text("7"));
}

TEST_F(EcoModeDaemonTest, ScreenOnTimesAddedFromSeveralConnectionsAtOnceAreAllCounted) {
    // Each connection's calls arrive on its own queue: as threads here.
    constexpr int kThreads = 4, kCalls = 25;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([this] {
            for (int k = 0; k < kCalls; ++k) daemon_->nbxAddScreenOnDuration(1);
        });
    for (auto &t : threads) t.join();
    const Value sum = nvram("screen-on-time");
    ASSERT_TRUE(sum.asData());
    EXPECT_EQ(std::string(sum.asData()->begin(), sum.asData()->end()), std::to_string(kThreads * kCalls));
}

TEST_F(EcoModeDaemonTest, EcoModeAndEraseSetThePMUAndDeleteTheVariables) {
    EXPECT_FALSE(completed([&](auto done) { daemon_->nbxSetEcoModeThermalTrapCompletion(true, true, done); }));
    EXPECT_EQ(pmu("IOPMUBootForcePrecharge"), Value(true));
    EXPECT_EQ(pmu("IOPMUBootForceThermalTrap"), Value(true));

    for (bool demo : {false, true}) {
        SCOPED_TRACE(demo);
        paired_ = !demo;  // the erase does not depend on the pairing
        platform::shell::WHLSSetRunningInStoreDemoMode(demo);
        auto options = devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
        for (const char *key : {"quav-24h-mode", "display-rotation", "utc-offset", "pwr-path", "screen-on-time"})
            ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(options, key, Value("1")), devreg::kIOReturnSuccess);
        devreg::IOObjectRelease(options);
        EXPECT_FALSE(completed([&](auto done) { daemon_->nbxObliterateSettings(done); }));
        for (const char *key : {"quav-24h-mode", "display-rotation", "utc-offset"}) EXPECT_TRUE(nvram(key).isNull());
        EXPECT_EQ(nvram("pwr-path").isNull(), demo);
        EXPECT_EQ(nvram("screen-on-time"), text("1"));
        EXPECT_EQ(pmu("IOPMUBootForcePrecharge"), Value(false));
        EXPECT_EQ(pmu("IOPMUBootForceThermalTrap"), Value(false));
    }
    platform::shell::WHLSSetRunningInStoreDemoMode(false);
}

TEST_F(EcoModeDaemonTest, ChargePathAlwaysAndLimitsOnlyWhenThrottling) {
    auto options = Value::Dictionary{{"ChargePowerPath", Value(int64_t{2})}, {"ChargeLimitVoltage", Value(int64_t{1})}};
    auto source = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                      devreg::IOServiceMatching(devreg::kIOPMPowerSourceClass));
    ASSERT_EQ(devreg::IORegistryEntrySetCFProperties(source, Value(options)), devreg::kIOReturnSuccess);
    devreg::IOObjectRelease(source);

    daemon_->nbxUpdatePowerSettingsForDemoModeWithChargeThrottlingChargeLimitVoltage(false, 4100);
    EXPECT_EQ(powerSource("ChargePowerPath").intValue(-1), 0);
    EXPECT_EQ(powerSource("ChargeLimitVoltage").intValue(-1), 1);
    daemon_->nbxUpdatePowerSettingsForDemoModeWithChargeThrottlingChargeLimitVoltage(true, 4100);
    EXPECT_EQ(powerSource("ChargeLimitVoltage").intValue(-1), 4100);
    EXPECT_EQ(powerSource("ChargeLimitDisplayOn").intValue(-1), 0);
    EXPECT_EQ(powerSource("ChargeLimitTBATMAX50"), Value(true));
}

TEST_F(EcoModeDaemonTest, CompletionGetsAnErrorWithoutThePMU) {
    registry_->cancel();
    registry_.reset();
    platform::log::MemorySink sink;
    Id error = completed([&](auto done) { daemon_->nbxSetEcoModeThermalTrapCompletion(true, false, done); });
    auto object = runtime::cast<platform::archive::QFError>(error);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->error().domain(), sys::kEcoModeErrorDomain);
    EXPECT_TRUE(sink.contains("Could not find PMU service"));
    EXPECT_TRUE(completed([&](auto done) { daemon_->nbxObliterateSettings(done); }));
}

TEST(EcoModeScreenOnSumTest, StoredTextPlusDuration) {
    constexpr long kMax = std::numeric_limits<long>::max(), kMin = std::numeric_limits<long>::min();
    struct Case {
        Value stored;
        int32_t duration;
        long sum;
        bool unexpected;
    };
    const Case cases[] = {
        {Value(), 30, 30, false},
        {text("30"), 30, 60, false},
        {text(" +12s"), 1, 13, false},
        {text("-40"), 0, -40, false},
        {text("abc"), 5, 5, false},
        {text(""), 5, 5, false},
        {text("99999999999999999999999"), 1, kMax, false},
        {text(std::to_string(kMax)), 1, kMax, false},
        {text(std::to_string(kMin)), -1, kMin, false},
        {Value("30"), 5, 5, true},
        {Value(int64_t{30}), 5, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.description());
        bool unexpected = !c.unexpected;
        EXPECT_EQ(sys::EcoModeScreenOnSum(c.stored, c.duration, &unexpected), c.sum);
        EXPECT_EQ(unexpected, c.unexpected);
    }
}

// Over the service: only a peer whose entitlement value is true is served.
TEST_F(EcoModeDaemonTest, PeersWithoutATrueEntitlementAreRefused) {
    const std::string service = "com.ovrin.whirlen.powersaverd.test." + std::to_string(getpid());
    platform::Error error;
    auto listener = platform::proxy::Listener::createWithServiceName(service, &error);
    ASSERT_TRUE(listener) << error.description();
    auto served = sys::WHLEcoModeDaemon::createWithListener(listener);
    ASSERT_TRUE(served);
    served->setPairedCheck([] { return true; });

    struct Case {
        const char *name;
        Value value;
        bool served;
    };
    const Case cases[] = {
        {"true", Value(true), true},     {"one", Value(int64_t{1}), true}, {"missing", Value(), false},
        {"false", Value(false), false},  {"string", Value("yes"), false},  {"zero", Value(int64_t{0}), false},
    };
    int32_t offset = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        grant(c.value);
        platform::log::MemorySink sink;
        auto connection = platform::proxy::Connection::createWithServiceName(service);
        connection->setRemoteObjectInterface(sys::WHLEcoModeDaemonNBXDelegateInterface());
        connection->resume();
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false, failed = false;
        ++offset;
        connection->remoteObjectProxy()->sendWithReply(
            runtime::selector("nbxSetInfo24hMode:deviceRotatedUp:utcOffset:completion:"),
            [&](const std::vector<Id> &, const std::optional<platform::Error> &e) {
                std::lock_guard lock(mutex);
                done = true;
                failed = e.has_value();
                changed.notify_all();
            },
            true, true, offset);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return done; }));
        }
        EXPECT_EQ(!failed, c.served);
        if (c.served) EXPECT_EQ(nvram("utc-offset"), text(std::to_string(offset)));
        else EXPECT_TRUE(sink.contains("No entitlement com.ovrin.whirlen.powersaverd"));
        connection->invalidate();
    }
    served.reset();
}

}  // namespace
