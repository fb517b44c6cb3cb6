// "match" over an app registry in memory: version reduction and its
// tie-break, the host's own copies, the filters, override marks and tokens.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/prefs/prefs.h"
#include "platform/sandbox/sandbox.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/tests/fake_workspace.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

class MatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = std::make_shared<test::FakeWorkspace>();
        server_ = EXDServer::createForTesting(root_.path() + "/annotations", workspace_);
    }
    std::shared_ptr<EXDNbxClient> host(Dictionary entitlements = {}, std::string path = "/Apps/Other.app/Other") {
        auto client = EXDNbxClient::createForTesting(
            42, std::move(path), [this](const Value &reply) { replies_.push_back(reply); }, server_);
        client->setEntitlementsForTesting(std::move(entitlements));
        return client;
    }
    Value match(uint64_t flags, Value rules = Value(), std::shared_ptr<EXDNbxClient> client = nullptr) {
        Value request(Dictionary{{"request", Value("match")}, {"version", Value(3)}, {"flags", Value(flags)}});
        if (!rules.isNull()) request.set("rules", std::move(rules));
        Transaction transaction(std::move(request), client ? client : host());
        replies_.clear();
        transaction.dispatch();
        return replies_.empty() ? Value() : replies_.back();
    }
    // "uuid" of each returned form, in order.
    std::vector<std::string> uuids(const Value &reply) {
        std::vector<std::string> out;
        const Value *matches = reply.get("matches");
        if (!matches || !matches->asArray()) return {"<no matches>"};
        for (const Value &form : *matches->asArray()) out.push_back(form.get("uuid")->stringValue());
        return out;
    }
    const Value *form(const Value &reply, const EXDRegistryRecord &record) {
        for (const Value &f : *reply.get("matches")->asArray())
            if (f.get("uuid")->stringValue() == record.uuid.string()) return &f;
        return nullptr;
    }
    static EXDRegistryRecord at(EXDRegistryRecord r, bool system, int64_t modified) {
        r.onSystemPartition = system;
        r.registrationDate = static_cast<double>(modified);
        return r;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<test::FakeWorkspace> workspace_;
    std::shared_ptr<EXDServer> server_;
    std::vector<Value> replies_;
};

TEST_F(MatchTest, OneVersionPerIdentifierUnlessAskedAndTheTieBreak) {
    auto older = test::registryRecord("com.ovrin.w", "1.9", "A");
    auto newer = test::registryRecord("com.ovrin.w", "1.10", "B");
    auto system = at(test::registryRecord("com.ovrin.s", "2", "A"), true, 10);
    auto user = at(test::registryRecord("com.ovrin.s", "2", "B"), false, 20);
    auto early = at(test::registryRecord("com.ovrin.t", "3", "A"), false, 10);
    auto late = at(test::registryRecord("com.ovrin.t", "3", "B"), false, 20);
    auto twin = at(test::registryRecord("com.ovrin.t", "3", "C"), false, 10);
    const std::string O = older.uuid.string(), N = newer.uuid.string(), S = system.uuid.string(),
                      U = user.uuid.string(), E = early.uuid.string(), L = late.uuid.string(), T = twin.uuid.string();
    struct Case {
        const char *name;
        std::vector<EXDRegistryRecord> records;
        uint64_t flags;
        std::vector<std::string> expected;
    } cases[] = {
        {"1.10 over 1.9", {older, newer}, 0, {N}},
        {"1.10 over 1.9, other order", {newer, older}, 0, {N}},
        {"both with 0x1", {older, newer}, 0x1, {O, N}},
        {"the system copy", {user, system}, 0, {S}},
        {"the system copy, other order", {system, user}, 0, {S}},
        {"the later one", {early, late}, 0, {L}},
        {"the later one, other order", {late, early}, 0, {L}},
        {"a tie keeps the first", {early, twin}, 0, {E}},
        {"equal copies with 0x1", {early, late}, 0x1, {L}},
        {"equal copies with 0x1 and 0x4", {early, late}, 0x5, {E, L}},
        {"0x4 alone does nothing", {early, late}, 0x4, {L}},
        {"0x8 keeps only system copies", {user, system, early}, 0x8, {S}},
    };
    for (const Case &c : cases) {
        workspace_->records = c.records;
        Value reply = match(c.flags);
        EXPECT_EQ(uuids(reply), c.expected) << c.name;
    }
}

TEST_F(MatchTest, TheHostsOwnCopyIsPreferredByWholePathComponents) {
    auto mine = test::registryRecord("com.ovrin.x", "1", "Mine");
    auto theirs = test::registryRecord("com.ovrin.x", "9", "Theirs");
    auto prefix = test::registryRecord("com.ovrin.y", "1", "Min");
    auto other = test::registryRecord("com.ovrin.y", "2", "Theirs", {}, "Y");
    workspace_->records = {theirs, mine, other, prefix};
    Value reply = match(0, Value(), host({}, "/Apps/Mine.app/Mine"));
    // "/Apps/Min.app" holds nothing of "/Apps/Mine.app/Mine".
    EXPECT_EQ(uuids(reply), (std::vector<std::string>{mine.uuid.string(), other.uuid.string()}));
}

