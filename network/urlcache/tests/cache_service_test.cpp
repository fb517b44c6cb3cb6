/*
 * Runs the cache service's listener inside the test process and talks to it through real
 * connections, then compares its replies with the files and rows found on disk. Most requests are
 * sent without waiting, so the tests either poll with waitUntil or send a request that has a reply
 * and use that as a sign that the earlier ones were handled. The fixture gives each test its own
 * temporary root, but process transactions, the clock and memory pressure are shared by the whole
 * process. The last two tests therefore install a test clock and compare transaction counts with
 * values read beforehand.
 */
#include "network/urlcache/cache_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <mutex>

#include "platform/archive/value_objects.h"
#include "platform/dispatch/clock.h"
#include "network/urlcache/tests/cache_db_count.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace network;
using corvel::testing::waitUntil;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFString;

// The client's side of the connection: what it hears of bodies in files.
class RecordingCacheClient : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RecordingCacheClient, platform::runtime::QFObject)
    void notifyCachedURLResponseBecameFileBackedFilePathForUUID(Id key, Id path, Id uuid) {
        // The call arrives through the connection while the test polls notes(), hence the lock on
        // both sides.
        std::lock_guard lock(mutex);
        // Key, path and uuid in that order with single spaces; tests cut the uuid out after the
        // last space.
        heard.push_back(text(key) + " " + text(path) + " " + text(uuid));
    }
    // Empty, but registered below so that the service's call finds a method to land on.
    void notifyCacheClientOfTimeRelativeResponses(Id) {}
    static std::string text(const Id &o) {
        // A null object and one that is not a string both fail the cast and become "(none)", so a
        // bad argument shows up in the note instead of crashing the test.
        auto s = std::dynamic_pointer_cast<QFString>(o);
        return s ? s->string() : "(none)";
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex);
        return heard;
    }

  private:
    std::mutex mutex;
    std::vector<std::string> heard;
};

}  // namespace

// The names must match the selectors of the exported interface to the letter. Each colon stands
// for one argument: three for the first method, one for the second.
PLATFORM_RUNTIME_REGISTER(RecordingCacheClient) {
    c.method<&RecordingCacheClient::notifyCachedURLResponseBecameFileBackedFilePathForUUID>(
        "notifyCachedURLResponseBecameFileBacked:filePath:forUUID:");
    c.method<&RecordingCacheClient::notifyCacheClientOfTimeRelativeResponses>("notifyCacheClientOfTimeRelativeResponses:");
}

namespace {

using urlcache_testing::count;

Id str(const std::string &s) { return std::make_shared<QFString>(s); }

// CC6 gives the length of the bytes in CC5, so the two must change together. The tests use 10 for
// a body that stays in the database and 8192 for one that goes to a file of its own.
Value response(size_t bodySize) {
    Value dict = Value::dictionary();
    dict.set("CC1", int64_t(7));
    dict.set("CC7", int64_t(3));
    dict.set("CC8", Value(platform::Bytes{1, 2, 3}));
    dict.set("CC5", Value(platform::Bytes(bodySize, 'b')));
    dict.set("CC6", int64_t(bodySize));
    return dict;
}

// A client in this process, over a real connection to the service's listener.
struct Client {
    std::shared_ptr<platform::proxy::Connection> connection;
    std::shared_ptr<RecordingCacheClient> exported = std::make_shared<RecordingCacheClient>();
    // Outlives the client: the handler may run after it is gone.
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);

