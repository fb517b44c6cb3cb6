// catalogfetchd under a fresh data root, started as the launcher would,
// with the activity scheduler beside it. The test is its clients: it signs
// itself with one set of entitlements after another and sends the
// first-generation requests a client sends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>

#include "platform/activity/activity.h"
#include "platform/archive/predicate.h"
#include "platform/assets/asset_client.h"
#include "platform/value/plist.h"
#include "platform/crypto/digest.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/named.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "platform/storedownload/download_manager.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Value;
namespace ipc = platform::ipc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the path of the running test binary, under which entitle() files the test's own
// entitlements. readlink adds no terminating zero, so the string is built from the returned
// length, and one byte of the buffer stays spare. A failed read gives an empty string.
std::string self() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Builds a first-generation request. A null asset type leaves the key out altogether instead of
// sending an empty string, which is what the "no asset type" case depends on.
Value request(uint64_t type, const char *assetType = nullptr) {
    Value m = Value::dictionary();
    m.set("_IPC_TYPE", type);
    if (assetType) m.set("AssetType", assetType);
    return m;
}

// Runs the daemon and the scheduler as child processes under a root of the test's own. Members are
// destroyed in reverse order, so root_, declared first, outlives the processes and the connection
// that use it.
class CatalogfetchdTest : public ::testing::Test {
  protected:
    // The policy exists before any process is started, and it grants the test nothing. A test that
    // never calls entitle() itself is therefore a client without entitlements.
    void SetUp() override { entitle({}); }
    void TearDown() override {
        // The connection is null when a test ended before start(), as a skipped one does.
        if (connection_) connection_->cancel();
        // The daemon is stopped before the scheduler it has its activities with. Tests that
        // already ended a process themselves, or never started one, are passed over by the
        // running() check.
        for (auto *p : {&daemon_.process, &scheduler_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
        // The log is printed only for a failed test, and only if the daemon was ever started; its
        // name is empty until then.
        if (HasFailure() && !daemon_.name.empty()) std::cerr << "--- catalogfetchd's log ---\n" << daemon_.text() << "\n";
    }
    // Writes the whole policy anew, so each call replaces the test's earlier entitlements and does
    // not add to them. The daemon's and the control tool's own entries have to be repeated every
    // time, or they would lose theirs. A running daemon sees the change: tests call this between
    // two requests without restarting it.
    void entitle(Value::Dictionary mine) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self(), std::move(mine)},
                    {CATALOGFETCHD_PATH, corvel::testing::entitlementsInFile(CATALOGFETCHD_ENTITLEMENTS)},
                    {CACHEDELETECTL_PATH, {{"com.ovrin.cache-delete.control", Value(true)}}}}));
    }
    // Starts the scheduler first, so that it is coming up when the daemon checks its activities
    // in, then waits until the daemon answers. It may be called again within a test once both
    // processes have ended; the members are then overwritten with the new processes and a new
    // connection.
    void start() {
        scheduler_ = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
        daemon_ = corvel::testing::LoggedProcess::start(root_, "catalogfetchd", CATALOGFETCHD_PATH);
        // A connection refused at its first connect is over: make one per try.
        ASSERT_TRUE(waitUntil([&] {
            if (connection_) connection_->cancel();
            connection_ = ipc::Connection::createForService("com.ovrin.catalogfetchd", nullptr);
            connection_->setEventHandler([](const Value &) {});
            connection_->activate();
            // Type 24 needs neither an entitlement nor an asset type, so any answer to it shows
            // that the daemon is serving, even the error code 15. Only an error event counts as
            // not ready. Each try waits at most 2 seconds, all of them together about 20.
            return !ipc::isErrorEvent(connection_->sendWithReplySync(request(24), 2s));
        }, 20s));
    }
    // The cache-delete service is listened on after the daemon's own.
    static bool cacheDeleteServing() {
        // start() proves only that the main service answers, so a test that is about to use the
        // control tool has to wait for this socket as well.
        return waitUntil([] {
            return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.catalogfetchd.cache-delete"));
        });
    }
    Value send(const Value &message) { return connection_->sendWithReplySync(message, 10s); }
    // Reduces a reply to its code. -1000 stands for a reply without a Result, such as an error
    // event; no test expects that value, so a lost answer cannot pass for a real one.
    int64_t result(const Value &message) {
        const Value reply = send(message);
        const Value *r = reply.get("Result");
        return r ? r->intValue() : -1000;
    }

    // Lines of the daemon's log holding the text.
    size_t logCount(const std::string &text) const { return corvel::testing::occurrences(daemon_.text(), text); }

    corvel::testing::TempRoot root_;
    ChildProcess scheduler_;
    corvel::testing::LoggedProcess daemon_;
    std::shared_ptr<ipc::Connection> connection_;
};

// One daemon and one connection serve the whole table, and the policy is rewritten between the
// cases. A case such as "open type purge", which expects 22 with no entitlements, thereby also
// shows that the bypass granted a few cases earlier is no longer in force.
TEST_F(CatalogfetchdTest, EveryRequestIsCheckedAgainstItsClassOfEntitlement) {
    start();
    // The wildcard right after "FetchAsset." would cover every asset type and is not honoured:
    // type X gets 22 even though it matches. The longer prefix below is honoured, for Family.Y but
    // not for Other.
    const Value wildcard(Value::Array{Value("com.ovrin.FetchAsset.*")});
    const Value family(Value::Array{Value("com.ovrin.FetchAsset.Family.*")});
    // A served request reaches its handler, whose answer is its own (no
    // catalog server is set up, so a catalog query answers 10). A refused
    // request never reaches a handler; 22 comes from the entitlement check
    // of its class, 17 from the want of a handler.
    struct Case {
        const char *what;
        Value::Dictionary entitlements;
        uint64_t type;
        const char *assetType;
        // The Result code wanted. Where a handler is reached this is the handler's own answer, so
        // a non-zero code such as 10, 15 or 31 can still mean that the entitlement check was
        // passed.
        int64_t expected;
        bool served;  // a handler answered
    } cases[] = {
        {"no entitlement, type 9", {}, 9, "com.ovrin.FetchAsset.X", 22, false},
        {"named type, type 9 (no handler)", {{"com.ovrin.private.assets.accessible-asset-types", Value(Value::Array{Value("com.ovrin.FetchAsset.X")})}}, 9, "com.ovrin.FetchAsset.X", 17, false},
        {"the family wildcard", {{"com.ovrin.private.assets.accessible-asset-types", wildcard}}, 2, "com.ovrin.FetchAsset.X", 22, false},
        {"a longer prefix", {{"com.ovrin.private.assets.accessible-asset-types", family}}, 13, "com.ovrin.FetchAsset.Family.Y", 10, true},
        {"outside the prefix", {{"com.ovrin.private.assets.accessible-asset-types", family}}, 13, "com.ovrin.FetchAsset.Other", 22, false},
        {"bypass", {{"com.ovrin.private.assets.bypass-asset-types-check", Value(true)}}, 17, "com.ovrin.FetchAsset.Any", 15, true},
        {"named like the type", {{"com.ovrin.FetchAsset.X", Value(true)}}, 13, "com.ovrin.FetchAsset.X", 10, true},
        {"a string is no boolean", {{"com.ovrin.FetchAsset.X", Value("true")}}, 13, "com.ovrin.FetchAsset.X", 22, false},
        {"open type read", {}, 13, "com.ovrin.FetchAsset.Font", 10, true},
        {"open type purge", {}, 7, "com.ovrin.FetchAsset.Font", 22, false},
        {"open type collection class", {}, 18, "com.ovrin.FetchAsset.Font", 22, false},
        {"no asset type", {}, 13, nullptr, 22, false},
        {"configuration query", {}, 24, nullptr, 15, true},
        {"base URL", {}, 36, nullptr, 31, true},
        {"migration without configuration", {}, 14, nullptr, 22, false},
        {"repository listing without configuration", {}, 35, nullptr, 22, false},
        {"migration with configuration", {{"com.ovrin.private.assets.change-daemon-config", Value(true)}}, 14, nullptr, 0, true},
        {"listing with configuration", {{"com.ovrin.private.assets.change-daemon-config", Value(true)}}, 35, nullptr, 0, true},
        {"reclaiming without its entitlement", {}, 19, nullptr, 22, false},
        {"reclaiming with it", {{"com.ovrin.private.assets.can-reclaim-space", Value(true)}}, 19, nullptr, 0, true},
        {"type 0", {}, 0, nullptr, 17, false},
        {"type 37", {}, 37, nullptr, 17, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        entitle(c.entitlements);
        // The log grows over all the cases, so both counts are taken before the request and
        // compared with those after it.
        const size_t refused = logCount("Failed to handle message: ");
        const size_t checked = logCount("Client entitlement verification failed; ignoring message");
        EXPECT_EQ(result(request(c.type, c.assetType)), c.expected);
        if (c.served) {
            // Nothing was refused.
            EXPECT_EQ(logCount("Failed to handle message: "), refused);
        } else {
            // Refused by the dispatcher: with 22 after the entitlement check, with 17 for want of a handler.
            EXPECT_TRUE(waitUntil([&] {
                // The log is written by another process and may lag behind the reply, hence the
                // wait. The total has to grow by exactly one line, so a request reported twice
                // fails as well.
                return logCount("Failed to handle message: " + std::to_string(c.expected)) >= 1 &&
                       logCount("Failed to handle message: ") == refused + 1;
            }));
            // The first case expects 22 and must add one line here. The second expects 17 and must
            // add none, because its client passed the check and only the handler was wanting.
            EXPECT_EQ(logCount("Client entitlement verification failed; ignoring message"),
                      checked + (c.expected == 22 ? 1 : 0));
        }
    }
    // A one-way request is not answered, and the daemon goes on.
    EXPECT_TRUE(connection_->send(request(37)));
    // The answer is the same 15 as in the table's configuration query. The connection has thus
    // survived the unknown one-way request, and no stray reply to it is mistaken for this one.
    EXPECT_EQ(result(request(24)), 15);

    // The second service refuses a query that names no asset type.
    auto v2 = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
    // This service reads its command from messageAction and not from _IPC_TYPE, and it is reached
    // over a connection of its own.
    v2->setEventHandler([](const Value &) {});
    v2->activate();
    const Value reply = v2->sendWithReplySync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(1))}}), 10s);
    ASSERT_TRUE(reply.get("Result"));
    EXPECT_EQ(reply.get("Result")->intValue(), 3);
    v2->cancel();
}

