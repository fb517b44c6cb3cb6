#pragma once
// The registry daemon in the test process, which may publish entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "tests/support/test_support.h"

namespace accessory::test {

// Null, with the failure added to the test, when it does not start.
inline std::shared_ptr<platform::devreg::server::Daemon> startPublishingRegistry(
    const corvel::testing::TempRoot &root) {
    namespace dr = platform::devreg;
    if (!corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::read_symlink("/proc/self/exe").string(), {{dr::kPublishEntitlement, true}}}})) {
        ADD_FAILURE() << "no entitlement policy";
        return nullptr;
    }
    platform::Error error;
    auto daemon = dr::server::Daemon::create({}, &error);
    if (!daemon) ADD_FAILURE() << error.description();
    return daemon;
}

}  // namespace accessory::test
