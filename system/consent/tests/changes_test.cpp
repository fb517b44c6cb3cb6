// Record changes: pruning, access set and reset, overrides, policies.
#include "system/consent/changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include "platform/log/log.h"
#include "platform/shell/shell_server.h"
#include "system/consent/tests/client_fixture.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
using corvel::testing::ChildProcess;
using platform::Value;
using namespace sys::testing;

using namespace std::chrono_literals;

class ChangesTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        shell_ = platform::shell::ShellServer::createWithListener(platform::ipc::Listener::create(
            platform::shell::kShellServiceName, platform::dispatch::Queue::createSerial("test.shell")));
        ASSERT_TRUE(shell_);
    }
    void TearDown() override {
        if (shell_) shell_->cancel();
        ClientTest::TearDown();
    }
    // A signed app (or plug-in of containing) that tells the shell it runs.
    ChildProcess runReporting(const std::string &folder, const std::string &identifier,
                              const std::string &containing = {}) {
        const std::string exe = makeBundle(folder, identifier, identifier, {}, {{"CFBundleVersion", "7"}}, SHELL_APP_PATH);
        install(identifier, identifier, folder, exe, containing);
        const std::string out = root_.resolve(folder) + "/reported";
        ChildProcess child = ChildProcess::start(exe, {out, std::to_string(platform::shell::kApplicationStateForeground)});
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::readFile(out) == "reported\n"; }));
        return child;
    }
    static Value request(const RequestPeer &peer, Value::Dictionary message) {
        Value reply = Value::Dictionary{};
        consentd_handle_request(peer, Value(std::move(message)), reply);
        return reply;
    }
    static bool ended(ChildProcess &child) {
        auto status = child.wait(10s);
        return status && WIFSIGNALED(*status);
    }
    RequestPeer manager() {
        RequestPeer peer;
        peer.token = *platform::codesign::AuditToken::ofProcess(::getpid());
        peer.hasEntitlement = [](std::string_view name) { return name == kCNSManagerEntitlement; };
        return peer;
    }

    std::shared_ptr<platform::shell::ShellServer> shell_;
};