TEST_F(CatalogfetchdTest, TheSecondServiceChecksItsClientsAndTheirPaths) {
    const std::string staging = root_.resolve("/var/FetchAsset/AssetsV2/staging");
    // The leftover has to be there before the daemon starts, since it is the start that clears the
    // staging folder.
    fs::create_directories(staging + "/left");
    std::ofstream(staging + "/left/over") << "x";
    start();
    // Checked without waiting: the clearing must be finished by the time the daemon answers its
    // first request, which is when start() returns.
    EXPECT_FALSE(fs::exists(staging + "/left"));
    const char *type = "com.ovrin.FetchAsset.X";
    // Sends one command over a connection of its own and cancels it after the reply. The keys are
    // taken by value, so adding the command and the client name does not alter the caller's
    // dictionary.
    auto v2 = [&](uint64_t command, Value::Dictionary keys = {}) {
        auto c = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        keys["messageAction"] = Value(command);
        keys["clientName"] = Value("e2e");
        const Value reply = c->sendWithReplySync(Value(keys), 10s);
        c->cancel();
        return reply;
    };
    // Hides the fixture's result(), which speaks to the first service. As there, -1000 means a
    // reply without a Result.
    auto result = [&](uint64_t command, Value::Dictionary keys = {}) {
        const Value r = v2(command, std::move(keys));
        return r.get("Result") ? r.get("Result")->intValue() : -1000;
    };
    // These numbers name no command and are answered with 4. The test has no entitlements at this
    // point, so an unknown command is told apart from a refused one.
    for (uint64_t command : {0, 11, 14, 99}) EXPECT_EQ(result(command), 4) << command;
    // Without the type's entitlement each command has its own answer.
    const int64_t refused[] = {5, 12, 12, 3, 6, 5, 3, 3};
    // Commands count from 1 and the table from 0: command 1 expects refused[0], which is 5, and
    // command 5 expects refused[4], which is 6.
    for (uint64_t command = 1; command <= 8; ++command)
        EXPECT_EQ(result(command, {{"AssetType", Value(type)}}), refused[command - 1]) << command;

    entitle({{"com.ovrin.private.assets.bypass-asset-types-check", Value(true)}});
    // Forty lower-case letters make a well-formed identifier. The same length in capitals is among
    // the refused ones below, so the case of the letters matters.
    const std::string id(40, 'a');
    // An asset's folder lies under its type, written with underscores in place of the dots, and
    // carries the identifier with ".asset" after it.
    const std::string asset = root_.resolve("/var/FetchAsset/AssetsV2/com_ovrin_FetchAsset_X/" + id + ".asset");
    auto about = [&](const std::string &t, const std::string &i) {
        return Value::Dictionary{{"AssetType", Value(t)}, {"AssetId", Value(i)}};
    };
    // Command 8 reports what it found in StateResult, apart from the Result code. The checks below
    // show 1 when no asset folder is there and 2 when there is one.
    auto state = [&](const std::string &t, const std::string &i) {
        const Value r = v2(8, about(t, i));
        return r.get("StateResult") ? r.get("StateResult")->intValue() : -1000;
    };
    // Identifiers and types that would reach outside the repository name nothing.
    for (const auto &[t, i] : std::vector<std::pair<std::string, std::string>>{
             {type, "../../../etc"}, {type, std::string(40, 'A')}, {"com.ovrin.FetchAsset.X/../..", id},
             {"com.ovrin.Other", id}}) {
        // The bypass entitlement is in force, so these refusals come from the names themselves: a
        // path in the identifier, capitals, a path in the type, and a type outside the
        // com.ovrin.FetchAsset prefix.
        EXPECT_EQ(result(5, about(t, i)), 3) << t << " " << i;
        EXPECT_EQ(result(8, about(t, i)), 3) << t << " " << i;
    }
    // A well-formed pair with nothing on disk gets a state and no refusal. This separates an
    // absent asset from the malformed names above, which command 5 alone would not do, as it
    // answers 3 to both.
    EXPECT_EQ(state(type, id), 1);
    EXPECT_EQ(result(5, about(type, id)), 3);  // nothing installed
    // A folder made by hand is enough to count as an asset, with no list entry behind it. Command
    // 5 then removes the folder as a whole, AssetData included.
    fs::create_directories(asset + "/AssetData");
    EXPECT_EQ(state(type, id), 2);
    EXPECT_EQ(result(5, about(type, id)), 0);
    EXPECT_FALSE(fs::exists(asset));
    // A plain file where the asset's folder belongs counts as absent, and asking for the state
    // also deletes it. Command 8 is therefore not a pure read.
    std::ofstream(asset) << "not a folder";
    EXPECT_EQ(state(type, id), 1);
    EXPECT_FALSE(fs::exists(asset));
    // The same command was refused with 3 before the bypass entitlement was granted; now it
    // answers 0 and hands over an extension.
    const Value extension = v2(7, {{"AssetType", Value(type)}});
    EXPECT_EQ(extension.get("Result")->intValue(), 0);
    EXPECT_TRUE(extension.get("sandboxExtensionKey"));

    // The settings need the configuration entitlement.
    EXPECT_EQ(result(9, {{"mirelleUrl", Value("https://signed.example/a")}}), 3);
    // The bypass for asset types is still granted here and does not help: settings are guarded by
    // an entitlement of their own.
    EXPECT_EQ(result(12), 3);
    EXPECT_EQ(result(13, {{"AssetType", Value(type)}, {"serverOverrideUrl", Value("https://c.example/")}}), 3);
    // The policy is replaced as a whole, so the bypass has to be listed again next to the new
    // entitlement.
    entitle({{"com.ovrin.private.assets.bypass-asset-types-check", Value(true)},
             {"com.ovrin.private.assets.change-daemon-config", Value(true)}});
    EXPECT_EQ(result(9, {{"mirelleUrl", Value("https://signed.example/a")}}), 0);
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.FetchAsset", "MirelleUrlOverride"), Value("https://signed.example/a"));
    // Command 9 without a URL takes the override away again, so the preference reads as null and
    // not as an empty string.
    EXPECT_EQ(result(9), 0);
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.FetchAsset", "MirelleUrlOverride").isNull());
    EXPECT_EQ(result(10, {{"mirelleAudience", Value("aud")}}), 0);
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.FetchAsset", "FetchAssetAssetAudience"), Value("aud"));
    EXPECT_EQ(result(12), 0);
    // The server override is kept per asset type. The type is appended to the preference's name,
    // here giving FetchAssetServerURL-com.ovrin.FetchAsset.X.
    EXPECT_EQ(result(13, {{"AssetType", Value(type)}, {"serverOverrideUrl", Value("https://c.example/")}}), 0);
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.FetchAsset", std::string("FetchAssetServerURL-") + type),
              Value("https://c.example/"));
}

