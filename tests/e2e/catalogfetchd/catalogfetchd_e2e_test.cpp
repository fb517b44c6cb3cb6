// catalogfetchd under a fresh data root, started as the launcher would,
// with the activity scheduler beside it. The test is its clients: it signs
// itself with one set of entitlements after another and sends the
// first-generation requests a client sends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/activity/activity.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Value;
namespace ipc = platform::ipc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string self() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

Value request(uint64_t type, const char *assetType = nullptr) {
    Value m = Value::dictionary();
    m.set("_IPC_TYPE", type);
    if (assetType) m.set("AssetType", assetType);
    return m;
}

class CatalogfetchdTest : public ::testing::Test {
  protected:
    void SetUp() override { entitle({}); }
    void TearDown() override {
        if (connection_) connection_->cancel();
        for (auto *p : {&daemon_.process, &scheduler_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
    }
    void entitle(Value::Dictionary mine) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self(), std::move(mine)},
                    {CACHEDELETECTL_PATH, {{"com.ovrin.cache-delete.control", Value(true)}}}}));
    }
    void start() {
        scheduler_ = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
        daemon_ = corvel::testing::LoggedProcess::start(root_, "catalogfetchd", CATALOGFETCHD_PATH);
        // A connection refused at its first connect is over: make one per try.
        ASSERT_TRUE(waitUntil([&] {
            if (connection_) connection_->cancel();
            connection_ = ipc::Connection::createForService("com.ovrin.catalogfetchd", nullptr);
            connection_->setEventHandler([](const Value &) {});
            connection_->activate();
            return !ipc::isErrorEvent(connection_->sendWithReplySync(request(24), 2s));
        }, 20s));
    }
    Value send(const Value &message) { return connection_->sendWithReplySync(message, 10s); }
    int64_t result(const Value &message) {
        const Value reply = send(message);
        const Value *r = reply.get("Result");
        return r ? r->intValue() : -1000;
    }

    // Lines of the daemon's log holding the text.
    size_t logCount(const std::string &text) const {
        const std::string log = daemon_.text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }

    corvel::testing::TempRoot root_;
    ChildProcess scheduler_;
    corvel::testing::LoggedProcess daemon_;
    std::shared_ptr<ipc::Connection> connection_;
};

TEST_F(CatalogfetchdTest, EveryRequestIsCheckedAgainstItsClassOfEntitlement) {
    start();
    const Value wildcard(Value::Array{Value("com.ovrin.FetchAsset.*")});
    const Value family(Value::Array{Value("com.ovrin.FetchAsset.Family.*")});
    // Until the handlers give real answers, a served type is told from one
    // without a handler by what the daemon did: its handler ran on the work
    // queue ("<handler> is not served yet") and no refusal was logged. A
    // refused request never reaches a handler; 22 comes from the entitlement
    // check of its class. The handler named in each case is the one whose real
    // answer replaces the 17 here.
    struct Case {
        const char *what;
        Value::Dictionary entitlements;
        uint64_t type;
        const char *assetType;
        int64_t expected;
        const char *handler;  // the handler that must have run, none when none may
    } cases[] = {
        {"no entitlement, type 9", {}, 9, "com.ovrin.FetchAsset.X", 22, nullptr},
        {"named type, type 9 (no handler)", {{"com.ovrin.private.assets.accessible-asset-types", Value(Value::Array{Value("com.ovrin.FetchAsset.X")})}}, 9, "com.ovrin.FetchAsset.X", 17, nullptr},
        {"the family wildcard", {{"com.ovrin.private.assets.accessible-asset-types", wildcard}}, 2, "com.ovrin.FetchAsset.X", 22, nullptr},
        {"a longer prefix", {{"com.ovrin.private.assets.accessible-asset-types", family}}, 13, "com.ovrin.FetchAsset.Family.Y", 17, "handleCopyMatchingAssets"},
        {"outside the prefix", {{"com.ovrin.private.assets.accessible-asset-types", family}}, 13, "com.ovrin.FetchAsset.Other", 22, nullptr},
        {"bypass", {{"com.ovrin.private.assets.bypass-asset-types-check", Value(true)}}, 17, "com.ovrin.FetchAsset.Any", 17, "handleCopyAssetAttributes"},
        {"named like the type", {{"com.ovrin.FetchAsset.X", Value(true)}}, 13, "com.ovrin.FetchAsset.X", 17, "handleCopyMatchingAssets"},
        {"a string is no boolean", {{"com.ovrin.FetchAsset.X", Value("true")}}, 13, "com.ovrin.FetchAsset.X", 22, nullptr},
        {"open type read", {}, 13, "com.ovrin.FetchAsset.Font", 17, "handleCopyMatchingAssets"},
        {"open type purge", {}, 7, "com.ovrin.FetchAsset.Font", 22, nullptr},
        {"open type collection class", {}, 18, "com.ovrin.FetchAsset.Font", 22, nullptr},
        {"no asset type", {}, 13, nullptr, 22, nullptr},
        {"configuration query", {}, 24, nullptr, 17, "handleDaemonConfigQuery"},
        {"base URL", {}, 36, nullptr, 17, "handleAssetBaseUrl"},
        {"migration without configuration", {}, 14, nullptr, 22, nullptr},
        {"repository listing without configuration", {}, 35, nullptr, 22, nullptr},
        {"migration with configuration", {{"com.ovrin.private.assets.change-daemon-config", Value(true)}}, 14, nullptr, 17, "handleMigrateAssets"},
        {"listing with configuration", {{"com.ovrin.private.assets.change-daemon-config", Value(true)}}, 35, nullptr, 17, "handleDaemonState"},
        {"reclaiming without its entitlement", {}, 19, nullptr, 22, nullptr},
        {"reclaiming with it", {{"com.ovrin.private.assets.can-reclaim-space", Value(true)}}, 19, nullptr, 17, "handleComputeReclaimableSpace"},
        {"type 0", {}, 0, nullptr, 17, nullptr},
        {"type 37", {}, 37, nullptr, 17, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        entitle(c.entitlements);
        const size_t ran = logCount(" is not served yet"), refused = logCount("Failed to handle message: ");
        const size_t checked = logCount("Client entitlement verification failed; ignoring message");
        const size_t mine = c.handler ? logCount(std::string(c.handler) + " is not served yet") : 0;
        EXPECT_EQ(result(request(c.type, c.assetType)), c.expected);
        if (c.handler) {
            // The handler ran on the work queue; nothing was refused.
            EXPECT_TRUE(waitUntil([&] { return logCount(std::string(c.handler) + " is not served yet") == mine + 1; }));
            EXPECT_EQ(logCount("Failed to handle message: "), refused);
        } else {
            // Refused by the dispatcher: with 22 after the entitlement check, with 17 for want of a handler.
            EXPECT_TRUE(waitUntil([&] {
                return logCount("Failed to handle message: " + std::to_string(c.expected)) >= 1 &&
                       logCount("Failed to handle message: ") == refused + 1;
            }));
            EXPECT_EQ(logCount("Client entitlement verification failed; ignoring message"),
                      checked + (c.expected == 22 ? 1 : 0));
            EXPECT_EQ(logCount(" is not served yet"), ran);
        }
    }
    // A one-way request is not answered, and the daemon goes on.
    EXPECT_TRUE(connection_->send(request(37)));
    EXPECT_EQ(result(request(24)), 17);

    // The second service answers every command it does not know yet.
    auto v2 = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
    v2->setEventHandler([](const Value &) {});
    v2->activate();
    const Value reply = v2->sendWithReplySync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(1))}}), 10s);
    ASSERT_TRUE(reply.get("Result"));
    EXPECT_EQ(reply.get("Result")->intValue(), 4);
    v2->cancel();
}

