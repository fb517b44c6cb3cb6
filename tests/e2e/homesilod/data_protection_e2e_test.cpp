// homesilod's data-protection changes with the device locked: corvel-keystored
// holds a device bag with a passcode, corvel-shelld knows the app (a signed
// test app reporting its own state), the launcher starts homesilod, and a
// signed installer asks for the class through the container library.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ks = platform::keystore;
using corvel::testing::ChildProcess;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kApp = "com.ex.e2e.protected";
constexpr const char *kClassKey = "com.ovrin.BundlePlacement.ContentProtectionClass";

platform::Bytes passcode() { return {'1', '3', '5', '7', '9', '0'}; }

class HomesilodDataProtectionE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca",
                                                            platform::trust::kCodeSigningAnchorsFolder));
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), {{ks::kClientEntitlement, true}, {platform::shell::kControlEntitlement, true}}},
                    {HOMESILOD_PATH, {{platform::shell::kTerminationEntitlement, true}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "homesilod", HOMESILOD_LAUNCH_PLIST, HOMESILOD_PATH));

        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
        ks::CallOutput out;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode())},
                                            std::nullopt, &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem, {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))),
                                                                        ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        shelld_ = ChildProcess::start(SHELLD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::shell::kShellServiceName));
        }));
        ASSERT_NO_FATAL_FAILURE(startLauncher());
        installer_ = sign(TEST_PEER_PATH, "com.ex.e2e.installer", {{"com.ovrin.private.HomeSiloManager.allowed", true}});
        // The app's data container, with a file in it.
        auto replies = ask({Value(Value::Dictionary{{"Command", Value(uint64_t{0})},
                                                    {"ContainerClass", Value(uint64_t{2})},
                                                    {"UserID", Value(uint64_t{501})},
                                                    {"Identifier", Value(kApp)},
                                                    {"CreateIfNecessary", Value(true)}})});
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(code(replies[0]), 1u) << replies[0].description();
        container_ = replies[0].get("ReplyPath")->stringValue();
        std::ofstream(container_ + "/Documents/note") << "x";
    }
    void TearDown() override {
        for (auto *p : {&app_, &launcher_, &shelld_, &store_}) {
            if (!p->running()) continue;
            p->signal(SIGTERM);
            EXPECT_TRUE(p->wait(20s));
        }
        platform::notify::testing::stopBroker();
    }

    // A launcher that cannot hold homesilod's sockets (a path past
    // sun_path) says why and ends: the wait ends with it.
    void startLauncher() {
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        const std::string socket = platform::ipc::serviceSocketPath("com.ovrin.homesilod");
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket) || !launcher_.running(); }));
        ASSERT_TRUE(corvel::testing::socketAccepting(socket)) << "the launcher ended";
    }
    std::string sign(const std::string &program, const std::string &identifier, Value::Dictionary entitlements) {
        const std::string path = root_.path() + "/signed-" + identifier;
        fs::copy_file(program, path);
        EXPECT_TRUE(corvel::testing::signWithToolAsTestSigner(CODESIGN_TOOL_PATH, path, identifier, std::move(entitlements)))
            << identifier;
        return path;
    }
    // The installer sends the requests; it is left running (its replies
    // are read with replies()).
    ChildProcess startAsking(std::vector<Value> requests, const std::string &name) {
        const std::string in = root_.path() + "/" + name + ".in.plist";
        Value::Array all(requests.begin(), requests.end());
        EXPECT_TRUE(platform::plist::writeFileAtomically(in, Value(std::move(all)), platform::plist::Format::Xml));
        return ChildProcess::start(installer_, {in, root_.path() + "/" + name + ".out.plist"});
    }
    std::vector<Value> replies(ChildProcess &asking, const std::string &name) {
        auto status = asking.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        auto r = platform::plist::readFile(root_.path() + "/" + name + ".out.plist");
        if (!r || !r->isArray()) return {};
        return std::vector<Value>(r->asArray()->begin(), r->asArray()->end());
    }
    std::vector<Value> ask(std::vector<Value> requests) {
        auto p = startAsking(std::move(requests), "ask");
        return replies(p, "ask");
    }
    static Value setClass(int64_t cls) {
        return Value(Value::Dictionary{{"Command", Value(uint64_t{21})},
                                       {"ContainerClass", Value(uint64_t{2})},
                                       {"UserID", Value(uint64_t{501})},
                                       {"Identifier", Value(kApp)},
                                       {"DataProtectionClass", Value(cls)},
                                       {"RetryIfLocked", Value(true)}});
    }
    static uint64_t code(const Value &reply) {
        const Value *e = reply.get("ReplyError");
        return e ? e->uintValue() : 0;
    }
    // The app, signed as kApp, running and known to the shell.
    void runApp() {
        const std::string app = sign(SHELL_APP_PATH, kApp, {});
        const std::string out = root_.path() + "/app.out";
        app_ = ChildProcess::start(app, {out, std::to_string(platform::shell::kApplicationStateForeground)});
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(out) == "reported\n"; }));
    }
    std::string pendingFile() const {
        for (const auto &e : fs::recursive_directory_iterator(root_.path()))
            if (e.path().filename() == std::string(kApp) + "-2-501.plist" &&
                e.path().parent_path().filename() == "PendingUpdates")
                return e.path().string();
        return "";
    }
    int recordedClass() const {
        auto m = platform::plist::readFile(container_ + "/.com.ovrin.home_silo_manager.metadata.plist");
        const Value *info = m ? m->get("HSMMetadataInfo") : nullptr;
        const Value *cls = info ? info->get(kClassKey) : nullptr;
        return cls ? static_cast<int>(cls->intValue(-1)) : 0;
    }
    int classOf(const std::string &path) const {
        int c = -1;
        EXPECT_EQ(ks::getProtectionClassOfPath(path, &c, false), 0);
        return c;
    }
    uint32_t lock() { return ks::Client::shared().call(ks::kSelectorLockNow, {ks::Argument::handle(0)}); }
    // How many first attempts found the device locked (homesilod's log, all
    // its files).
    size_t retriesLogged() const {
        const std::string dir = root_.path() + "/var/root/Library/Logs/HomeSiloManager";
        size_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            const std::string text = corvel::testing::readFile(e.path().string());
            for (size_t at = 0; (at = text.find("Retrying container protection update", at)) != std::string::npos; ++at)
                ++n;
        }
        return n;
    }
    uint32_t unlock() {
        return ks::Client::shared().call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode())});
    }

    corvel::testing::TempRoot root_;
    ChildProcess store_, shelld_, launcher_, app_;
    std::string installer_, container_;
};