TEST_F(CatalogfetchdTest, ThreeActivitiesAreCheckedInAndTheCacheDeleteServiceAnswers) {
    // The control entitlement is for the test itself, which asks the scheduler for its list of
    // activities.
    entitle({{platform::activity::kControlEntitlement, Value(true)}});
    start();
    std::optional<Value> list;
    // The daemon may still be checking its activities in when it answers its first request, so the
    // list is asked for again until all three are there.
    ASSERT_TRUE(waitUntil([&] {
        list = platform::activity::listActivities();
        return list && list->size() == 3;
    }, 20s));
    std::map<std::string, Value> byName;
    for (size_t i = 0; i < list->size(); ++i) {
        // Both paths are resolved before they are compared, because either may lead through a
        // symbolic link.
        EXPECT_EQ(fs::canonical(list->at(i)->get("Owner")->stringValue()), fs::canonical(CATALOGFETCHD_PATH));
        byName[list->at(i)->get("Identifier")->stringValue()] = *list->at(i);
    }
    ASSERT_TRUE(byName.count("com.ovrin.catalogfetchd.metadata-update"));
    ASSERT_TRUE(byName.count("com.ovrin.catalogfetchd.background-asset-update"));
    ASSERT_TRUE(byName.count("com.ovrin.catalogfetchd.queued-asset-download"));
    // The one-minute check-in criteria were replaced by the real schedule.
    ASSERT_TRUE(waitUntil([&] {
        // The list is fetched afresh on every try, since the one above may still show the first
        // criteria. A Delay of 432001 on the metadata activity marks the schedule that replaced
        // them.
        auto l = platform::activity::listActivities();
        for (size_t i = 0; l && i < l->size(); ++i)
            if (l->at(i)->get("Identifier")->stringValue() == "com.ovrin.catalogfetchd.metadata-update" &&
                l->at(i)->get("Criteria") && l->at(i)->get("Criteria")->get("Delay")->uintValue() == 432001)
                return true;
        return false;
    })) << daemon_.text();

    ASSERT_TRUE(cacheDeleteServing());
    const std::string out = root_.path() + "/purgeable";
    // The tool is a process of its own with its own entry in the policy, so its rights do not
    // depend on what the test was granted. The output goes through a file because std::system
    // returns only the exit status.
    const std::string cmd = std::string("\"") + CACHEDELETECTL_PATH + "\" purgeable com.ovrin.catalogfetchd.cache-delete 3 >" + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Nothing is installed under the fresh root, so nothing can be purged.
    EXPECT_EQ(corvel::testing::readFile(out), "0\n");
}

TEST_F(CatalogfetchdTest, AnOldRepositoryMovesOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "an old repository is owned by root";
    const std::string old = root_.resolve("/var/mobile/Library/Assets");
    const std::string now = root_.resolve("/private/var/FetchAsset/Assets");
    // The old repository is laid out before the daemon starts, and the marker inside it shows
    // later that the contents moved and were not merely replaced by a new folder.
    fs::create_directories(old + "/com_ovrin_FetchAsset_X");
    std::ofstream(old + "/com_ovrin_FetchAsset_X/marker") << "old";
    start();
    // The move may end after the daemon has begun to answer, so the marker is waited for. The old
    // folder must then be gone, which tells a move from a copy.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(now + "/com_ovrin_FetchAsset_X/marker"); }));
    EXPECT_FALSE(fs::exists(old));
    // Both processes have to be gone before start() is called again, and the exit is waited for so
    // that the second daemon does not run beside the first.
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
    // The preference outlasts the restart and records that the move was done. Without such a mark
    // the old folder made above would look like one still to be moved.
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.FetchAsset", "RepositoryRelocated"), Value(true));
}


// The handlers, through the asset library, against a repository the test
// laid out before the daemon started.
class CatalogfetchdHandlersTest : public CatalogfetchdTest {
  protected:
    static constexpr const char *kType = "com.ovrin.FetchAsset.Handlers";
    // Runs the base set-up first for the policy, then writes the list of installed assets. The
    // tests call start() only afterwards, so the daemon finds the repository as it stands here.
    void SetUp() override {
        CatalogfetchdTest::SetUp();
        const std::string dir = root_.resolve("/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Handlers");
        fs::create_directories(dir);
        // Makes one entry of the installed list. The version gives the predicate query something
        // to compare, and the state decides whether a purge is allowed.
        auto entry = [](const char *name, const char *state, int version) {
            return Value(Value::Dictionary{{"Name", Value(name)},
                                           {"_ContentVersion", Value(version)},
                                           {"__DownloadState", Value(state)},
                                           {"__AccessingClients", Value(Value::Array{})},
                                           {"__RelativePath", Value(std::string(name) + ".zip")}});
        };
        // The three entries have separate parts to play: "ready" has its attributes set and read,
        // "busy" must refuse to be purged, and "other" is purged.
        // HandlersAnswerWithTheirCodesAndKeys depends on their versions being 1, 2 and 3.
        const Value installed(Value::Dictionary{
            {"AssetType", Value(kType)},
            {"Assets", Value(Value::Array{entry("ready", "Downloaded", 1), entry("busy", "Downloading", 2),
                                          entry("other", "Downloaded", 3)})}});
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir + "/com_ovrin_FetchAsset_Handlers.plist", installed,
                                                         platform::plist::Format::Binary));
    }
    // Grants the three entitlements the handlers ask for, with the extra ones on top; an extra
    // with the same name wins. The client is made after the policy is written, so it never speaks
    // under the earlier set.
    void as(Value::Dictionary extra) {
        Value::Dictionary e = {{"com.ovrin.private.assets.bypass-asset-types-check", Value(true)},
                               {"com.ovrin.private.assets.change-daemon-config", Value(true)},
                               {"com.ovrin.private.assets.can-reclaim-space", Value(true)}};
        for (auto &[k, v] : extra) e[k] = v;
        entitle(e);
        client_ = platform::assets::AssetClient::create();
    }
    Value ask(uint64_t type, Value::Dictionary keys) { return client_->send(type, std::move(keys), 20s); }
    // Uses -1000 for a reply without a code, as the base fixture does.
    int64_t code(uint64_t type, Value::Dictionary keys) {
        return platform::assets::AssetClient::result(ask(type, std::move(keys))).value_or(-1000);
    }
    // An asset is named by its properties, not by an identifier: the daemon has to find the entry
    // whose Name matches.
    static Value::Dictionary about(const char *name, Value::Dictionary more = {}) {
        more["AssetType"] = Value(kType);
        more["AssetProperties"] = Value(Value::Dictionary{{"Name", Value(name)}});
        more["ClientName"] = Value("e2e");
        return more;
    }
    std::shared_ptr<platform::assets::AssetClient> client_;
};

