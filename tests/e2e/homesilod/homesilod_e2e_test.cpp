// homesilod as its peers meet it: the launcher starts it at the first
// request, and programs signed with corvel-codesign (their identifiers and
// entitlements in their signatures) ask it through the container library.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/containers/containers.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace containers = platform::containers;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kAllowed = "com.ovrin.private.HomeSiloManager.allowed";
constexpr const char *kMetadata = ".com.ovrin.home_silo_manager.metadata.plist";

class HomesilodE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca",
                                                            platform::trust::kCodeSigningAnchorsFolder));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "homesilod", HOMESILOD_LAUNCH_PLIST, HOMESILOD_PATH));
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-keystored"));
        }));
        ASSERT_NO_FATAL_FAILURE(startLauncher());
    }
    void TearDown() override {
        stopLauncher();
        if (store_.running()) {
            store_.signal(SIGTERM);
            EXPECT_TRUE(store_.wait(20s));
        }
    }

    // A launcher that cannot hold homesilod's sockets (a path past
    // sun_path) says why and ends: the wait ends with it.
    void startLauncher() {
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        const std::string socket = platform::ipc::serviceSocketPath(containers::kServiceName);
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket) || !launcher_.running(); }));
        ASSERT_TRUE(corvel::testing::socketAccepting(socket)) << "the launcher ended";
    }
    void stopLauncher() {
        if (!launcher_.running()) return;
        launcher_.signal(SIGTERM);
        EXPECT_TRUE(launcher_.wait(20s));
    }

    // A copy of the test peer signed as identifier with the entitlements.
    std::string signedPeer(const std::string &identifier, Value::Dictionary entitlements = {}) {
        const std::string path = root_.path() + "/peer-" + identifier;
        if (fs::exists(path)) return path;
        fs::copy_file(TEST_PEER_PATH, path);
        EXPECT_TRUE(corvel::testing::signWithToolAsTestSigner(CODESIGN_TOOL_PATH, path, identifier, std::move(entitlements)))
            << identifier;
        return path;
    }
    // The replies of the peer to the requests, in order.
    std::vector<Value> ask(const std::string &peer, std::vector<Value> requests) {
        const std::string in = root_.path() + "/requests.plist", out = root_.path() + "/replies.plist";
        fs::remove(out);
        Value::Array all(requests.begin(), requests.end());
        EXPECT_TRUE(platform::plist::writeFileAtomically(in, Value(std::move(all)), platform::plist::Format::Xml));
        auto p = ChildProcess::start(peer, {in, out});
        auto status = p.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        auto replies = platform::plist::readFile(out);
        if (!replies || !replies->isArray()) return {};
        return std::vector<Value>(replies->asArray()->begin(), replies->asArray()->end());
    }
    static Value request(uint64_t command, Value::Dictionary keys = {}) {
        keys["Command"] = Value(command);
        return Value(std::move(keys));
    }
    static Value createOrLookup(uint64_t cls, bool transient = false, std::optional<std::string> id = std::nullopt) {
        Value::Dictionary keys{{"ContainerClass", Value(cls)},
                               {"UserID", Value(uint64_t{1})},
                               {"CreateIfNecessary", Value(true)},
                               {"Transient", Value(transient)}};
        if (id) keys["Identifier"] = Value(*id);
        return request(0, std::move(keys));
    }
    static uint64_t code(const Value &reply) {
        const Value *e = reply.get("ReplyError");
        return e ? e->uintValue() : 0;
    }
    // A UUID crosses the peer's property list as its text.
    static std::string uuid(const Value &reply) {
        const Value *u = reply.get("ReplyUUID");
        if (!u) return "";
        if (auto v = u->asUuid()) return v->string();
        return u->stringValue();
    }
    static std::string path(const Value &reply) {
        const Value *p = reply.get("ReplyPath");
        return p ? p->stringValue() : "";
    }

    corvel::testing::TempRoot root_;
    ChildProcess store_;
    ChildProcess launcher_;
};

TEST_F(HomesilodE2E, AnAppsDataContainerIsMadeUnderTheMobileHomeAndFoundAgain) {
    const std::string app = signedPeer("com.ex.e2e.app");
    auto replies = ask(app, {createOrLookup(2), createOrLookup(2)});
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(code(replies[0]), 1u) << replies[0].description();
    EXPECT_FALSE(replies[0].get("ReplyExisted")->boolValue());
    EXPECT_EQ(replies[0].get("ReplyIdentifier")->stringValue(), "com.ex.e2e.app");
    const std::string dir = path(replies[0]);
    const std::string home = fs::weakly_canonical(root_.resolve("/private/var/mobile")).string();
    EXPECT_EQ(fs::path(dir).parent_path().string(), home + "/Containers/Data/Application");
    EXPECT_TRUE(fs::exists(dir + "/" + kMetadata));
    auto subdirs = containers::standardSubdirectoryNames(2);
    for (const auto &name : *subdirs) EXPECT_TRUE(fs::is_directory(dir + "/" + name)) << name;
    auto metadata = platform::plist::readFile(dir + "/" + kMetadata);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->get("HSMMetadataIdentifier")->stringValue(), "com.ex.e2e.app");
    EXPECT_EQ(metadata->get("HSMMetadataUUID")->stringValue(), uuid(replies[0]));
    EXPECT_EQ(uuid(replies[0]).size(), 36u);
    // Found again: the same container.
    ASSERT_EQ(code(replies[1]), 1u);
    EXPECT_TRUE(replies[1].get("ReplyExisted")->boolValue());
    EXPECT_EQ(uuid(replies[1]), uuid(replies[0]));
    EXPECT_EQ(path(replies[1]), dir);
    // The staging folder is empty: the container was renamed out of it.
    EXPECT_TRUE(fs::is_empty(home + "/Library/Caches/com.ovrin.homesilod/Staging"));
}