TEST_F(CatalogfetchdTest, ThreeActivitiesAreCheckedInAndTheCacheDeleteServiceAnswers) {
    entitle({{platform::activity::kControlEntitlement, Value(true)}});
    start();
    std::optional<Value> list;
    ASSERT_TRUE(waitUntil([&] {
        list = platform::activity::listActivities();
        return list && list->size() == 3;
    }, 20s));
    std::map<std::string, Value> byName;
    for (size_t i = 0; i < list->size(); ++i) {
        EXPECT_EQ(fs::canonical(list->at(i)->get("Owner")->stringValue()), fs::canonical(CATALOGFETCHD_PATH));
        byName[list->at(i)->get("Identifier")->stringValue()] = *list->at(i);
    }
    ASSERT_TRUE(byName.count("com.ovrin.catalogfetchd.metadata-update"));
    ASSERT_TRUE(byName.count("com.ovrin.catalogfetchd.background-asset-update"));
    ASSERT_TRUE(byName.count("com.ovrin.catalogfetchd.queued-asset-download"));
    // The one-minute check-in criteria were replaced by the real schedule.
    ASSERT_TRUE(waitUntil([&] {
        auto l = platform::activity::listActivities();
        for (size_t i = 0; l && i < l->size(); ++i)
            if (l->at(i)->get("Identifier")->stringValue() == "com.ovrin.catalogfetchd.metadata-update" &&
                l->at(i)->get("Criteria") && l->at(i)->get("Criteria")->get("Delay")->uintValue() == 432001)
                return true;
        return false;
    }));

    const std::string out = root_.path() + "/purgeable";
    const std::string cmd = std::string("\"") + CACHEDELETECTL_PATH + "\" purgeable com.ovrin.catalogfetchd.cache-delete 3 >" + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(corvel::testing::readFile(out), "0\n");
}

TEST_F(CatalogfetchdTest, AnOldRepositoryMovesOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "an old repository is owned by root";
    const std::string old = root_.resolve("/var/mobile/Library/Assets");
    const std::string now = root_.resolve("/private/var/FetchAsset/Assets");
    fs::create_directories(old + "/com_ovrin_FetchAsset_X");
    std::ofstream(old + "/com_ovrin_FetchAsset_X/marker") << "old";
    start();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(now + "/com_ovrin_FetchAsset_X/marker"); }));
    EXPECT_FALSE(fs::exists(old));
    daemon_.process.signal(SIGTERM);
    ASSERT_TRUE(daemon_.process.wait(10s));
    scheduler_.signal(SIGTERM);
    ASSERT_TRUE(scheduler_.wait(10s));
    connection_->cancel();

    // Done once: a second old folder stays where it is.
    fs::create_directories(old);
    std::ofstream(old + "/second") << "x";
    start();
    EXPECT_TRUE(fs::exists(old + "/second"));
    EXPECT_TRUE(fs::exists(now + "/com_ovrin_FetchAsset_X/marker"));
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.FetchAsset", "RepositoryRelocated"), Value(true));
}

}  // namespace