TEST_F(CatalogfetchdHandlersTest, HandlersAnswerWithTheirCodesAndKeys) {
    start();
    as({});
    // Collection class: -1 is read unsigned and is out of range.
    EXPECT_EQ(code(18, about("ready", {{"GarbageCollectionBehavior", Value(int64_t(-1))}})), 10);
    EXPECT_EQ(code(18, about("ready", {{"GarbageCollectionBehavior", Value(2)}})), 0);
    // Reads back the class just set and asks for an attribute that does not exist along with it.
    // The unknown one is simply left out of the answer and does not fail the request.
    const Value attrs = ask(17, about("ready", {{"Attributes", Value(Value::Array{Value("__GarbageCollectionBehavior"), Value("Missing")})}}));
    auto a = platform::assets::AssetClient::unarchived(attrs, "Attributes");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get("__GarbageCollectionBehavior")->intValue(), 2);
    EXPECT_FALSE(a->get("Missing"));
    // An attribute name of the wrong class is a malformed request and gets 15, as does the request
    // without AssetProperties below. A well-formed request for an asset that is not there gets 1.
    EXPECT_EQ(code(17, about("ready", {{"Attributes", Value(Value::Array{Value(7)})}})), 15);
    EXPECT_EQ(code(17, about("nobody")), 1);
    EXPECT_EQ(code(17, {{"AssetType", Value(kType)}}), 15);

    // A download in flight is not purged; an installed asset is.
    EXPECT_EQ(code(7, about("busy")), 11);
    EXPECT_EQ(code(7, about("other")), 0);
    // The purged asset is now answered like one that never existed. The predicate query further
    // down counts on "other" being gone.
    EXPECT_EQ(code(17, about("other")), 1);

    // Configuration: a wrong class applies nothing; a null URL removes the key.
    const std::string key = std::string("FetchAssetServerURL-") + kType;
    Value::Dictionary config = {{"ServerURL", Value("https://catalog.example/a/")}, {"ServerURLAssetType", Value(kType)}};
    // The URL in this dictionary is good and only LogLevel has the wrong class. The whole
    // dictionary is refused with 16, and the preference must stay null, so values are checked
    // before any is applied.
    Value::Dictionary bad = config;
    bad["LogLevel"] = Value("7");
    EXPECT_EQ(code(22, {{"Dictionary", Value(bad)}}), 16);
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.FetchAsset", key).isNull());
    EXPECT_EQ(code(22, {{"Dictionary", Value(config)}}), 0);
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.FetchAsset", key), Value("https://catalog.example/a/"));
    // "Other" is no known key, and asking for it does not keep ServerURL from being answered. The
    // URL is stored per asset type, so the same question without a type gets 10 below.
    const Value query = ask(24, {{"DaemonConfigKeys", Value(Value::Array{Value("ServerURL"), Value("Other")})}, {"AssetType", Value(kType)}});
    EXPECT_EQ(query.get("Dictionary")->get("ServerURL")->stringValue(), "https://catalog.example/a/");
    EXPECT_EQ(code(24, {{"DaemonConfigKeys", Value(Value::Array{Value("ServerURL")})}}), 10);
    // The null is sent as a value under its key. That is how a client removes a setting, as
    // opposed to leaving the key out.
    config["ServerURL"] = Value();
    EXPECT_EQ(code(22, {{"Dictionary", Value(config)}}), 0);
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.FetchAsset", key).isNull());
    EXPECT_EQ(code(22, {{"Dictionary", Value("no")}}), 16);

    // Base URLs only for their types; collection needs a size.
    const Value base = ask(36, {{"AssetType", Value(kType)}, {"ClientName", Value("e2e")}});
    EXPECT_EQ(platform::assets::AssetClient::result(base), 31);
    EXPECT_FALSE(base.get("AssetServerUrl"));
    EXPECT_EQ(code(20, {{"IsCritical", Value(true)}}), 15);
    EXPECT_EQ(code(28, {}), 15);
    EXPECT_EQ(code(34, {}), 15);

    // A local query with a predicate of attribute names; anything else is 15.
    using platform::archive::QFComparisonPredicate;
    using platform::archive::QFExpression;
    // Asks for versions above 1. "ready" has version 1 and falls out, "other" with 3 was purged
    // above, so "busy" with 2 is the only one left. Moving the purge below this query would make
    // it two.
    auto predicate = std::make_shared<QFComparisonPredicate>(QFExpression::expressionForKeyPath("_ContentVersion"),
                                                             QFExpression::expressionForConstantValue(Value(1)),
                                                             QFComparisonPredicate::Operator::kGreaterThan);
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(predicate);
    ASSERT_TRUE(data);
    const Value found = ask(13, {{"AssetType", Value(kType)}, {"Local Cache Only", Value(true)}, {"Predicate", Value(*data)}});
    EXPECT_EQ(platform::assets::AssetClient::result(found), 0);
    auto assets = platform::assets::AssetClient::unarchived(found, "Assets");
    ASSERT_TRUE(assets);
    ASSERT_EQ(assets->size(), 1u);
    EXPECT_EQ(assets->at(0)->get("Name")->stringValue(), "busy");
    EXPECT_TRUE(platform::assets::AssetClient::unarchived(found, "AssetXMLMetadata"));
    // Three bytes that are no archive stand in for the predicate and are refused as a malformed
    // request, as is a session identifier that is a number.
    EXPECT_EQ(code(13, {{"AssetType", Value(kType)}, {"Local Cache Only", Value(true)}, {"Predicate", Value(platform::Bytes{1, 2, 3})}}), 15);
    EXPECT_EQ(code(13, {{"AssetType", Value(kType)}, {"SessionIdentifier", Value(3)}}), 15);
}

TEST_F(CatalogfetchdHandlersTest, ALocalURLComesWithAnExtensionOnlyForASandboxedClient) {
    start();
    // The same daemon answers both kinds of client. as() rewrites the policy and makes a new
    // client for each round.
    for (bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
        Value::Dictionary extra;
        if (sandboxed) extra["com.ovrin.security.sandboxed"] = Value(true);
        as(extra);
        const Value reply = ask(17, about("ready", {{"Attributes", Value(Value::Array{Value("LocalURL")})}}));
        EXPECT_EQ(platform::assets::AssetClient::result(reply), 0);
        auto a = platform::assets::AssetClient::unarchived(reply, "Attributes");
        ASSERT_TRUE(a && a->get("LocalURL"));
        EXPECT_NE(a->get("LocalURL")->stringValue().find("/AssetData"), std::string::npos);
        // The extension must be there for the sandboxed client and absent for the other, while
        // both get the same kind of URL.
        EXPECT_EQ(reply.get("SandboxExtension") != nullptr, sandboxed);
    }
}

