// The registry database over an app registry in memory: the cache and its
// purges, the election filter, automatic election and the callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "software/extensions/exd_server.h"
#include "software/extensions/tests/fake_workspace.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

// Each test has its own server over an in-memory registry, with an annotation file in a temporary
// root. Ending instances is replaced by a closure that writes down each call.
class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = std::make_shared<test::FakeWorkspace>();
        server_ = EXDServer::createForTesting(root_.path() + "/annotations", workspace_);
        server_->setTerminator([this](const std::string &bundle, const std::string &version) {
            // The cache count is noted at the moment of the call, so a test can tell whether
            // records were dropped before or after. It is read before mutex_ is taken, so the
            // server is not entered with that lock held.
            const std::string line = bundle + "@" + version + " cache " + std::to_string(server_->cacheCount());
            std::lock_guard lock(mutex_);
            terminated_.push_back(line);
            return 3;
        });
    }
    // Identifiers of what a query returns, sorted.
    std::vector<std::string> found(const Dictionary &query) {
        std::vector<std::string> out;
        auto result = server_->findPlugIns(query);
        // Keeps a query that gave no result apart from one that found nothing, which returns an
        // empty vector.
        if (!result) return {"<none>"};
        for (const auto &p : *result) out.push_back(*p.get()->identifier());
        std::sort(out.begin(), out.end());
        return out;
    }
    void elect(const std::string &identifier, int64_t election) {
        // Works on records already in the workspace. An identifier that is not there stores
        // nothing and reports nothing, so it shows only in later expectations.
        for (const auto &r : workspace_->records)
            if (r.plugInIdentifier == identifier) {
                auto p = server_->plugInForProxy(r);
                ASSERT_TRUE(p);
                server_->setAnnotationForPlugIn(Dictionary{{"election", Value(election)}}, *p);
            }
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<test::FakeWorkspace> workspace_;
    std::shared_ptr<EXDServer> server_;
    std::mutex mutex_;
    std::vector<std::string> terminated_;
};

