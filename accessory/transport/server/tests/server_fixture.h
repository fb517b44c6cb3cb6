#pragma once
// The server tests' fixture: one data root for the whole test program (the
// notify broker a process first talks to stays its broker), a registry
// daemon in this process with the device's own connector (an accessory
// manager on primary port 1) and a fresh server per test, and a run of the
// main run loop while waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/alert/alert.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory::test {

inline corvel::testing::TempRoot &sharedRoot() { return corvel::testing::processTempRoot(); }

inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Every entitlement a server test plays a peer with: accylinkd, a
// client-port app, the registry's device simulator and controller, and the
// alert service's poster.
inline bool writeTestPolicy() {
    namespace dr = platform::devreg;
    return corvel::testing::writeEntitlementPolicy(
        sharedRoot(), {{selfExecutable(),
                        {{kACPTransportClientEntitlement, true},
                         {kACPClientPortEntitlement, true},
                         {dr::kPublishEntitlement, true},
                         {dr::kModifyEntitlement, true},
                         {dr::kControlEntitlement, true},
                         {platform::alert::kPostEntitlement, true},
                         {platform::alert::kRespondEntitlement, true}}}});
}

inline void writeDeviceFacts(const platform::Value::Dictionary &facts) {
    auto &root = sharedRoot();
    ASSERT_TRUE(platform::paths::makeDirectories(root.resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"),
                                                     platform::Value(facts), platform::plist::Format::Binary));
}

// Runs the main run loop until the condition holds.
inline bool pumpUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
    }
    return true;
}

inline void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

// Runs the main run loop until the condition holds without moving a test
// clock: what is ready runs, no deadline is passed on the way (a registry
// request's time-out among them).
inline bool pumpUntilAtThisTime(const std::function<bool()> &condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the main run loop until what the queue holds now has run.
inline bool pumpPast(const std::shared_ptr<platform::dispatch::Queue> &queue) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    queue->async([done] { *done = true; });
    return pumpUntilAtThisTime([&] { return done->load(); });
}

class ServerTest : public ::testing::Test {
  protected:
    using Manager = platform::devreg::SimulatedAccessoryManager;

    // Facts and policy are written before the server reads them.
    virtual platform::Value::Dictionary deviceFacts() { return {{kACPPlenarCapabilityFact, true}}; }

    void SetUp() override {
        sharedRoot();
        ASSERT_TRUE(writeTestPolicy());
        writeDeviceFacts(deviceFacts());
        platform::Error error;
        daemon_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
        primary_ = publishManager({});
        ASSERT_TRUE(primary_);
        server_ = ACPTransportServer::sharedACPTransportServer();
    }
    void TearDown() override {
        if (server_) server_->deleteOvrinIDBusRoots();
        if (server_) server_->shutdownQueue()->sync([this] { server_->bringdownPlatform(); });
        ACPTransportServer::releaseSharedACPTransportServer();
        server_.reset();
        for (auto s : services_) platform::devreg::IOObjectRelease(s);
        services_.clear();
        managers_.clear();
        primary_.reset();
        if (daemon_) daemon_->cancel();
    }

    std::shared_ptr<Manager> publishManager(Manager::Description description) {
        platform::devreg::IOReturn status = 0;
        auto m = Manager::publish(std::move(description), &status);
        EXPECT_TRUE(m) << std::hex << status;
        if (m) managers_.push_back(m);
        return m;
    }
    // The server's view of a manager: a registry handle (released at the end).
    platform::devreg::io_service_t service(const std::shared_ptr<Manager> &m) {
        namespace dr = platform::devreg;
        dr::io_service_t s =
            dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(m->entryID()));
        if (s) services_.push_back(s);
        return s;
    }
    static size_t countPower(const std::shared_ptr<Manager> &m, int32_t mode) {
        size_t n = 0;
        for (int32_t p : m->powerHistory()) n += p == mode ? 1 : 0;
        return n;
    }

    std::shared_ptr<platform::devreg::server::Daemon> daemon_;
    std::shared_ptr<Manager> primary_;
    std::vector<std::shared_ptr<Manager>> managers_;
    std::vector<platform::devreg::io_service_t> services_;
    std::shared_ptr<ACPTransportServer> server_;
};

}  // namespace accessory::test