TEST_F(HomesilodDataProtectionE2E, WhileLockedTheChangeWaitsForTheUnlockThenEndsTheAppAndReplies) {
    runApp();
    ASSERT_EQ(lock(), ks::kKeyStoreSuccess);
    auto asking = startAsking({setClass(1)}, "locked");
    ASSERT_TRUE(waitUntil([&] { return !pendingFile().empty() && retriesLogged() == 1; }));
    EXPECT_TRUE(asking.running());  // no reply yet
    EXPECT_TRUE(app_.running());
    EXPECT_EQ(classOf(container_ + "/Documents/note"), ks::kProtectionClassUnrecorded);

    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    auto got = replies(asking, "locked");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(code(got[0]), 1u) << got[0].description();
    auto status = app_.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(classOf(container_ + "/Documents"), 1);
    EXPECT_EQ(classOf(container_ + "/Documents/note"), 1);
    EXPECT_EQ(recordedClass(), 1);
    EXPECT_TRUE(pendingFile().empty());
    // The app is held off no longer.
    EXPECT_TRUE(waitUntil([] { return platform::shell::terminationAssertions().empty(); }));
}

TEST_F(HomesilodDataProtectionE2E, ANewerRequestEndsTheOlderWith69) {
    ASSERT_EQ(lock(), ks::kKeyStoreSuccess);
    auto older = startAsking({setClass(1)}, "older");
    ASSERT_TRUE(waitUntil([&] { return !pendingFile().empty() && retriesLogged() == 1; }));
    const std::string first = corvel::testing::readFile(pendingFile());
    // The same class again: while locked it waits too, and its file replaces
    // the older one's.
    auto newer = startAsking({setClass(1)}, "newer");
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(pendingFile()) != first && retriesLogged() == 2; }));
    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    auto a = replies(older, "older"), b = replies(newer, "newer");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(code(a[0]), 69u);
    EXPECT_EQ(code(b[0]), 1u);
    EXPECT_EQ(recordedClass(), 1);
    EXPECT_EQ(classOf(container_ + "/Documents/note"), 1);
    EXPECT_TRUE(pendingFile().empty());
}

TEST_F(HomesilodDataProtectionE2E, ARestartWhileWaitingResumesFromThePendingFile) {
    ASSERT_EQ(lock(), ks::kKeyStoreSuccess);
    auto asking = startAsking({setClass(1)}, "before");
    ASSERT_TRUE(waitUntil([&] { return !pendingFile().empty() && retriesLogged() == 1; }));
    launcher_.signal(SIGTERM);
    ASSERT_TRUE(launcher_.wait(20s));
    replies(asking, "before");  // the connection ended without an answer
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    // Started again by any request, it picks the change up and waits again.
    auto listing = ask({Value(Value::Dictionary{{"Command", Value(uint64_t{1})},
                                                {"ContainerClass", Value(uint64_t{2})},
                                                {"UserID", Value(uint64_t{501})}})});
    ASSERT_EQ(listing.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return retriesLogged() == 2; }));  // waits again
    EXPECT_FALSE(pendingFile().empty());
    EXPECT_EQ(recordedClass(), 0);
    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    ASSERT_TRUE(waitUntil([&] { return pendingFile().empty(); }));
    ASSERT_TRUE(waitUntil([&] { return recordedClass() == 1; }));
    EXPECT_EQ(classOf(container_ + "/Documents/note"), 1);
}

}  // namespace