TEST_F(DatabaseTest, TheCacheIsPurgedWholeAtTheInsertionAfterItsLimit) {
    server_->setCacheLimit(2);
    for (int i = 0; i < 4; ++i) workspace_->records.push_back(test::registryRecord("com.ovrin.p" + std::to_string(i), "1"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_->plugInForProxy(workspace_->records[i]));
    // The limit is tested before an insertion, and only a count above it purges. With limit 2 the
    // third record finds 2 cached and is added, making 3; the fourth finds 3, clears everything
    // and is then alone, making 1.
    EXPECT_EQ(server_->cacheCount(), 3u);
    EXPECT_EQ(workspace_->clears, 0);
    auto fourth = server_->plugInForProxy(workspace_->records[3]);
    EXPECT_EQ(server_->cacheCount(), 1u);
    EXPECT_EQ(workspace_->clears, 1);
    // A cached record is the same object next time.
    EXPECT_EQ(server_->findPlugIn(workspace_->records[3].uuid), fourth);

    server_->localeChanged();
    // The purge may happen after localeChanged has returned, so it is waited for.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return server_->cacheCount() == 0; }));
    // Building all four again passes the limit, so the cache is purged partway through the query.
    // The result still has four entries because it holds its records itself.
    EXPECT_EQ(found({}).size(), 4u);
    EXPECT_EQ(server_->cacheCount(), 1u);  // rebuilt, purged again at the limit
}

TEST_F(DatabaseTest, TheElectionFilterSelectsByStoredOrAutomaticElection) {
    workspace_->records = {test::registryRecord("com.ovrin.chosen", "1"), test::registryRecord("com.ovrin.none", "1"),
                           test::registryRecord("com.ovrin.refused", "1"),
                           test::registryRecord("com.ovrin.auto", "1", "Host", {{kEXDAutoElectEntitlement, Value(true)}}),
                           test::registryRecord("com.ovrin.heir", "1", "Host",
                                                {{kEXDReplacePlugInEntitlement, Value("com.ovrin.chosen")}})};
    // After these two calls the elections are 1 for chosen and -1 for refused. The auto record
    // gets 1 through its entitlement, the heir takes over the 1 of chosen, and none has no
    // election.
    elect("com.ovrin.chosen", 1);
    elect("com.ovrin.refused", -1);
    // (Electing the heir's key: it replaces com.ovrin.chosen, one signer.)
    const std::vector<std::string> all{"com.ovrin.auto", "com.ovrin.chosen", "com.ovrin.heir", "com.ovrin.none",
                                       "com.ovrin.refused"};
    // A stored -1 is found with "255", the value of its low eight bits, and a record without an
    // election with "=0". "-1" is not accepted as an element, and one such element drops the whole
    // filter, so every record comes back; a bare number such as 3 does the same.
    struct Case {
        Value filter;
        std::vector<std::string> expected;
    } cases[] = {
        {Value(Array{Value("1")}), {"com.ovrin.auto", "com.ovrin.chosen", "com.ovrin.heir"}},
        {Value("1"), {"com.ovrin.auto", "com.ovrin.chosen", "com.ovrin.heir"}},
        {Value(Array{Value("=0")}), {"com.ovrin.none"}},
        {Value(Array{Value("255")}), {"com.ovrin.refused"}},
        {Value(Array{Value("1"), Value("-1")}), all},  // one element fails: no filter
        {Value(""), all},
        {Value(3), all},
    };
    for (const auto &c : cases) EXPECT_EQ(found({{"QFUserElection", c.filter}}), c.expected) << c.filter.description();

    // Automatic election stores 1 unless the user decided.
    auto automatic = server_->findPlugIn(workspace_->records[3].uuid);
    ASSERT_TRUE(automatic);
    EXPECT_EQ(server_->annotationForPlugIn(*automatic)->at("election").intValue(), 1);
    auto refused = test::registryRecord("com.ovrin.decided", "1", "Host", {{kEXDAutoElectEntitlement, Value(true)}});
    workspace_->records.push_back(refused);
    // The user's choice is stored through a record with the same identifier but without the
    // entitlement. Going through the entitled record first could have elected it automatically
    // before the 2 was there.
    auto decided = server_->plugInForProxy(test::registryRecord("com.ovrin.decided", "1"));
    server_->setAnnotationForPlugIn(Dictionary{{"election", Value(2)}}, *decided);
    // Looking up the entitled record is what gives automatic election its chance; the stored 2 has
    // to survive it.
    ASSERT_TRUE(server_->findPlugIn(refused.uuid));
    EXPECT_EQ(server_->annotationForPlugIn(*decided)->at("election").intValue(), 2);
}

TEST_F(DatabaseTest, AnElectionStoredAsAnyNumberIsReadByItsIntegerValue) {
    workspace_->records = {test::registryRecord("com.ovrin.real", "1"), test::registryRecord("com.ovrin.huge", "1"),
                           test::registryRecord("com.ovrin.zero", "1")};
    // Real numbers lose their fraction, so 1.0 counts as 1 and 0.5 as 0, the same as no election.
    // UINT64_MAX has 255 in its low eight bits and is found like a stored -1.
    for (const auto &stored : {std::pair{"com.ovrin.real", Value(1.0)}, std::pair{"com.ovrin.huge", Value(UINT64_MAX)},
                               std::pair{"com.ovrin.zero", Value(0.5)}})
        server_->setAnnotationForPlugIn(Dictionary{{"election", stored.second}},
                                        *server_->plugInForProxy(*std::find_if(
                                            workspace_->records.begin(), workspace_->records.end(),
                                            [&](const auto &r) { return r.plugInIdentifier == stored.first; })));
    EXPECT_EQ(found({{"QFUserElection", Value("1")}}), std::vector<std::string>{"com.ovrin.real"});
    EXPECT_EQ(found({{"QFUserElection", Value("255")}}), std::vector<std::string>{"com.ovrin.huge"});
    EXPECT_EQ(found({{"QFUserElection", Value("=0")}}), std::vector<std::string>{"com.ovrin.zero"});

    // A refusal stored as a real is the user's decision: automatic election keeps it.
    auto refused = test::registryRecord("com.ovrin.decided", "1", "Host", {{kEXDAutoElectEntitlement, Value(true)}});
    workspace_->records.push_back(refused);
    // Stored through a record without the entitlement, so the decision is in place before the
    // entitled record is looked up.
    server_->setAnnotationForPlugIn(Dictionary{{"election", Value(2.0)}},
                                    *server_->plugInForProxy(test::registryRecord("com.ovrin.decided", "1")));
    auto decided = server_->findPlugIn(refused.uuid);
    ASSERT_TRUE(decided);
    EXPECT_EQ(server_->annotationForPlugIn(*decided)->at("election"), Value(2.0));
}

TEST_F(DatabaseTest, AReplacementTakesOverTheAnnotationOnlyFromItsOwnSigner) {
    auto old = test::registryRecord("com.ovrin.old", "1");
    auto heir = test::registryRecord("com.ovrin.heir", "1", "Host", {{kEXDReplacePlugInEntitlement, Value("com.ovrin.old")}});
    // The copy keeps the entitlement to replace com.ovrin.old. It needs its own uuid and
    // identifier to count as another plug-in; the different signer is what denies it the
    // annotation.
    auto stranger = heir;
    stranger.uuid = Value::Uuid::random();
    stranger.plugInIdentifier = "com.ovrin.stranger";
    stranger.signer = "another";
    workspace_->records = {old, heir, stranger};
    elect("com.ovrin.old", 1);
    // Nothing was stored under the heir's own identifier: the 1 is read from com.ovrin.old.
    EXPECT_EQ(server_->annotationForPlugIn(*server_->plugInForProxy(heir))->at("election").intValue(), 1);
    EXPECT_FALSE(server_->annotationForPlugIn(*server_->plugInForProxy(stranger)));
    EXPECT_EQ(found({{"QFUserElection", Value("1")}}), (std::vector<std::string>{"com.ovrin.heir", "com.ovrin.old"}));
}

TEST_F(DatabaseTest, PlaceholdersRecordsWithoutBundleAndContainersThatAreNoAppAreNeverReturned) {
    // Each of the first four records breaks one rule: a placeholder container, an empty bundle
    // path, a container that is no application, and no containing app at all. Only the last, at
    // index 4, may be returned.
    auto placeholder = test::registryRecord("com.ovrin.placeholder", "1");
    placeholder.containingIsPlaceholder = true;
    auto nowhere = test::registryRecord("com.ovrin.nowhere", "1");
    nowhere.bundlePath.clear();
    auto inExtension = test::registryRecord("com.ovrin.nested", "1");
    inExtension.containingIsApplication = false;
    auto mis = test::registryRecord("com.ovrin.loose", "1", "");
    mis.bundlePath = "/Apps/Loose.appex";
    workspace_->records = {placeholder, nowhere, inExtension, mis, test::registryRecord("com.ovrin.fine", "1", "Host", {}, "Fine")};
    EXPECT_EQ(found({}), std::vector<std::string>{"com.ovrin.fine"});
    // A lookup by exact uuid follows the same rules as a query, so knowing the uuid does not bring
    // back a record that queries leave out.
    EXPECT_FALSE(server_->findPlugIn(placeholder.uuid));
    EXPECT_FALSE(server_->findPlugIn(inExtension.uuid));
    auto atPath = server_->findPlugInAtPath(workspace_->records[4].bundlePath);
    ASSERT_TRUE(atPath);
    EXPECT_EQ(atPath->identifier(), "com.ovrin.fine");
    EXPECT_FALSE(server_->findPlugInAtPath("/Apps/None.appex"));
}

TEST_F(DatabaseTest, AnUninstallDropsTheRecordsBeforeTheirInstancesAreEnded) {
    auto widget = test::registryRecord("com.ovrin.widget", "7");
    auto unversioned = test::registryRecord("com.ovrin.plain", "");
    // Without CFBundleVersion the instances are ended under version "1", as com.ovrin.plain@1
    // below shows.
    unversioned.infoDictionary.erase("CFBundleVersion");
    workspace_->records = {widget, unversioned};
    // This query also fills the cache. Without it the count would be 0 anyway, and "cache 0" below
    // would prove nothing about the order.
    ASSERT_EQ(found({}).size(), 2u);
    widget.infoDictionary["CFBundleVersion"] = Value("7");
    std::atomic<bool> replied{false};
    workspace_->fire(EXDWorkspace::Event::WillUninstall, {widget, unversioned});
    // The callback is handled apart from fire, so the two terminations are waited for.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex_);
        return terminated_.size() == 2;
    }));
    std::lock_guard lock(mutex_);
    // Both lines say "cache 0", so even the first termination came after both records had left the
    // cache. The calls follow the order of the records in the event.
    EXPECT_EQ(terminated_, (std::vector<std::string>{"com.ovrin.widget@7 cache 0", "com.ovrin.plain@1 cache 0"}));
    // Every answer is awaited once; none, at once.
    server_->terminatePlugInsReply({}, [&] { replied = true; });
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return replied.load(); }));
}

TEST_F(DatabaseTest, AnAnswerThatNeverComesIsGivenUpAndTheClosureRunsOnce) {
    // Shared with the launcher's stand-in, which outlives the test body.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto replies = std::make_shared<std::atomic<int>>(0);
    // Stands for a launcher that does not answer: the call polls the flag every 5 ms and returns
    // only once the test sets it.
    server_->setTerminator([release](const std::string &, const std::string &) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    });
    server_->setTerminationTimeout(std::chrono::milliseconds(50));
    server_->terminatePlugInsReply({test::registryRecord("com.ovrin.stuck", "1")}, [replies] { ++*replies; });
    // The flag is still false here, so the terminator cannot have returned; it is the 50 ms
    // timeout that ran the closure.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return replies->load() == 1; }));
    *release = true;
    EXPECT_EQ(replies->load(), 1);
}

}  // namespace
}  // namespace software