TEST_F(ChangesTest, SettingAccessEndsTheRunningAppUnlessTheServiceIsRevocable) {
    ChildProcess app = runReporting("/Applications/Cam.app", "com.example.cam");
    Value reply = request(manager(), {{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceTwitter"},
                                      {"client", "com.example.cam"}, {"client_type", "bundle"}, {"granted", true}});
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_TRUE(platform::shell::reasonedTerminations().empty());
    EXPECT_TRUE(app.running());

    const uint64_t posts = access_changed_post_count();
    reply = request(manager(), {{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceCamera"},
                                {"client", "com.example.cam"}, {"client_type", "bundle"}, {"granted", true}});
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_TRUE(ended(app));
    auto ends = platform::shell::reasonedTerminations();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].reason, "Access to service kCNSServiceCamera changed.");
    EXPECT_EQ(ends[0].reasonNamespace, 11u);
    EXPECT_EQ(ends[0].flags, 0x81u);
    EXPECT_EQ(access_changed_post_count() - posts, 1u);
    EXPECT_EQ(rowCount("service = 'kCNSServiceCamera' AND client = 'com.example.cam' AND client_type = 0 AND "
                       "allowed = 1 AND prompt_count = 1 AND policy_id IS NULL"),
              1);

    // A path client: the row only.
    reply = request(manager(), {{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceCamera"},
                                {"client", "/usr/bin/tool"}, {"client_type", "path"}, {"granted", false}});
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_EQ(rowCount("client = '/usr/bin/tool' AND client_type = 1 AND allowed = 0"), 1);
    EXPECT_EQ(platform::shell::reasonedTerminations().size(), 1u);

    // Refused: no manager, an unknown service, no "granted".
    RequestPeer nobody = manager();
    nobody.hasEntitlement = [](std::string_view) { return false; };
    for (const auto &[peer, message] :
         std::vector<std::pair<RequestPeer, Value::Dictionary>>{
             {nobody, {{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceCamera"}, {"client", "x.y"},
                       {"client_type", "bundle"}, {"granted", true}}},
             {manager(), {{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceNone"}, {"client", "x.y"},
                          {"client_type", "bundle"}, {"granted", true}}},
             {manager(), {{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceCamera"}, {"client", "x.y"},
                          {"client_type", "bundle"}}}})
        EXPECT_TRUE(request(peer, message).empty());
    EXPECT_EQ(rowCount("client = 'x.y'"), 0);
}

TEST_F(ChangesTest, ResettingEveryServiceOfAnAppEndsItAndItsPluginsAndDeletesItsRows) {
    ChildProcess app = runReporting("/Applications/Cam.app", "com.example.cam");
    ChildProcess plugin = runReporting("/Applications/Cam.app/PlugIns/Share.appex", "com.example.cam.share",
                                       "com.example.cam");
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL),"
                              "('kCNSServicePhotos', 'com.example.cam', 0, 0, 1, NULL, NULL),"
                              "('kCNSServiceCamera', 'com.example.other', 0, 1, 1, NULL, NULL)"));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 5, NULL)"));
    platform::log::MemorySink sink;
    const bool debug = platform::log::debugEnabled();
    platform::log::setDebugEnabled(true);
    Value reply = request(manager(), {{"function", "CNSAccessResetInternal"}, {"service", "kCNSServiceAll"},
                                      {"client", "com.example.cam"}, {"client_type", "bundle"}});
    platform::log::setDebugEnabled(debug);
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_TRUE(ended(app));
    EXPECT_TRUE(ended(plugin));
    EXPECT_EQ(rowCount("client = 'com.example.cam'"), 0);
    EXPECT_EQ(rowCount("1"), 1);
    int64_t times = -1;
    db_statement("SELECT count(*) FROM access_times", nullptr, [&](sqlite3_stmt *s) { times = sqlite3_column_int64(s, 0); });
    EXPECT_EQ(times, 0);
    EXPECT_TRUE(sink.contains("VACUUM after DELETE of (kCNSServiceAll : com.example.cam)"));
    EXPECT_TRUE(sink.contains("Terminating com.example.cam["));
    // Once per stored service: the plug-in was asked to go twice, once it ran.
    ASSERT_TRUE(corvel::testing::waitUntil(
        [&] { return sink.contains("Terminating plugin com.example.cam.share of com.example.cam because access"); }));
    auto ends = platform::shell::reasonedTerminations();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].bundleID, "com.example.cam.share");
    EXPECT_EQ(ends[1].version, "7");

    // Everything of a service; then everything.
    reply = request(manager(), {{"function", "CNSAccessResetInternal"}, {"service", "kCNSServiceCamera"}});
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_EQ(rowCount("1"), 0);
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', '/bin/x', 1, 1, 1, NULL, NULL)"));
    EXPECT_TRUE(flag(request(manager(), {{"function", "CNSAccessResetInternal"}, {"service", "kCNSServiceAll"}}), "result"));
    EXPECT_EQ(rowCount("1"), 0);

    // Refused: an unknown service, no service.
    EXPECT_TRUE(request(manager(), {{"function", "CNSAccessResetInternal"}, {"service", "kCNSServiceNone"}}).empty());
    EXPECT_TRUE(request(manager(), {{"function", "CNSAccessResetInternal"}}).empty());
    EXPECT_TRUE(sink.contains("Missing service value for message: "));
}