TEST_F(CatalogfetchdHandlersTest, TerminationIsAnsweredBeforeTheDaemonExits) {
    start();
    as({});
    EXPECT_EQ(code(16, {}), 0);
    // No signal is sent: the daemon has to end by itself after the request. Had it exited before
    // replying, the code above would have been -1000 and not 0.
    auto status = daemon_.process.wait(10s);
    ASSERT_TRUE(status);
    // An exit status may be read only after a normal exit, so this check comes first; a daemon
    // ended by a signal fails here.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}


// A download through the daemon: the catalog is the repository's already,
// the archive comes from the loopback HTTPS server.
class CatalogfetchdDownloadTest : public CatalogfetchdHandlersTest {
  protected:
    static constexpr const char *kDownloadType = "com.ovrin.FetchAsset.Download";
    static constexpr size_t kBigSize = 2 * 1024 * 1024;
    void SetUp() override {
        CatalogfetchdHandlersTest::SetUp();
        namespace authorities = platform::trust::testing;
        // The test authority's root is installed before any daemon starts, so that the daemon can
        // verify the certificate of the loopback server.
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        options.documentRoot = root_.path() + "/served";
        fs::create_directories(options.documentRoot);
        server_ = std::make_unique<corvel::testing::HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        // 2 MiB of noise and a note, archived once for every case (most of a
        // case's set-up) and written into each case's own folder.
        static std::string archived;
        const std::string served = options.documentRoot + "/d.zip";
        if (archived.empty()) {
            std::string big(kBigSize, '\0');
            // A fixed seed gives the same bytes in every run. Noise hardly compresses, so the
            // archive stays about 2 MiB long, and a stop half a megabyte in really is in the
            // middle of it.
            std::mt19937 random(11);
            for (auto &c : big) c = char(random());
            ASSERT_TRUE(corvel::testing::writeArchive(served, corvel::testing::ArchiveKind::kZip,
                                                      {{"AssetData/big.bin", big}, {"AssetData/note.txt", "note"}}));
            archived = corvel::testing::readFile(served);
            ASSERT_FALSE(archived.empty());
        } else {
            // The stream is a temporary and is closed at the end of this statement, so the file is
            // complete when it is read back below.
            std::ofstream(served, std::ios::binary) << archived;
        }
        const std::string zip = corvel::testing::readFile(served);
        ASSERT_TRUE(zip == archived) << "the archive was not written whole";
        // Size and digest are taken from the archive itself, as the daemon verifies what it
        // downloads. The unpacked size is the 2097152 bytes of big.bin plus the 4 of "note",
        // 2097156 in all.
        entry_ = Value(Value::Dictionary{{"Name", Value("d")},
                                         {"__BaseURL", Value(server_->url("/"))},
                                         {"__RelativePath", Value("d.zip")},
                                         {"_DownloadSize", Value(int64_t(zip.size()))},
                                         {"_UnarchivedSize", Value(int64_t(kBigSize + 4))},
                                         {"_Measurement", Value(platform::crypto::sha1(platform::Bytes(zip.begin(), zip.end())))},
                                         {"_MeasurementAlgorithm", Value("SHA-1")}});
        const std::string dir = root_.resolve("/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Download");
        fs::create_directories(dir);
        // This is the catalog, the file with the .xml ending, holding what can be downloaded. The
        // list of installed assets is the .plist of the same name, which the daemon writes.
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            dir + "/com_ovrin_FetchAsset_Download.xml",
            Value(Value::Dictionary{{"AssetType", Value(kDownloadType)}, {"Assets", Value(Value::Array{entry_})}}),
            platform::plist::Format::Binary));
    }
    void TearDown() override {
        // The daemon is stopped before the server goes, so the server is there for as long as the
        // daemon may still be fetching from it.
        CatalogfetchdHandlersTest::TearDown();
        server_.reset();
    }
    // Collects the events of one client. They arrive on the observer's own queue while the test
    // reads from its thread, so the progress, the errors and the end mark are touched under the
    // mutex.
    struct Observer {
        std::mutex mutex;
        std::vector<std::pair<std::string, double>> progress;
        std::vector<int64_t> errors;
        bool ended = false;
        // Events run here, so that none is still running once the observer goes.
        std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("e2e.observer");
        std::shared_ptr<platform::assets::AssetClient> client;
        ~Observer() {
            if (!client) return;
            // After the cancel, an empty block is run through the serial queue. It returns only
            // when the callbacks queued before it have finished, and these hold a reference to
            // this object.
            client->cancel();
            queue->sync([] {});
        }
        bool done() {
            std::lock_guard lock(mutex);
            return ended;
        }
    };
    // The callback keeps a reference to the observer, which must therefore stay where it is until
    // its destructor has run. An error event without an error is noted as -1000, so it still shows
    // up in the list.
    void observe(Observer &o) {
        o.client = platform::assets::AssetClient::create([&o](const platform::assets::Event &e) {
            std::lock_guard lock(o.mutex);
            if (e.type == platform::assets::kMessageProgress) o.progress.emplace_back(e.operation, e.progress);
            if (e.type == platform::assets::kMessageError) o.errors.push_back(e.error ? e.error->code() : -1000);
            if (e.type == platform::assets::kMessageEndOfObservation) o.ended = true;
        }, o.queue);
    }
    // Serves d.zip, the first `held` answers stopped half a megabyte in at
    // the gate the test holds then (it may swap in another); `served`
    // counts the answers.
    void serveHeld(std::shared_ptr<corvel::testing::Gate> &gate, std::atomic<int> &served, int held = 1) {
        // The gate and the counter are captured by reference, so both must outlive the requests,
        // and a gate assigned later is used for the answers that follow. With held at 1, the first
        // answer finds the counter at 0 and is held; the second finds 1 and runs through.
        server_->route("/d.zip", [this, &gate, &served, held](const corvel::testing::HttpRequest &r) {
            auto a = server_->fileAnswer(r, "d.zip");
            if (served++ < held) {
                a.holdAfterBody = gate;
                // That is 524288 bytes, about a quarter of the archive, and the smallest size the
                // test of a killed download looks for on disk.
                a.holdAfterBodyBytes = 512 * 1024;
            }
            return a;
        });
    }
    // Names the download asset for any request type. Further keys may be passed in, but the type,
    // the properties and the client name are always those set here.
    Value::Dictionary asset(Value::Dictionary more = {}) const {
        more["AssetType"] = Value(kDownloadType);
        more["AssetProperties"] = Value(Value::Dictionary{{"Name", Value("d")}});
        more["ClientName"] = Value("e2e");
        return more;
    }
    // The asset's attribute, asked through type 17 ("" when it has none).
    std::string attribute(const Value::Dictionary &about, const char *key) {
        // The empty string also stands for an asset the daemon does not know or a reply that
        // cannot be decoded. Tests use it in this way, waiting for the state "" to see that an
        // asset is gone.
        Value::Dictionary keys = about;
        keys["Attributes"] = Value(Value::Array{Value(key)});
        auto a = platform::assets::AssetClient::unarchived(client_->send(17, keys, 10s), "Attributes");
        return a && a->get(key) ? a->get(key)->stringValue() : "";
    }
    bool reaches(const Value::Dictionary &about, const std::string &state, std::chrono::seconds bound = 60s) {
        // The state is sampled by asking the daemon again and again, so one that passes quickly
        // may go unseen. Tests that wait for "Downloading" hold the transfer at a gate for that
        // reason.
        return waitUntil([&] { return attribute(about, "__DownloadState") == state; }, bound);
    }
    // SIGKILL leaves the daemon no chance to save anything, so the next one has only what was
    // already on disk. The old client's connection ended with the old daemon, and as({}) makes a
    // new one.
    void restart() {
        daemon_.process.signal(SIGKILL);
        ASSERT_TRUE(daemon_.process.wait(10s));
        scheduler_.signal(SIGTERM);
        ASSERT_TRUE(scheduler_.wait(10s));
        client_->cancel();
        start();
        as({});
    }
    // A file under the type's folder whose name is `name`.
    std::optional<fs::path> find(const std::string &name) const {
        const std::string dir = root_.resolve("/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Download");
        std::error_code ec;
        for (const auto &f : fs::recursive_directory_iterator(dir, ec))
            if (f.path().filename() == name) return f.path();
        return std::nullopt;
    }
    std::unique_ptr<corvel::testing::HttpTestServer> server_;
    Value entry_;
};

TEST_F(CatalogfetchdDownloadTest, TwoObserversSeeADownloadThroughToItsInstallation) {
    start();
    as({});
    int token = 0;
    // Registered before the download is asked for, so that the notification cannot be posted ahead
    // of the registration.
    ASSERT_EQ(platform::notify::registerCheck(std::string(kDownloadType) + ".new-asset-installed", &token), 0u);
    Observer first, second;
    observe(first);
    observe(second);
    auto request = asset();
    request["DownloadOptions"] = Value(Value::Dictionary{{"DownloadOptionPriority", Value("DownloadPriorityHigh")}});
    // Both clients ask for the same asset. Each must see the progress to its end without an error,
    // so the second request joins in and does not fail the first.
    ASSERT_TRUE(first.client->sendOneWay(2, request));
    ASSERT_TRUE(second.client->sendOneWay(2, request));
    ASSERT_TRUE(waitUntil([&] { return first.done() && second.done(); }, 60s));
    for (Observer *o : {&first, &second}) {
        std::lock_guard lock(o->mutex);
        EXPECT_TRUE(o->errors.empty());
        ASSERT_FALSE(o->progress.empty());
        EXPECT_EQ(o->progress.back().first, "OperationCompleted");
        EXPECT_EQ(o->progress.back().second, -1.0);
        std::set<std::string> ops;
        std::map<std::string, double> last;
        for (const auto &[op, p] : o->progress) {
            ops.insert(op);
            // A report is compared with the one before it for the same operation, leaving out the
            // first one and those with a negative value. Steps are meant to be at least 0.01
            // apart; 0.0099 allows for rounding. Reports of 0.10 and 0.105 would fail with a step
            // of 0.005.
            if (last.count(op) && p >= 0) {
                EXPECT_GE(p - last[op], 0.0099) << op;
            }
            last[op] = p;
        }
        EXPECT_TRUE(ops.count("VerifyingAsset"));
        EXPECT_TRUE(ops.count("UnarchivingAsset"));
    }
    Value::Dictionary keys = asset();
    keys["Attributes"] = Value(Value::Array{Value("__DownloadState"), Value("__InstallationReason"), Value("__InstallDate")});
    const Value reply = client_->send(17, keys, 20s);
    auto a = platform::assets::AssetClient::unarchived(reply, "Attributes");
    ASSERT_TRUE(a && a->get("__DownloadState") && a->get("__InstallationReason"));
    EXPECT_EQ(a->get("__DownloadState")->stringValue(), "Downloaded");
    EXPECT_EQ(a->get("__InstallationReason")->stringValue(), "Downloaded");
    EXPECT_TRUE(a->get("__InstallDate") && a->get("__InstallDate")->asDate());
    bool posted = false;
    platform::notify::check(token, &posted);
    EXPECT_TRUE(posted);
    platform::notify::cancel(token);
}