TEST_F(MatchTest, HeldExcludedDedicatedAndRefusedPlugInsAreHidden) {
    auto held = test::registryRecord("com.ovrin.held", "1", "A");
    auto excluded = test::registryRecord("com.ovrin.excluded", "1", "A", {}, "E");
    auto guarded = test::registryRecord("com.ovrin.guarded", "1", "A", {}, "G");
    guarded.infoDictionary["QFExtension"].set("QFExtensionHostEntitlement", Value("com.ovrin.may-host"));
    guarded.plugInDictionary["QFExtensionHostEntitlement"] = Value("com.ovrin.may-host");
    auto dedicated = test::registryRecord("com.ovrin.dedicated", "1", "Mine", {}, "D");
    dedicated.infoDictionary["QFExtension"].set("Dedicated", Value(true));
    dedicated.plugInDictionary["Dedicated"] = Value(true);
    auto plain = test::registryRecord("com.ovrin.plain", "1", "A", {}, "P");
    workspace_->records = {held, excluded, guarded, dedicated, plain};
    platform::prefs::setValue(kEXDUserPrefsDomain, kEXDExclusionsKey,
                              Value(Array{Value(Dictionary{{"QFExtensionIdentifier", Value("com.ovrin.excluded")}})}));
    platform::prefs::synchronize(kEXDUserPrefsDomain);
    auto holder = host();
    server_->addHold(std::make_shared<EXDPlugInHold>(Value::Uuid::random(),
                                                     std::vector{server_->findPlugIn(held.uuid)}, holder));

    EXPECT_EQ(uuids(match(0)), std::vector<std::string>{plain.uuid.string()});
    EXPECT_EQ(uuids(match(0, Value(), host({{"com.ovrin.may-host", Value(true)}}, "/Apps/Mine.app/Mine"))),
              (std::vector<std::string>{guarded.uuid.string(), dedicated.uuid.string(), plain.uuid.string()}));
    // "allowedplugins" narrows what the host may use.
    EXPECT_TRUE(uuids(match(0, Value(), host({{kEXDAllowedPlugInsEntitlement,
                                               Value(Dictionary{{"QFExtensionIdentifier", Value("com.ovrin.none")}})}})))
                    .empty());
    // Discover-all skips holds and admission, not the exclusions.
    auto manager = host({{kEXDManagerEntitlement, Value(true)}});
    EXPECT_EQ(uuids(match(0x200, Value(), manager)),
              (std::vector<std::string>{held.uuid.string(), guarded.uuid.string(), dedicated.uuid.string(),
                                        plain.uuid.string()}));
}

TEST_F(MatchTest, RequestErrorsAndDiscoverAllNeedsTheManagerOutsideASandbox) {
    struct Case {
        const char *name;
        Dictionary entitlements;
        uint64_t flags;
        Value rules;
        uint64_t code;
        const char *message;
    } cases[] = {
        {"rules as an array", {}, 0, Value(Array{}), 4, "invalid request format (bad rules dictionary)"},
        {"discover all without the manager", {}, 0x200, Value(), 11, "unauthorized discovery flag (EXDiscoverAll)"},
        {"the manager as a string", {{kEXDManagerEntitlement, Value("yes")}}, 0x200, Value(), 11,
         "unauthorized discovery flag (EXDiscoverAll)"},
        {"a sandboxed manager",
         {{kEXDManagerEntitlement, Value(true)}, {platform::sandbox::kSandboxedEntitlement, Value(true)}},
         0x200, Value(), 11, "unauthorized discovery flag (EXDiscoverAll)"},
    };
    for (const Case &c : cases) {
        Value reply = match(c.flags, c.rules, host(c.entitlements));
        ASSERT_TRUE(reply.get("errorcode")) << c.name;
        EXPECT_EQ(reply.get("errorcode")->uintValue(), c.code) << c.name;
        EXPECT_EQ(reply.get("error")->stringValue(), c.message) << c.name;
    }
    // Version 2 succeeds without "matches".
    workspace_->records = {test::registryRecord("com.ovrin.w", "1")};
    Transaction old(Value(Dictionary{{"request", Value("match")}, {"version", Value(2)}}), host());
    replies_.clear();
    old.dispatch();
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_FALSE(replies_[0].get("errorcode"));
    EXPECT_FALSE(replies_[0].get("matches"));
}

