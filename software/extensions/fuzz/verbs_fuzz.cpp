// Any bytes as a request dictionary (every verb: paths, uuids, annotations,
// environments, both lock forms), dispatched to a server over an app registry in memory
// with two plug-ins, for a client with or without the manager entitlement:
// every request gets exactly one reply (a hold that ends instances replies
// from another queue, and is waited for).

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/tests/fake_workspace.h"
#include "tests/support/fuzz_folder.h"

namespace {

struct Rig {
    std::shared_ptr<software::test::FakeWorkspace> workspace = std::make_shared<software::test::FakeWorkspace>();
    std::shared_ptr<software::EXDServer> server;
    std::vector<std::string> uuids;
    Rig() {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzFolder folder("extensions-verbs-fuzz");
        auto a = software::test::registryRecord("com.ovrin.a", "1");
        auto b = software::test::registryRecord("com.ovrin.b", "2", "", {{"com.ovrin.developer.replace-plugin", platform::Value("com.ovrin.a")}});
        workspace->records = {a, b};
        server = software::EXDServer::createForTesting(folder.path() + "/annotations", workspace);
        server->setTerminator([](const std::string &, const std::string &) { return 3; });
        // "ready" adds nothing with the launcher and asks no consentd; a
        // hold asks no shell whether its plug-ins are busy.
        server->setEnabler([](const platform::codesign::AuditToken &, const std::string &, const platform::Value &) { return 0; });
        server->setConsentLookup([](const std::string &) { return std::nullopt; });
        server->setBusyLookup([](const std::vector<std::string> &) { return platform::Value::Array{}; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig *rig = new Rig();
    if (size < 1) return 0;
    auto request = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
    if (!request || !request->isDictionary()) return 0;
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto client = software::EXDNbxClient::createForTesting(
        7, "/Apps/Host.app/Host", [replies](const platform::Value &) { ++*replies; }, rig->server);
    platform::Value::Dictionary entitlements;
    if (data[0] & 1) entitlements[software::kEXDManagerEntitlement] = platform::Value(true);
    if (data[0] & 2) entitlements[software::kEXDProvideEnvironmentEntitlement] = platform::Value(true);
    client->setEntitlementsForTesting(std::move(entitlements));
    software::Transaction transaction(*request, client);
    transaction.dispatch();
    for (int i = 0; i < 2000 && replies->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (replies->load() != 1) std::abort();
    // Holds end with their client; nothing builds up across inputs.
    client->dead();
    return 0;
}