TEST_F(CatalogfetchdDownloadTest, ADownloadKilledMidwayIsResumedWithARangeAtTheNextStart) {
    auto gate = std::make_shared<corvel::testing::Gate>();
    std::atomic<int> served{0};
    serveHeld(gate, served);
    start();
    as({});
    Observer o;
    observe(o);
    ASSERT_TRUE(o.client->sendOneWay(2, asset()));
    // Part of the archive is on disk when the daemon dies.
    const std::string dir = root_.resolve("/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Download");
    // Looks for a file of at least 524288 bytes directly inside a folder ending in ".asset".
    // Waiting for it makes sure that there is something on disk to resume from.
    auto partial = [&] {
        std::error_code ec;
        for (const auto &f : fs::recursive_directory_iterator(dir, ec))
            if (f.is_regular_file(ec) && f.path().parent_path().extension() == ".asset" && f.file_size(ec) >= 512 * 1024)
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(partial, 30s));
    daemon_.process.signal(SIGKILL);
    ASSERT_TRUE(daemon_.process.wait(10s));
    // Opened only now that the daemon is dead. The server can finish the held answer, but nobody
    // is left to receive the rest, so the file on disk stays partial.
    gate->open();
    scheduler_.signal(SIGTERM);
    ASSERT_TRUE(scheduler_.wait(10s));
    o.client->cancel();
    client_->cancel();
    start();
    as({});
    Value::Dictionary keys = asset();
    keys["Attributes"] = Value(Value::Array{Value("__DownloadState")});
    // No second download request is sent after the restart; the daemon has to take the transfer up
    // again by itself.
    ASSERT_TRUE(waitUntil([&] {
        auto a = platform::assets::AssetClient::unarchived(client_->send(17, keys, 10s), "Attributes");
        return a && a->get("__DownloadState") && a->get("__DownloadState")->stringValue() == "Downloaded";
    }, 60s));
    const auto requests = server_->requests();
    ASSERT_GE(requests.size(), 2u);
    // The last request is the resumed one. For "bytes=524288-" the text after the equals sign
    // starts with 524288, where stoll stops at the dash; this is the lowest start that passes. A
    // download begun afresh would have no such header.
    const std::string range = requests.back().header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    EXPECT_GE(std::stoll(range.substr(6)), 512 * 1024);
}


TEST_F(CatalogfetchdDownloadTest, PauseResumeAndCancelAreAnsweredOverIPC) {
    auto gate = std::make_shared<corvel::testing::Gate>();
    std::atomic<int> served{0};
    serveHeld(gate, served, 2);
    start();
    as({});
    // Before the first request the asset has no entry yet, which gives 1. After the installation
    // the same two requests get 14, because the asset is known but nothing is running.
    EXPECT_EQ(code(6, asset()), 1);  // nothing to pause yet
    EXPECT_EQ(code(5, asset()), 1);
    Observer o;
    observe(o);
    ASSERT_TRUE(o.client->sendOneWay(2, asset()));
    ASSERT_TRUE(reaches(asset(), "Downloading"));
    // The state may change before the server is reached, so the first answer is waited for too.
    // The pause then meets a transfer that is under way and held at the gate.
    ASSERT_TRUE(waitUntil([&] { return served.load() >= 1; }));
    EXPECT_EQ(code(6, asset()), 0);
    EXPECT_TRUE(reaches(asset(), "Paused"));
    // The paused asset remembers which operation was interrupted; here it is the transfer itself.
    EXPECT_EQ(attribute(asset(), "__PausedOperation"), "Downloading");
    EXPECT_EQ(code(10, asset()), 0);
    EXPECT_TRUE(reaches(asset(), "Downloading"));
    gate->open();
    ASSERT_TRUE(reaches(asset(), "Downloaded"));
    ASSERT_TRUE(waitUntil([&] { return o.done(); }));
    {
        // The lock has a block of its own, so that it is not kept through the rest of the test
        // while events are still to come in.
        std::lock_guard lock(o.mutex);
        EXPECT_TRUE(o.errors.empty());
    }
    // Nothing in flight: neither a pause nor a cancel can act.
    EXPECT_EQ(code(6, asset()), 14);
    EXPECT_EQ(code(5, asset()), 14);

    // A cancel mid-transfer ends the download with 13 for its observers.
    EXPECT_EQ(code(7, asset()), 0);
    auto second = std::make_shared<corvel::testing::Gate>();
    // The route reads this variable at each request, so answers from here on take the new gate.
    // The first one is already open and would hold nothing back.
    gate = second;
    Observer p;
    observe(p);
    ASSERT_TRUE(p.client->sendOneWay(2, asset()));
    ASSERT_TRUE(reaches(asset(), "Downloading"));
    ASSERT_TRUE(waitUntil([&] { return served.load() >= 2; }));
    EXPECT_EQ(code(5, asset()), 0);
    ASSERT_TRUE(waitUntil([&] { return p.done(); }));
    second->open();
    {
        std::lock_guard lock(p.mutex);
        // A cancelled download reports exactly one error, and the end of the observation follows
        // it. The events are read only after done(), so the list is complete.
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_EQ(p.errors[0], 13);
    }
    EXPECT_TRUE(reaches(asset(), ""));
}

TEST_F(CatalogfetchdDownloadTest, ADaemonKilledWhileItsDownloadWaitsToBeUnpackedFinishesItAtTheNextStart) {
    start();
    as({});
    Observer o;
    observe(o);
    auto request = asset();
    // The option stops the download after the last byte has arrived and before anything is
    // verified. That gives the test a steady point at which to kill the daemon.
    request["DownloadOptions"] = Value(Value::Dictionary{{"DownloadOptionPauseBeforeUnarchiving", Value(true)}});
    ASSERT_TRUE(o.client->sendOneWay(2, request));
    // The archive is complete and waits, paused, before it is verified and unpacked.
    ASSERT_TRUE(waitUntil([&] { return attribute(asset(), "__PausedOperation") == "Verifying"; }, 60s));
    o.client->cancel();
    restart();
    // Started again, the completion work goes on where the state says; a
    // pause it meets again is lifted by a resume.
    std::string state;
    ASSERT_TRUE(waitUntil([&] {
        // Kept in a variable outside the lambda, so that a timeout can print the last state seen.
        state = attribute(asset(), "__DownloadState");
        if (state == "Paused") {
            EXPECT_EQ(code(10, asset()), 0);
        }
        return state == "Downloaded";
    }, 60s)) << state;
    auto note = find("note.txt");
    ASSERT_TRUE(note);
    EXPECT_EQ(corvel::testing::readFile(note->string()), "note");
    // One request over both daemons shows that the finished archive was taken from disk after the
    // restart.
    EXPECT_EQ(server_->requests().size(), 1u);  // nothing fetched twice
}