TEST_F(ChangesTest, AnOverrideIsOneRowUntilItIsCleared) {
    auto set = [&](bool value) {
        return request(manager(), {{"function", "CNSAccessSetOverride"}, {"service", "kCNSServiceCamera"},
                                   {"override", value}});
    };
    EXPECT_TRUE(flag(set(false), "result"));  // nothing to clear
    EXPECT_TRUE(flag(set(true), "result"));
    EXPECT_TRUE(flag(set(true), "result"));
    int64_t rows = -1;
    db_statement("SELECT count(*) FROM access_overrides", nullptr, [&](sqlite3_stmt *s) { rows = sqlite3_column_int64(s, 0); });
    EXPECT_EQ(rows, 1);
    Value reply = request(manager(), {{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    EXPECT_TRUE(flag(reply, "override"));
    EXPECT_TRUE(flag(set(false), "result"));
    reply = request(manager(), {{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    EXPECT_FALSE(flag(reply, "override"));
    EXPECT_TRUE(request(manager(), {{"function", "CNSAccessSetOverride"}, {"service", "kCNSServiceNone"},
                                    {"override", true}})
                    .empty());
}

class PolicyTest : public ChangesTest {
  protected:
    void SetUp() override {
        ChangesTest::SetUp();
        child_ = run(app());
        sender_ = peerOf(child_.pid());
        sender_.hasEntitlement = [](std::string_view name) { return name == kCNSPolicyOverrideEntitlement; };
    }
    Value declare(const Value::Uuid &uuid, const std::string &display) {
        return request(sender_, {{"function", "CNSAccessDeclarePolicy"}, {"policy", uuid}, {"display", display}});
    }
    Value select(const Value::Uuid &uuid, const std::string &extension) {
        return request(sender_, {{"function", "CNSAccessSelectPolicyForExtensionWithIdentifier"},
                                 {"policy", uuid},
                                 {"bundle_id", extension}});
    }
    Value resetExcept(Value::Array exceptions) {
        return request(sender_, {{"function", "CNSAccessResetPoliciesExcept"}, {"exceptions", Value(std::move(exceptions))}});
    }
    static int64_t count(const char *sql) {
        int64_t out = -1;
        db_statement(sql, nullptr, [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
        return out;
    }
    // A record of the extension under the policy, as a prompt would write it.
    void recordUnder(const Value::Uuid &uuid, const std::string &extension) {
        const std::string sql = "INSERT INTO access SELECT 'kCNSServiceCamera', '" + extension + ":" + uuid.string() +
                                "', 2, 1, 1, NULL, id FROM policies WHERE uuid = '" + uuid.string() + "'";
        ASSERT_FALSE(db_statement(sql.c_str()));
    }
    ChildProcess child_;
    RequestPeer sender_;
};

TEST_F(PolicyTest, AnExtensionRunsUnderADeclaredPolicyOnly) {
    const Value::Uuid declared = Value::Uuid::random(), never = Value::Uuid::random();
    EXPECT_TRUE(flag(declare(declared, "Work"), "result"));
    EXPECT_EQ(count("SELECT count(*) FROM policies WHERE bundle_id = 'com.example.cam' AND display = 'Work'"), 1);
    Value reply = select(never, "com.example.cam.share");
    ASSERT_TRUE(reply.get("result"));
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_EQ(count("SELECT count(*) FROM active_policy"), 0);
    EXPECT_TRUE(flag(select(declared, "com.example.cam.share"), "result"));
    EXPECT_EQ(count("SELECT count(*) FROM active_policy WHERE client = 'com.example.cam.share' AND client_type = 0"), 1);
    auto active = lookup_active_policy("com.example.cam.share");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->client, "com.example.cam.share:" + declared.string());
    EXPECT_EQ(active->display, "Work");

    // Declared again, with another name: the extension keeps its policy and records.
    recordUnder(declared, "com.example.cam.share");
    EXPECT_TRUE(flag(declare(declared, "Office"), "result"));
    EXPECT_EQ(count("SELECT count(*) FROM policies"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM active_policy"), 1);
    EXPECT_EQ(rowCount("client_type = 2"), 1);
    EXPECT_EQ(lookup_active_policy("com.example.cam.share")->display, "Office");

    // Without the entitlement, or without a uuid, nothing.
    RequestPeer plain = sender_;
    plain.hasEntitlement = [](std::string_view) { return false; };
    EXPECT_TRUE(request(plain, {{"function", "CNSAccessDeclarePolicy"}, {"policy", never}, {"display", "X"}}).empty());
    EXPECT_TRUE(request(sender_, {{"function", "CNSAccessDeclarePolicy"}, {"policy", "not a uuid"}, {"display", "X"}})
                    .empty());
    EXPECT_EQ(count("SELECT count(*) FROM policies"), 1);
}

TEST_F(PolicyTest, ResettingPoliciesKeepsTheExceptionsUpToTheFirstThatIsNoUuid) {
    const Value::Uuid a = Value::Uuid::random(), b = Value::Uuid::random(), c = Value::Uuid::random();
    for (const auto &uuid : {a, b, c}) {
        ASSERT_TRUE(flag(declare(uuid, "P"), "result"));
        recordUnder(uuid, "com.example.cam.share");
    }
    ASSERT_TRUE(flag(select(b, "com.example.cam.share"), "result"));
    // Another app's policy is not the sender's to reset.
    ASSERT_FALSE(db_statement("INSERT INTO policies (bundle_id, uuid, display) VALUES ('com.example.other', 'U', 'O')"));

    uint64_t posts = access_changed_post_count();
    EXPECT_TRUE(flag(resetExcept({Value(a), Value("not a uuid"), Value(b)}), "result"));
    EXPECT_EQ(access_changed_post_count() - posts, 1u);
    EXPECT_EQ(count(("SELECT count(*) FROM policies WHERE bundle_id = 'com.example.cam' AND uuid = '" + a.string() + "'").c_str()), 1);
    EXPECT_EQ(count("SELECT count(*) FROM policies WHERE bundle_id = 'com.example.cam'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM active_policy"), 0);  // b went, and its selection with it
    EXPECT_EQ(rowCount("client_type = 2"), 1);

    posts = access_changed_post_count();
    EXPECT_TRUE(flag(resetExcept({}), "result"));
    EXPECT_EQ(access_changed_post_count() - posts, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM policies"), 1);  // the other app's
    EXPECT_EQ(rowCount("client_type = 2"), 0);
    EXPECT_TRUE(request(sender_, {{"function", "CNSAccessResetPoliciesExcept"}, {"exceptions", "x"}}).empty());
}

TEST_F(ChangesTest, PruningRemovesGoneAppsAndDeletedPathsAndKeepsTheRest) {
    app();
    const std::string kept = root_.path() + "/tool";
    std::ofstream(kept) << "x";
    const std::string deleted = root_.path() + "/deleted-tool";
    const std::string sql = "INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL),"
                            "('kCNSServiceCamera', 'com.example.gone', 0, 1, 1, NULL, NULL),"
                            "('kCNSServicePhotos', 'com.example.gone', 0, 0, 1, NULL, NULL),"
                            "('kCNSServiceCamera', '" + kept + "', 1, 1, 1, NULL, NULL),"
                            "('kCNSServiceCamera', '" + deleted + "', 1, 1, 1, NULL, NULL),"
                            "('kCNSServiceCamera', 'com.example.cam.ext:0A0A', 2, 1, 1, NULL, NULL)";
    ASSERT_FALSE(db_statement(sql.c_str()));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServiceCamera', 'com.example.gone', 0, 5, NULL)"));
    const uint64_t posts = access_changed_post_count();
    platform::log::MemorySink sink;
    prune_database();
    EXPECT_EQ(rowCount("client = 'com.example.gone'"), 0);
    EXPECT_EQ(rowCount(("client = '" + deleted + "'").c_str()), 0);
    EXPECT_EQ(rowCount("1"), 3);
    int64_t times = -1;
    db_statement("SELECT count(*) FROM access_times", nullptr, [&](sqlite3_stmt *s) { times = sqlite3_column_int64(s, 0); });
    EXPECT_EQ(times, 0);
    EXPECT_TRUE(sink.contains("Pruning entry for com.example.gone"));
    EXPECT_EQ(access_changed_post_count() - posts, 2u);

    // A registry that cannot be asked prunes no app.
    server_->cancel();
    server_.reset();
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.away', 0, 1, 1, NULL, NULL)"));
    prune_database();
    EXPECT_EQ(rowCount("client = 'com.example.away'"), 1);
}

}  // namespace
}  // namespace sys