    explicit Client(const std::shared_ptr<platform::proxy::Listener> &listener) {
        connection = platform::proxy::Connection::createWithEndpoint(listener->endpoint());
        // Interfaces, exported object and handlers are all in place before resume(), since
        // messages can arrive from then on.
        connection->setRemoteObjectInterface(networkStorageNBXInterface());
        connection->setExportedInterface(storageCacheClientInterface());
        connection->setExportedObject(exported);
        // The service dropping it interrupts a connection made from an endpoint.
        connection->setInterruptionHandler([flag = dropped] { *flag = true; });
        // Both handlers set the same flag, so isDropped() need not tell an interruption from an
        // invalidation. They hold the flag itself, not the client.
        connection->setInvalidationHandler([flag = dropped] { *flag = true; });
        connection->resume();
    }
    ~Client() { connection->invalidate(); }
    bool isDropped() const { return *dropped; }
    std::shared_ptr<platform::proxy::RemoteProxy> remote() { return connection->remoteObjectProxy(); }
    // Returns without waiting for the service, so a test must not look for the effect straight
    // away.
    void call(const char *sel, std::vector<Id> args = {}) { remote()->call(platform::runtime::selector(sel), std::move(args)); }
    void create(const std::string &dir, int32_t size = kMinimumPersistentCacheSize) {
        // Issued by the test in the client's role for exactly this folder, and sent as raw bytes.
        // The call does not wait for the managers to be made; tests send their writes right behind
        // it.
        const std::string token = platform::sandbox::issueFileReadExtension("com.ovrin.webcached.test", dir);
        remote()->send(platform::runtime::selector("createStorageTaskManagerForPath:maxSize:extension:"),
                       str(dir), size, Id(std::make_shared<platform::runtime::QFData>(platform::Bytes(token.begin(), token.end()))));
    }
    void write(const std::string &key, size_t body) {
        call("addCachedResponseWithDictionary:key:", {platform::archive::objectFromValue(response(body)), str(key)});
    }
    // The reply's one result, waited for.
    std::vector<Id> ask(const char *sel, std::vector<Id> args = {}) {
        struct Answer {
            std::mutex mutex;
            std::optional<std::vector<Id>> results;
        };
        // Shared with the callback because the wait can give up after 30 seconds and a late reply
        // would otherwise write into a stack frame that is gone.
        auto answer = std::make_shared<Answer>();
        remote()->callWithReply(platform::runtime::selector(sel), std::move(args),
                                [answer](const std::vector<Id> &results, const std::optional<platform::Error> &) {
                                    std::lock_guard lock(answer->mutex);
                                    // The error is ignored: its results are stored either way,
                                    // which ends the wait.
                                    answer->results = results;
                                });
        waitUntil([&] {
            std::lock_guard lock(answer->mutex);
            return answer->results.has_value();
        }, 30s);
        std::lock_guard lock(answer->mutex);
        // A timeout yields an empty list, which the callers below turn into nullopt. That keeps
        // "no answer" apart from answers such as false or 0.
        return answer->results.value_or(std::vector<Id>{});
    }
    std::optional<bool> deleteKey(const std::string &key) {
        auto r = ask("deleteResponseForRequestWithKey:completionHandler:", {str(key)});
        return r.empty() ? std::nullopt : platform::proxy::unbox<bool>(r[0]);
    }
    std::optional<int32_t> usage() {
        auto r = ask("currentDiskUsageWithCompletionHandler:");
        return r.empty() ? std::nullopt : platform::proxy::unbox<int32_t>(r[0]);
    }
    // The names, or none.
    std::optional<std::vector<std::string>> partitions() {
        auto r = ask("copyAllPartitionNamesWithCompletionHandler:");
        // No reply and a null reply both give nullopt. An empty vector means something else: the
        // service had managers and found no partitions.
        if (r.empty() || !r[0]) return std::nullopt;
        auto v = platform::archive::valueFromObject(r[0]);
        std::vector<std::string> out;
        if (v && v->asArray())
            for (const auto &e : *v->asArray()) out.push_back(e.stringValue());
        return out;
    }
};

class CacheServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        fs::create_directories(dir);
        listener = platform::proxy::Listener::anonymousListener();
        ASSERT_TRUE(listener);
        // The delegate is set before the listener starts, so the first connection already meets
        // it.
        listener->setDelegate(delegate);
        listener->resume();
    }
    void TearDown() override { listener->invalidate(); }

    // The policy: this very program sandboxed with the given operations.
    void sandboxWith(std::vector<std::string> operations) {
        Value::Array ops;
        for (auto &o : operations) ops.emplace_back(o);
        Value policy = Value::dictionary();
        // Client and service are the same program here, so the policy is keyed by the resolved
        // path of this executable.
        policy.set(fs::canonical("/proc/self/exe").string(),
                   Value(Value::Dictionary{{"sandboxed", Value(true)}, {"operations", Value(std::move(ops))}}));
        const std::string file = root.resolve(platform::sandbox::kSandboxPolicyFile);
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(file, policy, platform::plist::Format::Xml));
    }
    // Reads the file directly, past the service. It gives -1 while the file or table is missing,
    // so polling for 0 or more cannot succeed before the database exists.
    int64_t entries(const std::string &folder) {
        return count(folder + "/Cache.db", "SELECT count(*) FROM cfurl_cache_response");
    }

    corvel::testing::TempRoot root;
    // Built from root, which must stay declared above it.
    std::string dir = root.path() + "/client/Caches/app";
    std::shared_ptr<NetStorageNBXListenerDelegate> delegate = std::make_shared<NetStorageNBXListenerDelegate>();
    std::shared_ptr<platform::proxy::Listener> listener;
};