TEST_F(CatalogfetchdDownloadTest, AStreamedAssetUnpacksAsItArrivesAndAKilledDaemonResumesItsExtraction) {
    // Large enough for the extraction to save where it stands on the way.
    const std::string served = root_.path() + "/served";
    // big.bin is the file that must be whole before the interruption, and tail.bin the one that is
    // cut. They are packed in that order, with the note between them.
    std::string big(9 * 1024 * 1024, '\0'), tail(300 * 1024, '\0');
    std::mt19937 random(13);
    // Bytes that do not compress, four from each draw.
    for (std::string *s : {&big, &tail})
        for (size_t at = 0; at < s->size(); at += 4) {
            const uint32_t word = random();
            std::memcpy(s->data() + at, &word, std::min<size_t>(4, s->size() - at));
        }
    ASSERT_TRUE(corvel::testing::writeArchive(served + "/s.zip", corvel::testing::ArchiveKind::kZip,
                                              {{"AssetData/big.bin", big}, {"AssetData/note.txt", "streamed"},
                                               {"AssetData/tail.bin", tail}}));
    const std::string zip = corvel::testing::readFile(served + "/s.zip");
    // Copied from the fixture's entry for the server's address and the digest's algorithm. The
    // name, path, download size and digest are set anew because they belong to the other archive.
    Value streamed = entry_;
    streamed.set("Name", Value("s"));
    streamed.set("__RelativePath", Value("s.zip"));
    streamed.set("_IsZipStreamable", Value(true));
    streamed.set("_DownloadSize", Value(int64_t(zip.size())));
    streamed.set("_Measurement", Value(platform::crypto::sha1(platform::Bytes(zip.begin(), zip.end()))));
    const std::string dir = root_.resolve("/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Download");
    // Replaces the catalog written in the set-up before the daemon starts. The first asset stays
    // in it, so the request has to pick the right one by its Name.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        dir + "/com_ovrin_FetchAsset_Download.xml",
        Value(Value::Dictionary{{"AssetType", Value(kDownloadType)}, {"Assets", Value(Value::Array{entry_, streamed})}}),
        platform::plist::Format::Binary));
    auto gate = std::make_shared<corvel::testing::Gate>();
    std::atomic<int> count{0};
    server_->route("/s.zip", [&](const corvel::testing::HttpRequest &r) {
        auto a = server_->fileAnswer(r, "s.zip");
        if (count++ == 0) {
            a.holdAfterBody = gate;
            // The answer stops 9437184 + 102400 = 9539584 bytes in. That is past big.bin and the
            // short note but inside the 300 KiB of tail.bin, so the extraction is cut in the
            // middle of a file.
            a.holdAfterBodyBytes = big.size() + 100 * 1024;
        }
        return a;
    });
    const Value::Dictionary about = {{"AssetType", Value(kDownloadType)},
                                     {"AssetProperties", Value(Value::Dictionary{{"Name", Value("s")}})},
                                     {"ClientName", Value("e2e")}};
    start();
    as({});
    Observer o;
    observe(o);
    ASSERT_TRUE(o.client->sendOneWay(2, about));
    // Unpacked while it downloads: the first file is whole before the archive is.
    ASSERT_TRUE(waitUntil([&] { return find(".szextractor-state").has_value(); }, 60s));
    // The saved state is on disk by now, and big.bin must already have its full size although the
    // archive is still held at the gate.
    auto first = find("big.bin");
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::file_size(*first), big.size());
    o.client->cancel();
    restart();
    // Only the first answer was bound to the gate, so the resumed transfer does not wait for it;
    // opening it lets the server finish with the old connection.
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return attribute(about, "__DownloadState") == "Downloaded"; }, 60s));
    const auto requests = server_->requests();
    ASSERT_GE(requests.size(), 2u);
    const std::string range = requests.back().header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    // The resumed request may not start below 9437184, the size of big.bin: what was already
    // unpacked is not fetched again.
    EXPECT_GE(std::stoll(range.substr(6)), int64_t(big.size()));
    auto note = find("note.txt");
    auto last = find("tail.bin");
    ASSERT_TRUE(note && last);
    EXPECT_EQ(corvel::testing::readFile(note->string()), "streamed");
    // tail.bin was begun by one daemon and finished by another, so its contents are compared byte
    // for byte. A resume at the wrong place would show here.
    EXPECT_EQ(corvel::testing::readFile(last->string()), tail);
    EXPECT_FALSE(find(".szextractor-state"));
}

TEST_F(CatalogfetchdDownloadTest, AnInstalledAssetIsPurgedThroughTheCacheDeleteControl) {
    start();
    as({});
    Observer o;
    observe(o);
    ASSERT_TRUE(o.client->sendOneWay(2, asset()));
    ASSERT_TRUE(reaches(asset(), "Downloaded"));
    // Installed two months ago and used by nobody since.
    daemon_.process.signal(SIGTERM);
    // The installed list is edited only once the daemon is gone, so that it cannot write its own
    // copy over the changes; the next daemon reads the edited one.
    ASSERT_TRUE(daemon_.process.wait(10s));
    const std::string installed = root_.resolve(
        "/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Download/com_ovrin_FetchAsset_Download.plist");
    auto list = platform::plist::readFile(installed);
    ASSERT_TRUE(list && list->get("Assets") && list->get("Assets")->size() == 1u);
    // This points into the list itself, so the changes below are made in place and are written out
    // with it.
    Value *entry = list->get("Assets")->at(0);
    // Sixty days are 5184000 seconds. The install date and the last access are both set back and
    // the list of clients is emptied, so that nothing speaks for keeping the asset.
    const auto old = platform::Value::Date::fromUnixTime(double(::time(nullptr)) - 60 * 24 * 3600);
    entry->set("__InstallDate", Value(old));
    entry->set("__LastAccessDate", Value(old));
    entry->set("__AccessingClients", Value(Value::Array{}));
    ASSERT_TRUE(platform::plist::writeFileAtomically(installed, *list, platform::plist::Format::Binary));
    scheduler_.signal(SIGTERM);
    ASSERT_TRUE(scheduler_.wait(10s));
    client_->cancel();
    o.client->cancel();
    start();
    as({});
    ASSERT_TRUE(cacheDeleteServing());
    // Runs the control tool and returns what it printed. The file is overwritten by each call, so
    // it is read before the next one.
    auto ctl = [&](const std::string &args) {
        const std::string out = root_.path() + "/ctl.out";
        const std::string cmd = std::string("\"") + CACHEDELETECTL_PATH + "\" " + args + " >" + out;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << args;
        return corvel::testing::readFile(out);
    };
    const long long purgeable = std::stoll(ctl("purgeable com.ovrin.catalogfetchd.cache-delete 3"));
    // big.bin alone is 2097152 bytes, and the note comes on top, so the figure has to be strictly
    // larger.
    EXPECT_GT(purgeable, 2 * 1024 * 1024);
    const long long purged = std::stoll(ctl("purge com.ovrin.catalogfetchd.cache-delete 1 3"));
    EXPECT_GE(purged, 2 * 1024 * 1024);
    EXPECT_TRUE(reaches(asset(), ""));
    // The entry is gone from the list by the check above; this one makes sure that the files went
    // too.
    EXPECT_FALSE(find("note.txt"));
}

TEST_F(CatalogfetchdDownloadTest, ARaisedPriorityMovesTheTaskToTheHighPrioritySession) {
    auto gate = std::make_shared<corvel::testing::Gate>();
    std::atomic<int> served{0};
    serveHeld(gate, served);
    start();
    as({});
    Observer o;
    observe(o);
    ASSERT_TRUE(o.client->sendOneWay(2, asset()));
    ASSERT_TRUE(reaches(asset(), "Downloading"));
    ASSERT_TRUE(waitUntil([&] { return served.load() >= 1; }));
    // Sent while the first answer is held at the gate. The raised priority makes the daemon ask
    // for the archive again in another session, and that second answer is not held.
    EXPECT_EQ(code(30, asset({{"DownloadOptions", Value(Value::Dictionary{{"DownloadOptionPriority",
                                                                             Value("DownloadPriorityHigh")}})}})),
              0);
    EXPECT_TRUE(waitUntil([&] { return daemon_.logged("moved task to session com.ovrin.FetchAsset.asset-downloads.high-priority for"); }));
    // The gate is still closed here, so the download can only have been completed by the moved
    // task. Opening it any earlier would let the first transfer finish and prove nothing.
    ASSERT_TRUE(reaches(asset(), "Downloaded"));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return o.done(); }));
    // Declared after the observer, so it is released before the observer is destroyed. The other
    // way round, the destructor would wait for callbacks that themselves wait for this mutex.
    std::lock_guard lock(o.mutex);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(served.load(), 2);
}

