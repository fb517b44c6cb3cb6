#pragma once
// What the plug-in's tests share: a data root whose entitlement policy lets
// this test program publish and drive devices and play both ends of the
// health-daemon link; the device registry in this process; a run-loop
// thread as the plug-in host keeps for devices; the simulated older sensor
// and its device object; and analytics read back from the store.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "heartrate/peer/vigorlite_peer.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/analytics/analytics.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/sensor/simulated_nacrel_sensor.h"
#include "tests/support/test_support.h"

namespace heartrate::testing {

inline platform::Value::Dictionary pluginTestEntitlements(bool healthDaemon = true) {
    using platform::Value;
    Value::Dictionary d{{platform::devreg::kPublishEntitlement, Value(true)},
                        {platform::devreg::kModifyEntitlement, Value(true)},
                        {platform::devreg::kControlEntitlement, Value(true)},
                        {kPlugInHostEntitlement, Value(true)},
                        {kControlEntitlement, Value(true)}};
    if (healthDaemon) d[kHealthDaemonEntitlement] = Value(true);
    return d;
}

inline std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A thread with a run loop.
class LoopThread {
  public:
    LoopThread() {
        std::promise<platform::dispatch::RunLoop *> p;
        auto f = p.get_future();
        thread_ = std::thread([&p] {
            platform::dispatch::RunLoop &l = platform::dispatch::RunLoop::current();
            p.set_value(&l);
            l.run();
        });
        loop = f.get();
    }
    ~LoopThread() {
        loop->stop();
        thread_.join();
    }
    platform::dispatch::RunLoop *loop;

  private:
    std::thread thread_;
};

class PlugInFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{selfPath(), pluginTestEntitlements()}}));
        platform::Error error;
        daemon = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
    }
    void TearDown() override {
        sensor.reset();
        if (daemon) daemon->cancel();
        // What the plug-in gathered goes to this case's store now: the flush
        // it scheduled would otherwise find the store under the root of a
        // later case, while that case sets or restores it.
        platform::analytics::flush();
    }

    // The simulated sensor, published.
    void startSensor(platform::sensor::SimulatedNacrelSensor::Options options = {}) {
        platform::devreg::IOReturn status = platform::devreg::kIOReturnError;
        sensor = platform::sensor::SimulatedNacrelSensor::create(options, &status);
        ASSERT_TRUE(sensor) << platform::devreg::ioReturnName(status);
    }
    std::shared_ptr<platform::hid::HIDDevice> hidDevice(uint64_t entryID) {
        using namespace platform::devreg;
        io_service_t s = IOServiceGetMatchingService(kIOMasterPortDefault, IORegistryEntryIDMatching(entryID));
        auto d = platform::hid::HIDDevice::create(s);
        IOObjectRelease(s);
        return d;
    }
    std::shared_ptr<platform::sensor::AENacrelFerroxDevice> deviceObject() {
        return platform::sensor::AENacrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
            hidDevice(sensor->entryID()), loop.loop, {});
    }
    // A health-daemon peer in this process on the link's service (or another name).
    std::shared_ptr<VigorlitePeer> startPeer(VigorlitePeer::Options options = {},
                                             const std::string &service = kVigorliteServiceName) {
        platform::Error error;
        auto listener = platform::ipc::Listener::create(service, nullptr, &error);
        EXPECT_TRUE(listener) << error.description();
        return VigorlitePeer::create(listener, std::move(options));
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<platform::devreg::server::Daemon> daemon;
    LoopThread loop;
    std::unique_ptr<platform::sensor::SimulatedNacrelSensor> sensor;
};

// A scalar or distribution key of the analytics store, with what this
// process gathered so far written out first.
inline int64_t scalar(const std::string &key) {
    platform::analytics::flush();
    return platform::analytics::scalarValue(key).value_or(0);
}
inline std::vector<double> distribution(const std::string &key) {
    platform::analytics::flush();
    return platform::analytics::distributionValues(key);
}

}  // namespace heartrate::testing