TEST_F(CacheServiceTest, RequestsBeforeTheFolderIsNamedFindNoManagers) {
    Client client(listener);
    // The requests are answered, not left hanging: the list is none, the usage 0 and the deletion
    // false, where a missing reply would give nullopt for the last two.
    EXPECT_EQ(client.partitions(), std::nullopt);
    EXPECT_EQ(client.usage(), 0);
    EXPECT_EQ(client.deleteKey("https://a.example/"), false);
    client.write("https://a.example/", 10);
    // Asked again so that the write, which has no reply, has been handled before the file is
    // looked for.
    EXPECT_EQ(client.usage(), 0);
    EXPECT_FALSE(fs::exists(dir + "/Cache.db"));
}

TEST_F(CacheServiceTest, ClientWritesDeletesAndHearsOfItsBodyFiles) {
    Client client(listener);
    client.create(dir);
    client.write("https://a.example/1", 10);
    client.write("https://b.example/2", 8192);
    ASSERT_TRUE(waitUntil([&] { return entries(dir) == 2; }, 30s));
    // One note for two writes: only the 8192-byte body became a file.
    ASSERT_TRUE(waitUntil([&] { return client.exported->notes().size() == 1; }, 30s));
    const std::string note = client.exported->notes().at(0);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "key folder ".
    EXPECT_EQ(note.rfind("https://b.example/2 " + dir + " ", 0), 0u) << note;
    const std::string uuid = note.substr(note.rfind(' ') + 1);
    EXPECT_EQ(fs::file_size(dir + "/" + uuid), 8192u);
    // More than the body file alone, because the database counts towards the usage too.
    EXPECT_GT(client.usage().value_or(0), 8192);

    EXPECT_EQ(client.deleteKey("https://a.example/1"), true);
    // The same key again gives false, which shows that the reply reports an actual deletion and
    // not just that the request ran.
    EXPECT_EQ(client.deleteKey("https://a.example/1"), false);
    // Upper case on purpose: the entry was stored under b.example and must still match. The null
    // second argument means no partition.
    client.call("deleteAllHostNames:forOptionalPartition:",
                {platform::archive::objectFromValue(Value(Value::Array{Value("B.EXAMPLE")})), Id()});
    ASSERT_TRUE(waitUntil([&] { return entries(dir) == 0; }, 30s));
    // Deleting by host must take the body file along with its row.
    EXPECT_FALSE(fs::exists(dir + "/" + uuid));
    // An empty list, not none, since this client has managers.
    EXPECT_EQ(client.partitions(), std::vector<std::string>{});

    // A second folder keeps the first one's managers.
    const std::string other = root.path() + "/client/Caches/other";
    fs::create_directories(other);
    client.create(other);
    client.write("https://c.example/3", 10);
    ASSERT_TRUE(waitUntil([&] { return entries(dir) == 1; }, 30s));
    // Expects 0 and not the -1 that count() gives for a missing file, so the second folder must
    // have a database with its table, but no entries.
    EXPECT_EQ(entries(other), 0);

    // Writes still pending go with everything else.
    for (int i = 0; i < 50; ++i) client.write("https://d.example/" + std::to_string(i), 10);
    client.call("deleteAllResponses");
    EXPECT_EQ(client.deleteKey("https://none.example/"), false);  // after the deletion on the same queue
    waitUntil([&] { return client.usage().has_value(); });
    // How many writes land after the deletion is a matter of timing, so only a bound is checked.
    // The c.example entry and the 50 new ones would make 51 if nothing had been deleted.
    EXPECT_LE(entries(dir), 50);
}

TEST_F(CacheServiceTest, ClientThatMayNotWriteItsFolderGetsNoManagers) {
    // Reading is allowed but writing is not. The policy file is in place before the client
    // connects, so the service's check finds it.
    sandboxWith({"file-read-data"});
    Client client(listener);
    client.create(dir);
    client.write("https://a.example/1", 10);
    // The same answers as from a client that never named a folder. Waiting for them also ensures
    // that the creation and the write were handled before the file is looked for.
    EXPECT_EQ(client.deleteKey("https://a.example/1"), false);
    EXPECT_EQ(client.usage(), 0);
    EXPECT_EQ(client.partitions(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir + "/Cache.db"));
}