TEST_F(MatchTest, OverrideMarksOnlyWhenBothFormsReturnAndFormsCarryAnnotationsAndServiceTokens) {
    auto old = test::registryRecord("com.ovrin.old", "1", "A");
    auto heir = test::registryRecord("com.ovrin.heir", "1", "A", {{kEXDReplacePlugInEntitlement, Value("com.ovrin.old")}}, "H");
    auto listed = test::registryRecord("com.ovrin.listed", "1", "A",
                                       {{kEXDReplacePlugInEntitlement, Value(Array{Value(3), Value("com.ovrin.old")})}}, "L");
    workspace_->records = {old, heir};
    server_->setAnnotationForPlugIn(Dictionary{{"election", Value(1)}}, *server_->findPlugIn(old.uuid));
    Value reply = match(0);
    ASSERT_EQ(uuids(reply).size(), 2u);
    EXPECT_EQ(form(reply, old)->get("overrider")->stringValue(), heir.uuid.string());
    EXPECT_EQ(form(reply, heir)->get("overriding")->stringValue(), "com.ovrin.old");
    // The heir shares the annotation of the plug-in it replaces.
    EXPECT_EQ(form(reply, heir)->get("annotations")->get("election")->intValue(), 1);
    EXPECT_TRUE(form(reply, old)->get("service-extension"));

    // An array names it too; without the replaced form no marks at all.
    workspace_->records = {old, listed};
    reply = match(0);
    EXPECT_EQ(form(reply, old)->get("overrider")->stringValue(), listed.uuid.string());
    workspace_->records = {heir};
    reply = match(0);
    ASSERT_EQ(uuids(reply).size(), 1u);
    EXPECT_FALSE(form(reply, heir)->get("overriding"));
    EXPECT_TRUE(form(reply, heir)->get("annotations")->isDictionary());

    // Another signer marks nothing.
    auto stranger = heir;
    stranger.uuid = Value::Uuid::random();
    stranger.signer = "another";
    workspace_->records = {old, stranger};
    reply = match(0);
    EXPECT_FALSE(form(reply, old)->get("overrider"));
    EXPECT_FALSE(form(reply, stranger)->get("overriding"));
}

}  // namespace
}  // namespace software

namespace software {
namespace {

TEST(UuidListTest, EachUuidResolvesByUuidOrByItsPathElseTheRequestFails) {
    corvel::testing::TempRoot root;
    auto workspace = std::make_shared<test::FakeWorkspace>();
    auto server = EXDServer::createForTesting(root.path() + "/annotations", workspace);
    auto known = test::registryRecord("com.ovrin.known", "1");
    auto byPath = test::registryRecord("com.ovrin.moved", "1", "Host", {}, "Moved");
    workspace->records = {known, byPath};
    const Value K(known.uuid), M(Value::Uuid::random()), P(byPath.bundlePath);
    struct Case {
        const char *name;
        Value uuids, paths;
        std::vector<std::string> passed;
        const char *error;
    } cases[] = {
        {"by uuid", Value(Array{K}), Value(), {"com.ovrin.known"}, nullptr},
        {"empty", Value(Array{}), Value(), {}, nullptr},
        {"not an array", K, Value(), {}, "invalid request format (uuid)"},
        {"a string", Value(Array{Value(known.uuid.string())}), Value(), {}, "invalid request (bad uuid array)"},
        {"unknown", Value(Array{K, M}), Value(), {"com.ovrin.known"}, "no such plugin (uuid not found)"},
        {"unknown, found by path", Value(Array{K, M}), Value(Array{Value("/x"), P}), {"com.ovrin.known", "com.ovrin.moved"},
         nullptr},
        {"paths of another count are ignored", Value(Array{K, M}), Value(Array{P}), {"com.ovrin.known"},
         "no such plugin (uuid not found)"},
        {"paths not an array are ignored", Value(Array{M}), P, {}, "no such plugin (uuid not found)"},
    };
    for (const Case &c : cases) {
        std::vector<Value> replies;
        auto client = EXDNbxClient::createForTesting(
            42, "/x", [&](const Value &reply) { replies.push_back(reply); }, server);
        Value request(Value::Dictionary{{"request", Value("access")}, {"version", Value(3)}, {"uuids", c.uuids}});
        if (!c.paths.isNull()) request.set("paths", c.paths);
        Transaction transaction(request, client);
        std::vector<std::string> passed;
        const bool ok = transaction.processUuidList([&](const std::shared_ptr<EXDPlugIn> &p) {
            passed.push_back(*p->identifier());
            return true;
        });
        EXPECT_EQ(ok, c.error == nullptr) << c.name;
        EXPECT_EQ(passed, c.passed) << c.name;
        if (c.error) {
            ASSERT_EQ(replies.size(), 1u) << c.name;
            EXPECT_EQ(replies[0].get("errorcode")->uintValue(), 4u) << c.name;
            EXPECT_EQ(replies[0].get("error")->stringValue(), c.error) << c.name;
        } else {
            EXPECT_TRUE(replies.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace software
