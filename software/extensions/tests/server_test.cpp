#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/ipc/listener.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/tests/exd_fixture.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = EXDServer::createForTesting(root_.path() + "/annotations");
        ASSERT_EQ(platform::notify::registerCheck(kEXDAnnotationChangeNotification, &token_), 0u);
        posts();
    }
    void TearDown() override { platform::notify::cancel(token_); }
    // Posts since the last call (at most one is told apart per check, so
    // each step checks at once).
    bool posts() {
        bool posted = false;
        platform::notify::check(token_, &posted);
        return posted;
    }
    std::shared_ptr<EXDPlugIn> plugIn(const char *uuid) {
        auto data = test::lsData();
        data.uuid = Value::Uuid::fromString(uuid);
        return EXDPlugIn::createWithLSData(data);
    }
    std::shared_ptr<EXDNbxClient> client(int pid) {
        return EXDNbxClient::createForTesting(pid, "/x", [](const Value &) {}, server_);
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<EXDServer> server_;
    int token_ = -1;
};

constexpr const char *kA = "00000000-0000-4000-8000-00000000000A";
constexpr const char *kB = "00000000-0000-4000-8000-00000000000B";

TEST_F(ServerTest, HoldsBlockTheirPlugInsUntilReleasedByToken) {
    auto host = client(7);
    Value::Uuid token = Value::Uuid::random();
    server_->addHold(std::make_shared<EXDPlugInHold>(token, std::vector{plugIn(kA)}, host));
    EXPECT_TRUE(posts());
    EXPECT_TRUE(server_->holdOnPlugIn(*plugIn(kA)));
    EXPECT_FALSE(server_->holdOnPlugIn(*plugIn(kB)));
    server_->unholdToken(Value::Uuid::random());
    EXPECT_FALSE(posts());
    EXPECT_EQ(server_->holdCount(), 1u);
    server_->unholdToken(token);
    EXPECT_TRUE(posts());
    EXPECT_FALSE(server_->holdOnPlugIn(*plugIn(kA)));
}

TEST_F(ServerTest, DeadClientReleasesEveryHoldItTook) {
    auto dying = client(8);
    auto other = client(9);
    for (int i = 0; i < 3; ++i)
        server_->addHold(std::make_shared<EXDPlugInHold>(Value::Uuid::random(), std::vector{plugIn(kA)}, dying));
    server_->addHold(std::make_shared<EXDPlugInHold>(Value::Uuid::random(), std::vector{plugIn(kB)}, other));
    posts();
    dying->dead();
    EXPECT_TRUE(posts());
    EXPECT_EQ(server_->holdCount(), 1u);
    EXPECT_FALSE(server_->holdOnPlugIn(*plugIn(kA)));
    EXPECT_TRUE(server_->holdOnPlugIn(*plugIn(kB)));
    EXPECT_FALSE(dying->acceptWork());
}

TEST_F(ServerTest, StopReleasesHoldsAndPostsEvenWithNone) {
    server_->stop();
    EXPECT_TRUE(posts());
    server_->addHold(std::make_shared<EXDPlugInHold>(Value::Uuid::random(), std::vector{plugIn(kA)}, client(3)));
    posts();
    server_->stop();
    EXPECT_TRUE(posts());
    EXPECT_EQ(server_->holdCount(), 0u);
}

TEST_F(ServerTest, ExclusionsAreReadAfreshFromTheUserPreferences) {
    EXPECT_FALSE(server_->userPrefs().exclusions());
    Value::Array rules{Value(Value::Dictionary{{"QFExtensionIdentifier", Value("com.ovrin.hidden")}})};
    ASSERT_TRUE(platform::prefs::setValue(kEXDUserPrefsDomain, kEXDExclusionsKey, Value(rules)));
    auto read = server_->userPrefs().exclusions();
    ASSERT_TRUE(read);
    EXPECT_EQ(Value(*read), Value(rules));
}