TEST_F(HomesilodE2E, ATransientContainerIsNewEachTimeAndTheOldGoesThroughDeathRow) {
    const std::string app = signedPeer("com.ex.e2e.app");
    auto replies = ask(app, {createOrLookup(2, true), createOrLookup(2, true)});
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(code(replies[0]), 1u);
    ASSERT_EQ(code(replies[1]), 1u);
    EXPECT_NE(uuid(replies[0]), uuid(replies[1]));
    EXPECT_FALSE(fs::exists(path(replies[0])));
    // The death-row pass the lookup started deletes it there.
    const std::string dead = root_.resolve("/private/var/root/Library/Caches/com.ovrin.homesilod/Dead");
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return fs::is_empty(dead); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fs::exists(path(replies[1])));
}

TEST_F(HomesilodE2E, SystemContainersByEntitlementAndUnderTheirFixedName) {
    const std::string daemon =
        signedPeer("com.ex.e2e.daemon", {{"com.ovrin.security.system-container", Value(true)}});
    const std::string other = signedPeer("com.ex.e2e.other");
    auto mine = ask(daemon, {request(15)});
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(code(mine[0]), 1u) << mine[0].description();
    const std::string root = fs::weakly_canonical(root_.resolve("/private/var/containers/Data/System")).string();
    EXPECT_EQ(fs::path(path(mine[0])).parent_path().string(), root);
    auto theirs = ask(other, {request(15), request(15, {{"Identifier", Value("com.ex.e2e.daemon")}}),
                              request(15, {{"Identifier", Value("com.ovrin.mapdatad")}})});
    ASSERT_EQ(theirs.size(), 3u);
    EXPECT_EQ(code(theirs[0]), 55u);
    EXPECT_EQ(code(theirs[1]), 55u);
    // A well-known system container: anyone reaches it, at its fixed name.
    ASSERT_EQ(code(theirs[2]), 1u) << theirs[2].description();
    EXPECT_EQ(path(theirs[2]), root + "/com.ovrin.mapdatad");
}

TEST_F(HomesilodE2E, WhatACallerWithoutEntitlementsIsServed) {
    const std::string app = signedPeer("com.ex.e2e.plain");
    auto replies = ask(app, {request(1, {{"ContainerClass", Value(uint64_t{2})}, {"UserID", Value(uint64_t{1})}}),
                             request(31), request(uint64_t{1} << 32), request(13), request(16), request(28),
                             request(0, {{"ContainerClass", Value(uint64_t{2})}, {"UserID", Value(uint64_t{1})},
                                         {"Identifier", Value("com.ex.someone.else")}, {"CreateIfNecessary", Value(true)}}),
                             request(18), request(19)});
    ASSERT_EQ(replies.size(), 9u);
    EXPECT_EQ(code(replies[0]), 55u);
    EXPECT_EQ(code(replies[1]), 49u);
    EXPECT_EQ(code(replies[2]), 49u);
    // Group containers of its own groups (none): an empty dictionary.
    for (size_t i : {3, 4}) {
        EXPECT_EQ(code(replies[i]), 1u) << i;
        EXPECT_TRUE(replies[i].get("ReplyGroupContainerDict") && replies[i].get("ReplyGroupContainerDict")->isDictionary());
    }
    EXPECT_EQ(code(replies[5]), 11u);  // served: its user-managed assets, but it has no data container
    EXPECT_EQ(code(replies[6]), 55u);  // another app's container
    EXPECT_EQ(code(replies[7]), 55u);
    EXPECT_EQ(code(replies[8]), 55u);
}

TEST_F(HomesilodE2E, CodeSigningInformationIsRegisteredAndReadAlsoAfterARestart) {
    const std::string installer = signedPeer("com.ex.e2e.installer", {{kAllowed, Value(true)}});
    const Value info(Value::Dictionary{
        {"com.ovrin.HomeSiloManager.Entitlements",
         Value(Value::Dictionary{{"com.ovrin.security.application-groups", Value("group.com.ex.e2e")}})},
        {"Extra", Value(int64_t{7})}});
    auto replies = ask(installer, {request(18, {{"Identifier", Value("com.ex.e2e.installed")},
                                                {"CodeSigningInfo", info},
                                                {"OptionsDictionary",
                                                 Value(Value::Dictionary{{"com.ovrin.HomeSiloManager.DataContainerClass",
                                                                          Value(uint64_t{2})}})}}),
                                   request(19, {{"Identifier", Value("com.ex.e2e.installed")}}),
                                   request(19, {{"Identifier", Value("com.ex.e2e.never")}})});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(code(replies[0]), 1u) << replies[0].description();
    ASSERT_EQ(code(replies[1]), 1u);
    EXPECT_EQ(*replies[1].get("ReplyInfoDictionary"), info);
    EXPECT_EQ(code(replies[2]), 21u);
    stopLauncher();
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    auto again = ask(installer, {request(19, {{"Identifier", Value("com.ex.e2e.installed")}})});
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(code(again[0]), 1u);
    EXPECT_EQ(*again[0].get("ReplyInfoDictionary"), info);
}

TEST_F(HomesilodE2E, ARequestWithoutAReplyContextClosesItsConnection) {
    auto connection = platform::ipc::Connection::createForService(containers::kServiceName, nullptr);
    ASSERT_TRUE(connection);
    // Shared with the handler, which still hears the cancel after the test.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    connection->setEventHandler([closed](const Value &event) {
        if (platform::ipc::isErrorEvent(event)) *closed = true;
    });
    connection->activate();
    ASSERT_TRUE(connection->send(request(0)));
    EXPECT_TRUE(waitUntil([&] { return closed->load(); }));
    connection->cancel();
}

}  // namespace