TEST_F(CacheServiceTest, FolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    Client client(listener);
    client.create(dir);
    client.write("https://a.example/1", 10);
    // Waiting for the first entry proves that the managers exist and hold the folder before it is
    // moved.
    ASSERT_TRUE(waitUntil([&] { return entries(dir) == 1; }, 30s));
    // The client moves the folder's parent away and links its name elsewhere.
    const std::string parent = root.path() + "/client/Caches", moved = parent + ".moved";
    const std::string elsewhere = root.path() + "/elsewhere";
    fs::create_directories(elsewhere + "/app");
    fs::rename(parent, moved);
    // From here on dir leads to elsewhere/app, while the folder the service opened is moved/app.
    fs::create_directory_symlink(elsewhere, parent);
    // Large enough for a file of its own, so both ways of storing are tried: a row in the open
    // database and a new file created in the folder.
    client.write("https://b.example/2", 8192);
    ASSERT_TRUE(waitUntil([&] { return entries(moved + "/app") == 2; }, 30s));
    // The body went to the folder the service checked and holds.
    ASSERT_TRUE(waitUntil([&] { return client.exported->notes().size() == 1; }, 30s));
    const std::string uuid = client.exported->notes().at(0).substr(client.exported->notes().at(0).rfind(' ') + 1);
    EXPECT_TRUE(fs::exists(moved + "/app/" + uuid));
    // Naming the linked folder again is refused; the first managers stay.
    client.create(dir);
    // The entry exists only in the moved database, so true shows that the first managers answered.
    EXPECT_EQ(client.deleteKey("https://b.example/2"), true);
    EXPECT_TRUE(fs::is_empty(elsewhere + "/app"));
}

// The transaction runs from a request to 5 seconds after the last one.
TEST_F(CacheServiceTest, IdleExitTransactionFollowsTheLastRequest) {
    // Installed before the handler exists, so that its timer runs on this clock.
    auto clock = platform::dispatch::TestClock::install();
    auto handler = std::make_shared<NetStorageNBXObjectHandler>();
    const int64_t before = platform::ipc::openTransactionCount();
    handler->touchTimers();
    ASSERT_TRUE(NetStorageNBXObjectHandler::idleExitTimerActive());
    const int64_t open = platform::ipc::openTransactionCount();
    // At most one more, not exactly one: the idle transaction belongs to the process and may still
    // be open from an earlier test.
    EXPECT_LE(open, before + 1);
    clock->advance(4s);
    EXPECT_TRUE(NetStorageNBXObjectHandler::idleExitTimerActive());
    // The second touch comes at 4 seconds and moves the end from 5 to 9. At 8 the timer is
    // therefore still active, and at 12 it has run out.
    handler->touchTimers();
    ASSERT_TRUE(NetStorageNBXObjectHandler::idleExitTimerActive());
    clock->advance(4s);
    EXPECT_TRUE(NetStorageNBXObjectHandler::idleExitTimerActive());
    // Touching again prolongs the open transaction instead of opening a second one.
    EXPECT_EQ(platform::ipc::openTransactionCount(), open);
    clock->advance(4s);
    EXPECT_TRUE(waitUntil([] { return !NetStorageNBXObjectHandler::idleExitTimerActive(); }, 30s));
    EXPECT_EQ(platform::ipc::openTransactionCount(), open - 1);
}

TEST_F(CacheServiceTest, MemoryPressureDropsIdleConnectionsAndCriticalDropsAll) {
    auto clock = platform::dispatch::TestClock::install();
    // The requests are made at 0 and 2 seconds and the clock then stands at 121, so one client has
    // been idle for 121 seconds and the other for 119. The warning must drop the first and spare
    // the second.
    Client idle(listener), recent(listener);
    // Each has made a request, two seconds apart.
    EXPECT_EQ(idle.usage(), 0);
    clock->setCurrentDate(clock->date() + 2s);
    // Waiting for the reply ensures that the request has been handled before the clock moves on.
    EXPECT_EQ(recent.usage(), 0);
    clock->setCurrentDate(clock->date() + 119s);
    platform::dispatch::raiseMemoryPressure(platform::dispatch::kMemoryPressureWarning);
    ASSERT_TRUE(waitUntil([&] { return idle.isDropped(); }, 30s));
    // The same level again changes nothing.
    platform::dispatch::raiseMemoryPressure(platform::dispatch::kMemoryPressureWarning);
    // A reply shows that the connection still works, which the flag alone would not.
    EXPECT_EQ(recent.usage(), 0);
    EXPECT_FALSE(recent.isDropped());
    // This client has only just made a request, so the critical level must drop it regardless of
    // idle time.
    platform::dispatch::raiseMemoryPressure(platform::dispatch::kMemoryPressureCritical);
    EXPECT_TRUE(waitUntil([&] { return recent.isDropped(); }, 30s));
}

}  // namespace
