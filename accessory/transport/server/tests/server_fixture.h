#pragma once
// The server tests' fixture: one data root for the whole test program (the
// notify broker a process first talks to stays its broker), a fresh
// simulated registry and a fresh server per test, and a run of the main
// run loop while waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "accessory/transport/server/transport_server.h"
#include "platform/dispatch/runloop.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory::test {

inline corvel::testing::TempRoot &sharedRoot() {
    static auto *root = new corvel::testing::TempRoot;  // outlives every test
    return *root;
}

inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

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

class ServerTest : public ::testing::Test {
  protected:
    // Facts and policy are written before the server reads them.
    virtual platform::Value::Dictionary deviceFacts() { return {{kACPPlenarCapabilityFact, true}}; }

    void SetUp() override {
        sharedRoot();
        writeDeviceFacts(deviceFacts());
        devreg::DeviceRegistry::shared().reset();
        server_ = ACPTransportServer::sharedACPTransportServer();
    }
    void TearDown() override {
        if (server_) server_->shutdownQueue()->sync([this] { server_->bringdownPlatform(); });
        ACPTransportServer::releaseSharedACPTransportServer();
        server_.reset();
    }

    devreg::DeviceRegistry &registry() { return devreg::DeviceRegistry::shared(); }
    devreg::Service primary() { return registry().accessoryManagerForPrimaryPort(1); }
    size_t countPower(devreg::Service s, int32_t mode) {
        size_t n = 0;
        for (auto [service, m] : registry().powerHistory()) n += (service == s && m == mode) ? 1 : 0;
        return n;
    }

    std::shared_ptr<ACPTransportServer> server_;
};

}  // namespace accessory::test