TEST_F(CatalogfetchdDownloadTest, ABusyQueuingServiceParksTheDownloadUntilItsActivityFires) {
    std::atomic<int> asked{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // token, request type
    std::vector<std::chrono::steady_clock::time_point> times;
    // Notes the headers and the time of every request, and turns away the first with a token and
    // an interval of one second. Later requests get the archive. The lists have a mutex because
    // the handler does not run on the test's thread.
    server_->route("/queue", [&](const corvel::testing::HttpRequest &r) {
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(r.header("X-Ovrin-PXDownloadQueue-Token"), r.header("X-Ovrin-PXDownloadQueue-Request-Type"));
            times.push_back(std::chrono::steady_clock::now());
        }
        if (asked++ == 0)
            return corvel::testing::HttpAnswer::text(503, "busy")
                .header("Retry-After", "1")
                .header("X-Ovrin-PXDownloadQueue-Token", "tok-e2e");
        return server_->fileAnswer(r, "d.zip");
    });
    Value queued = entry_;
    // The entry now names the queuing service, which is asked in place of the plain archive path.
    queued.set("__QueuingServiceURL", Value(server_->url("/queue")));
    const std::string dir = root_.resolve("/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_Download");
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        dir + "/com_ovrin_FetchAsset_Download.xml",
        Value(Value::Dictionary{{"AssetType", Value(kDownloadType)}, {"Assets", Value(Value::Array{queued})}}),
        platform::plist::Format::Binary));
    start();
    // The control entitlement lets the test list the scheduler's activities and fire one by hand.
    as({{platform::activity::kControlEntitlement, Value(true)}});
    Observer o;
    observe(o);
    auto request = asset();
    request["DownloadOptions"] = Value(Value::Dictionary{{"DownloadOptionPriority", Value("DownloadPriorityHigh")}});
    ASSERT_TRUE(o.client->sendOneWay(2, request));
    ASSERT_TRUE(reaches(asset(), "Queued"));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(o.mutex);
        for (const auto &[op, p] : o.progress)
            if (op == "DownloadQueued") return true;
        return false;
    }));
    EXPECT_EQ(code(29, {{"AssetType", Value(kDownloadType)}}), 0);
    // The retry waits for the activity, scheduled as far ahead as the server
    // said. On a busy machine the scheduler may have run it (and dropped its
    // criteria) before it is seen listed: then the retry came no sooner.
    const auto parked = std::chrono::steady_clock::now();
    // Stays empty when the retry has already come before the activity was seen with its criteria;
    // the bound below is then skipped.
    std::optional<uint64_t> delay;
    ASSERT_TRUE(waitUntil([&] {
        auto l = platform::activity::listActivities();
        for (size_t i = 0; l && i < l->size(); ++i)
            if (l->at(i)->get("Identifier")->stringValue() == "com.ovrin.catalogfetchd.queued-asset-download" &&
                l->at(i)->get("Criteria") && l->at(i)->get("Criteria")->get("Delay")) {
                delay = l->at(i)->get("Criteria")->get("Delay")->uintValue();
                return true;
            }
        return asked.load() >= 2;
    }));
    // Registered again when the daemon checks its activity in, it holds what
    // is left of the interval in whole seconds.
    if (delay) {
        // The server said 1, so whole seconds leave either 1 or 0.
        EXPECT_LE(*delay, 1u);
    }
    // Once the interval has passed, the activity (fired here, or by the
    // scheduler itself) sends the request again with the token.
    ASSERT_TRUE(waitUntil([&] {
        // The activity is fired by hand only when two seconds have passed without a second
        // request, which is longer than the server's interval. The check of the times below
        // therefore cannot fail through the test's own haste.
        if (std::chrono::steady_clock::now() - parked > 2s && asked.load() < 2)
            platform::activity::fireActivity("com.ovrin.catalogfetchd.queued-asset-download");
        return attribute(asset(), "__DownloadState") == "Downloaded";
    }, 60s));
    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_GE(times[1] - times[0], 1s) << "the retry came before the server's interval";
    // The first request has no token, read here as an empty string. The retry must bring back the
    // one it was given, with the same request type as before.
    EXPECT_EQ(seen[0], std::make_pair(std::string(), std::string("2")));
    EXPECT_EQ(seen.back(), std::make_pair(std::string("tok-e2e"), std::string("2")));
}

// With the store download service as its back end, a transfer goes on while
// catalogfetchd is away; the next catalogfetchd finds the store's finished
// download and the archive, and installs it without fetching it again.
TEST_F(CatalogfetchdDownloadTest, AStoreDownloadGoesOnWithoutTheDaemonAndIsInstalledAtItsNextStart) {
    namespace sd = platform::storedownload;
    const std::string settings = root_.resolve("/etc/corvel/catalogfetchd/settings.plist");
    // The setting is written before start(), so that the daemon comes up with the store service as
    // its back end.
    fs::create_directories(fs::path(settings).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        settings, Value(Value::Dictionary{{"UseStoreDownloadService", Value(true)}}), platform::plist::Format::Xml));
    auto gate = std::make_shared<corvel::testing::Gate>();
    std::atomic<int> served{0};
    serveHeld(gate, served);
    auto store = ChildProcess::start(STOREDOWNLOADD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(sd::kServiceName)); },
                          30s));
    // Needed by the test to look into the store's queue. as() replaces the whole policy, so this
    // set is passed again after the restart.
    const Value::Dictionary storeClient = {{sd::kClientEntitlement, Value(true)}};
    start();
    as(storeClient);
    sd::SSDownloadManagerOptions options;
    options.downloadKinds = {"com.ovrin.FetchAsset"};
    auto storeQueue = sd::SSDownloadManager::createWithManagerOptions(options);
    // Gives the phase of the only download. With any other number it returns text such as "0
    // downloads", which equals no phase and explains itself in a failure message.
    auto phase = [&]() -> std::string {
        auto list = storeQueue->downloads();
        return list.size() == 1 ? list[0].phase : std::to_string(list.size()) + " downloads";
    };
    {
        Observer o;
        observe(o);
        ASSERT_TRUE(o.client->sendOneWay(2, asset()));
        // The transfer must be in the store's hands before the daemon is killed, and the gate
        // keeps it from finishing too soon.
        ASSERT_TRUE(waitUntil([&] { return phase() == sd::kSSDownloadPhaseDownloading; }, 30s)) << phase();
        o.client->cancel();
    }
    daemon_.process.signal(SIGKILL);
    ASSERT_TRUE(daemon_.process.wait(10s));
    scheduler_.signal(SIGTERM);
    ASSERT_TRUE(scheduler_.wait(10s));
    client_->cancel();
    // Opened while catalogfetchd is down, so the rest of the archive can only be taken in by the
    // store service.
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return phase() == sd::kSSDownloadPhaseFinished; }, 60s)) << phase();

    start();
    as(storeClient);
    // Nothing is requested after the restart; the daemon has to find the finished download on its
    // own.
    EXPECT_TRUE(reaches(asset(), "Downloaded"));
    auto note = find("note.txt");
    ASSERT_TRUE(note);
    EXPECT_EQ(corvel::testing::readFile(note->string()), "note");
    EXPECT_EQ(served.load(), 1) << "nothing fetched twice";
    // Once the asset is installed, the finished download is also taken off the store's list, so a
    // later start does not meet it again.
    EXPECT_TRUE(waitUntil([&] { return storeQueue->downloads().empty(); })) << phase();
    // The test's view of the queue is given up before the service behind it is stopped. The
    // service is a local of this test, which TearDown() does not know about, so it is ended here.
    storeQueue.reset();
    store.signal(SIGTERM);
    EXPECT_TRUE(store.wait(10s));
}

}  // namespace