TEST_F(ServerTest, PathDecoderTable) {
    const std::string real = root_.path() + "/real";
    std::filesystem::create_directories(real);
    std::filesystem::create_symlink(real, root_.path() + "/link");
    struct Case {
        const char *name;
        Value paths;
        bool ok;
        uint64_t code;
        std::string message;
        std::vector<std::pair<std::string, bool>> seen;
    } cases[] = {
        {"absent", Value(), false, 4, "invalid request format", {}},
        {"not an array", Value("/x"), false, 4, "invalid request format", {}},
        {"element not a string", Value(Value::Array{Value(1)}), false, 4, "invalid request format", {}},
        {"relative", Value(Value::Array{Value("rel/x")}), false, 9, "absolute path required: rel/x", {}},
        {"too long", Value(Value::Array{Value("/" + std::string(PATH_MAX, 'a'))}), false, 9, "", {}},
        {"link resolved, missing passed on",
         Value(Value::Array{Value(root_.path() + "/link"), Value("/no/such/thing")}),
         true,
         0,
         "",
         {{std::filesystem::canonical(real).string(), true}, {"/no/such/thing", false}}},
    };
    for (Case &c : cases) {
        std::vector<Value> replies;
        auto host = EXDNbxClient::createForTesting(1, "/x", [&](const Value &r) { replies.push_back(r); });
        Value request(Value::Dictionary{{"request", Value("add")}, {"version", Value(3)}});
        if (!c.paths.isNull()) request.set("paths", c.paths);
        Transaction transaction(request, host);
        std::vector<std::pair<std::string, bool>> seen;
        bool ok = transaction.processPaths([&](const std::string &path, bool resolved) {
            seen.emplace_back(path, resolved);
            return true;
        });
        EXPECT_EQ(ok, c.ok) << c.name;
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
        if (c.ok) {
            EXPECT_FALSE(replies[0].get("errorcode")) << c.name;
            continue;
        }
        EXPECT_EQ(replies[0].get("errorcode")->uintValue(), c.code) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(replies[0].get("error")->stringValue(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace software


namespace software {
namespace {

// A host connected in this process, with the entitlements the policy gives
// this test program.
TEST(ClientEntitlementsTest, WideningEntitlementsCountOnlyAsBooleanTrue) {
    corvel::testing::TempRoot root;
    Value::Dictionary granted{{kEXDManagerEntitlement, Value("yes")},
                              {kEXDProvideEnvironmentEntitlement, Value(true)},
                              {"com.ovrin.some-host", Value("any string")},
                              {"com.ovrin.security.sandboxed", Value(true)}};
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::canonical("/proc/self/exe").string(), granted}}));
    auto server = EXDServer::createForTesting(root.path() + "/annotations");
    std::mutex mutex;
    std::shared_ptr<EXDNbxClient> client;
    auto listener = platform::ipc::Listener::create("com.ovrin.test.extensions-client",
                                                    platform::dispatch::Queue::createSerial("nbx"));
    ASSERT_TRUE(listener);
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::lock_guard lock(mutex);
        client = EXDNbxClient::createWithConnectionServer(event.peer, server);
    });
    listener->activate();
    auto host = platform::ipc::Connection::createForService("com.ovrin.test.extensions-client", nullptr);
    host->setEventHandler([](const Value &) {});
    host->activate();
    Value reply = host->sendWithReplySync(Value(Value::Dictionary{{"request", Value("x")}, {"version", Value(3)}}),
                                          std::chrono::seconds(10));
    EXPECT_EQ(reply.get("errorcode")->uintValue(), 4u);
    std::shared_ptr<EXDNbxClient> seen;
    {
        std::lock_guard lock(mutex);
        seen = client;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pid(), getpid());
    EXPECT_FALSE(seen->hasBooleanEntitlement(kEXDManagerEntitlement));
    EXPECT_TRUE(seen->hasEntitlement(kEXDManagerEntitlement));
    EXPECT_TRUE(seen->hasBooleanEntitlement(kEXDProvideEnvironmentEntitlement));
    EXPECT_TRUE(seen->hasEntitlement("com.ovrin.some-host"));
    EXPECT_FALSE(seen->hasEntitlement("com.ovrin.not-granted"));
    EXPECT_TRUE(seen->isSandboxed());
    host->cancel();
    listener->cancel();
}

}  // namespace
}  // namespace software
