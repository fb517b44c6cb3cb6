/*
 * Sets up what the consent tests run against: a trust anchor, an entitlement policy for the test
 * binary, the two servers, and child processes whose executables are signed during the test. The
 * usual path is makeBundle, install, run, then peerOf on the child's pid and accessRequest, which
 * calls the daemon's handler directly on the calling thread. The folders, policies and signed
 * copies all hang off root_, so the base fixture is set up first and torn down last. Effects of a
 * request are read from its reply and from the access table.
 */
#pragma once
// Signed test apps in a fresh root, the app registry and the alert service
// in process, and the requests a client sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/codesign/code_signature.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/shell/app_states.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "system/consent/client.h"
#include "system/consent/dispatch.h"
#include "platform/prefs/prefs.h"
#include "system/consent/access.h"
#include "system/consent/tests/consent_fixture.h"

namespace sys::testing {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
namespace cs = platform::codesign;
namespace trust = platform::trust;
using corvel::testing::ChildProcess;
using platform::Value;

class ClientTest : public ConsentTest {
  protected:
    void SetUp() override {
        ConsentTest::SetUp();
        ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
        // The policy is keyed by the resolved path of the test binary, because installs, alerts
        // and answers come from this process; the child apps only sleep.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(),
                     {{reg::kInstallEntitlement, Value(true)},
                      {platform::alert::kPostEntitlement, Value(true)},
                      {platform::alert::kRespondEntitlement, Value(true)},
                      {platform::shell::kControlEntitlement, Value(true)},
                      {platform::shell::kTerminationEntitlement, Value(true)}}}}));
        server_ = reg::AppRegistryServer::createWithListener(
            platform::ipc::Listener::create(reg::kServiceName, platform::dispatch::Queue::createSerial("test.registry")));
        ASSERT_TRUE(server_);
        alerts_ = platform::alert::AlertServer::createWithListener(platform::ipc::Listener::create(
            platform::alert::kServiceName, platform::dispatch::Queue::createSerial("test.alerts")));
        ASSERT_TRUE(alerts_);
    }
    void TearDown() override {
        // Googletest runs TearDown even after a failed assertion in SetUp, so either server may
        // still be null here.
        if (alerts_) alerts_->cancel();
        if (server_) server_->cancel();
        ConsentTest::TearDown();
    }

    // A bundle at the device folder holding a signed copy of sleep; its path.
    std::string makeBundle(const std::string &deviceFolder, const std::string &identifier,
                           const std::string &signedAs, Value::Dictionary entitlements = {},
                           Value::Dictionary extraInfo = {}, const std::string &program = "/bin/sleep") {
        // identifier goes into Info.plist and signedAs into the signature. Tests pass two
        // different values to build an app that claims another's name.
        const std::string folder = root_.resolve(deviceFolder);
        fs::create_directories(folder);
        Value::Dictionary info{{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "runner"}};
        // Extra keys are applied last, so they can replace the two defaults as well as add to
        // them.
        for (auto &[key, value] : extraInfo) info[key] = value;
        // EXPECT is used in this helper because a fatal ASSERT needs a function that returns void,
        // and this one returns the path.
        EXPECT_TRUE(platform::plist::writeFileAtomically(folder + "/Info.plist", Value(info), platform::plist::Format::Xml));
        const std::string exe = folder + "/runner";
        // The program is copied first and the copy is signed in place, so the system's own file
        // stays as it is. Overwriting lets a bundle be built again at the same folder.
        fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
        cs::SigningRequest request;
        request.identifier = signedAs;
        request.entitlements = std::move(entitlements);
        cs::SigningIdentity id;
        auto chain = trust::testing::authorityChain("codesigning-signer");
        id.certificate = chain.at(0);
        id.privateKey = trust::testing::authorityKey("codesigning-signer");
        // The chain starts with the signer's own certificate; the rest follow as intermediates. An
        // empty chain already throws at chain.at(0) above.
        id.intermediates.assign(chain.begin() + 1, chain.end());
        request.identity = id;
        platform::Error error;
        EXPECT_TRUE(cs::signCode(exe, request, &error)) << error.localizedDescription();
        // Resolved, so that it compares equal to the /proc link that run() polls.
        return fs::canonical(exe).string();
    }
    void install(const std::string &identifier, const std::string &name, const std::string &deviceFolder,
                 const std::string &exe, const std::string &containing = {}) {
        reg::ApplicationRecord record{identifier, name, {}, {}};
        // The folder is stored as the device path, while the executable is stored as the full path
        // under the test root.
        record.bundleFolder = deviceFolder;
        record.executable = exe;
        // A containing app turns the record into an extension's; without one the kind keeps its
        // default.
        if (!containing.empty()) {
            record.kind = reg::kKindExtension;
            record.containingAppIdentifier = containing;
        }
        ASSERT_TRUE(reg::installApplication(record));
    }
    ChildProcess run(const std::string &exe) {
        ChildProcess child = ChildProcess::start(exe, {"30"});
        // Until exec has happened, the child's /proc entry still names the test binary, and a
        // client looked up then would be taken for the wrong program. The error_code overload
        // turns a missing entry into an empty path, so the poll goes on instead of throwing.
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec).string() == exe;
        }));
        return child;
    }
    std::string app() {
        const std::string exe = makeBundle("/Applications/Cam.app", "com.example.cam", "com.example.cam");
        install("com.example.cam", "Cam", "/Applications/Cam.app", exe);
        return exe;
    }

    std::shared_ptr<reg::AppRegistryServer> server_;
    std::shared_ptr<platform::alert::AlertServer> alerts_;
};

// The process must be alive, since the optional token is dereferenced unchecked. The callback
// answers yes to the manager entitlement alone, and only when manager is true; entitlements signed
// into a bundle are not reflected here.
inline RequestPeer peerOf(pid_t pid, bool manager = false) {
    RequestPeer peer;
    peer.token = *cs::AuditToken::ofProcess(pid);
    peer.hasEntitlement = [manager](std::string_view name) { return manager && name == kCNSManagerEntitlement; };
    return peer;
}

// Returns when the handler does, so a request that puts up a prompt blocks its caller until the
// alert ends. Entries in extra are set last and can replace the function or service. A refused
// request shows as an empty reply.
inline Value accessRequest(const RequestPeer &peer, const std::string &service, Value::Dictionary extra = {}) {
    Value request = Value::Dictionary{{"function", "CNSAccessRequest"}, {"service", service}};
    for (auto &[key, value] : extra) request.set(key, value);
    Value reply = Value::Dictionary{};
    consentd_handle_request(peer, request, reply);
    return reply;
}

// A missing key reads as false, so a false flag alone does not tell a denial from an empty reply.
inline bool flag(const Value &reply, const char *key) { return reply.get(key) && reply.get(key)->boolValue(); }

inline int64_t rowCount(const char *where) {
    // Stays -1 if the statement yields no row, so a failed query cannot pass for a count of zero.
    // The condition is pasted in as SQL; "1" counts the whole table.
    int64_t out = -1;
    db_statement((std::string("SELECT count(*) FROM access WHERE ") + where).c_str(), nullptr,
                 [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
    return out;
}

}  // namespace sys::testing
