// The daemon object in this process, with its seams held by the test.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/activity/activity.h"
#include "platform/activity/activity_scheduler.h"
#include "platform/archive/error_object.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/dispatch/group.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/assets/asset_download.h"
#include "software/assets/daemon.h"
#include "software/assets/request_dispatch.h"
#include "software/assets/settings.h"
#include "software/assets/tests/assets_fixture.h"

namespace software {
namespace {

using corvel::testing::waitUntil;
using platform::Value;
using testing::dict;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

// TearDown runs before root_ is destroyed, so the process-wide repository is dropped while the
// temporary root still exists, and no later case picks up the repository of this one.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override {
        _ASSetSharedAssetRepository(nullptr);
        platform::log::setStderrEnabled(true);
    }
    corvel::testing::TempRoot root_;
};

// The one case that starts the daemon object (its queues are the process's).
TEST(RequestDispatchTest, EventsOfOtherTypesAreNamedAsTheServiceNamesThem) {
    // The integer rows spell out int64_t and uint64_t because the sign and width choose the kind
    // of value; a bare literal would leave that to overload resolution.
    const std::pair<Value, const char *> cases[] = {
        {Value(), "NBX_TYPE_NULL"},
        {Value(true), "NBX_TYPE_BOOL"},
        {Value(int64_t{-1}), "NBX_TYPE_INT64"},
        {Value(uint64_t{1}), "NBX_TYPE_UINT64"},
        {Value(1.5), "NBX_TYPE_DOUBLE"},
        {Value(Value::Date{}), "NBX_TYPE_DATE"},
        {Value(platform::Bytes{1}), "NBX_TYPE_DATA"},
        {Value("x"), "NBX_TYPE_STRING"},
        {Value(Value::Uuid{}), "NBX_TYPE_UUID"},
        {Value::array(), "NBX_TYPE_ARRAY"},
        {Value::dictionary(), "NBX_TYPE_DICTIONARY"},
        {ipc::kErrorConnectionInterrupted.value(), "NBX_TYPE_ERROR"},
    };
    // EXPECT_STREQ compares the characters, not the pointers, and the streamed name tells which
    // row failed.
    for (const auto &[event, name] : cases) EXPECT_STREQ(ASEventTypeName(event), name) << name;
}

// A client whose executable could not be read has entitlements nobody can
// look up: the look-up fails with a reason instead of reading "absent".
TEST(RequestDispatchTest, EntitlementsOfAClientThatCannotBeIdentifiedCannotBeLookedUp) {
    int fds[2];
    // Both ends of the pair belong to this process, so the peer identity read from one end is the
    // test's own.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto self = ipc::peerIdentityOfSocket(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    // The identity is read while the sockets are open and used after they are closed. It must hold
    // an executable here, or clearing that field below would change nothing.
    ASSERT_TRUE(self && !self->executable.empty());
    // Counts the calls of read, so the end of the case can tell a look-up that asked and failed
    // from one that never asked.
    int reads = 0;
    auto read = [&] {
        ++reads;
        return Value(true);
    };
    Value value;
    std::string reason;
    ASSERT_TRUE(_ASLookUpEntitlement(*self, read, &value, &reason));
    EXPECT_EQ(value, Value(true));
    ipc::PeerIdentity unread = *self;
    // Only the executable differs from the identity that just succeeded, so the failure below can
    // have no other cause.
    unread.executable.clear();
    // Clears the true left by the first look-up; otherwise the null check below would say nothing
    // about the failing one.
    value = Value();
    EXPECT_FALSE(_ASLookUpEntitlement(unread, read, &value, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(value.isNull());
    // Still one: the look-up for the unread client gave up before calling read.
    EXPECT_EQ(reads, 1);
}

// Holds the migration open by keeping its completion instead of calling it, sends a request into
// that gap, then completes it and expects the waiting request to be answered. The running daemon
// is then used to check handler replacement and the cache-delete answers.
TEST_F(DaemonTest, NothingIsServedBeforeTheMigrationEnds) {
    auto &seams = _ASDaemonSeams();
    const auto saved = seams.migrateAssets;
    std::function<void(const Error *)> finish;
    std::atomic<bool> migrating{false};
    seams.migrateAssets = [&](bool block, bool force, std::function<void(const Error *)> done) {
        EXPECT_TRUE(block);
        EXPECT_FALSE(force);
        // finish is stored before migrating is set, so whoever sees the flag true can already call
        // finish.
        finish = std::move(done);
        migrating = true;
    };
    Error error;
    auto daemon = ASDaemon::start(&error);
    ASSERT_TRUE(daemon) << error.description();
    // Checked without waiting: start must have begun the migration by the time it returns, yet
    // must not itself wait for its end.
    ASSERT_TRUE(migrating);
    EXPECT_FALSE(daemon->serving());

    auto client = ipc::Connection::createForService(kASServiceName, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    // Three outcomes stay apart: -100 means no reply yet, -1 a reply without a Result, and
    // anything else the Result itself.
    std::atomic<int64_t> result{-100};
    client->sendWithReply(dict({{"_IPC_TYPE", Value(uint64_t(24))}}), nullptr,
                          [&](const Value &reply) { result = reply.get("Result") ? reply.get("Result")->intValue() : -1; });
    // The request waits in the socket while the migration runs.
    EXPECT_FALSE(waitUntil([&] { return result != -100; }, 300ms));
    // The null error reports a migration that succeeded; from here the held request can be
    // handled.
    finish(nullptr);
    ASSERT_TRUE(waitUntil([&] { return result != -100; }));
    EXPECT_EQ(result, 15);  // its handler's answer: no configuration keys asked
    EXPECT_TRUE(daemon->serving());

    // A handler put in place is the one that runs, on the work queue.
    std::atomic<bool> onWorkQueue{false};
    // Replaces the handler of the same type, 24, that answered 15 above, so a Result of 0 can only
    // come from this one.
    daemon->dispatcher()->setHandler(24, [&](const std::shared_ptr<ipc::Connection> &c, const Value &r) {
        // Recorded before the reply goes out, so the flag is settled once the synchronous send
        // below returns.
        onWorkQueue = _ASWorkQueue()->isCurrent();
        sendControlResult(c, r, 0);
    });
    const Value reply = client->sendWithReplySync(dict({{"_IPC_TYPE", Value(uint64_t(24))}}), 10s);
    EXPECT_EQ(reply.get("Result")->intValue(), 0);
    EXPECT_TRUE(onWorkQueue);

    // Cache-delete asks wait for the work queue, but not for ever.
    char self[4096];
    // readlink writes no terminator, so n gives the length when the path is made into a string
    // below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // This process is also the one that asks for purgeable space, so the policy grants the
    // entitlement to the test's own executable.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{std::string(self, size_t(n)), {{platform::cachedelete::kControlEntitlement, Value(true)}}}}));
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel/catalogfetchd")));
    // The wait of 0.2 seconds is far shorter than the 10 seconds the asks below allow, so an ask
    // on a held queue ends by the daemon's limit and not by the caller's.
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(kASSettingsPath), dict({{"PlatformWaitSeconds", Value(0.2)}}),
                                                     platform::plist::Format::Xml));
    const auto savedSpace = seams.computeReclaimableSpace;
    // The answer shows which flag arrived: urgency 3 comes through as critical and gives 123,
    // urgency 1 does not and gives 1. Neither is 0, so 0 is left to mean that no answer came in
    // time.
    seams.computeReclaimableSpace = [](bool critical, double, Error *) -> int64_t { return critical ? 123 : 1; };
    EXPECT_EQ(platform::cachedelete::copyPurgeableSpace(kASCacheDeleteName, 3, 10s), 123);
    platform::dispatch::Semaphore hold(0);
    // Occupies the work queue until hold is signalled, so the next ask cannot get its turn there.
    _ASWorkQueue()->async([&] { hold.wait(); });
    EXPECT_EQ(platform::cachedelete::copyPurgeableSpace(kASCacheDeleteName, 3, 10s), 0);
    hold.signal();
    // The ask that gave up must not spoil later ones: once the queue is free, the seam's answer
    // comes through again.
    EXPECT_EQ(platform::cachedelete::copyPurgeableSpace(kASCacheDeleteName, 1, 10s), 1);
    seams.computeReclaimableSpace = savedSpace;

    client->cancel();
    daemon->stop();
    // The replacement captures this case's locals by reference, so it must not stay in the seams
    // after the case returns; the daemon is stopped first.
    seams.migrateAssets = saved;
}

// An update found in a new catalog downloads the newer entry and names the
// installed one as the asset it retires.
TEST_F(DaemonTest, AnUpdateRetiresTheInstalledAssetNotItself) {
    // A back end that accepts a download and does nothing, which leaves only the bookkeeping
    // around the start to be tested.
    struct NoTransfer : ASDownloadDelegate {
        void startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &, const Value &,
                                             const std::string *) override {}
    };
    auto &seams = _ASDaemonSeams();
    const auto saved = seams.makeURLSessionBackEnd;
    seams.makeURLSessionBackEnd = [] { return std::make_shared<NoTransfer>(); };
    auto repo = _ASAssetRepository();
    ASSERT_TRUE(repo);
    const std::string type = "com.ovrin.FetchAsset.Font";
    // Both assets share the name and compatibility version and differ in _ContentVersion, 1
    // against 2, so a match by name alone would confuse them.
    const Value installed = dict({{"Name", Value("a")},
                                  {"_ContentVersion", Value(1)},
                                  {"_CompatibilityVersion", Value(1)},
                                  {"__DownloadState", Value("Downloaded")}});
    const Value newer = dict({{"Name", Value("a")}, {"_ContentVersion", Value(2)}, {"_CompatibilityVersion", Value(1)}});
    // The older asset goes into the installed metadata and the newer into the cached catalog, as
    // the handler would find them after a catalog fetch.
    ASSERT_TRUE(repo->writeAssetIntoInstalledAssetMetadataAssetType(installed, type));
    ASSERT_TRUE(repo->cacheAssetMetadataForAssetType(dict({{"Assets", Value(Value::Array{newer})}}), type));
    auto handler = repo->assetUpdateAvailableHandler();
    ASSERT_TRUE(handler);
    // Taken before the handler runs, so that the download it registers is not part of the count.
    const size_t before = ASDownload::registeredCount();
    handler(type, installed, newer);
    // No server is known, so the start ends after the list is written.
    ASSERT_TRUE(waitUntil([&] {
        auto entry = repo->matchingEntryForAsset(newer, type);
        return entry && entry->contains("__ObsoletedAssets") && entry->contains("__InstallationReason");
    }));
    // Other cases' downloads may still be listed; this one leaves the table.
    ASSERT_TRUE(waitUntil([&] { return ASDownload::registeredCount() <= before; }));
    // Copied into a Value of its own, so the checks do not depend on the entry the call returned.
    const Value retired = *repo->matchingEntryForAsset(newer, type)->get("__ObsoletedAssets");
    EXPECT_EQ(retired, Value(Value::Array{installed})) << retired.description();
    // The list belongs to the newer entry alone; get gives null for a key that is absent.
    EXPECT_EQ(repo->matchingEntryForAsset(installed, type)->get("__ObsoletedAssets"), nullptr);
    seams.makeURLSessionBackEnd = saved;
}

// Both ends live in this process: the listener's peer sends as the daemon would, and the client
// collects what arrives. Four sends are checked by position, so the case also relies on messages
// arriving in the order sent.
TEST_F(DaemonTest, DaemonMessagesCarryArchivedErrors) {
    const std::string service = "com.ovrin.test.assets.messages";
    std::mutex peerMutex;  // the peer comes on the listener's queue
    std::shared_ptr<ipc::Connection> peer;
    auto listener = ipc::Listener::create(service, nullptr);
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        // Events that carry no peer are passed over. The peer is published last, after its handler
        // is set and it is activated, so the test never sends on a connection that is not ready.
        if (!event.peer) return;
        event.peer->setEventHandler([](const Value &) {});
        event.peer->activate();
        std::lock_guard lock(peerMutex);
        peer = event.peer;
    });
    listener->activate();
    struct Inbox {
        std::mutex mutex;
        std::vector<Value> messages;
    };
    // The handler holds its own share of the inbox, so a message that comes late still finds it
    // alive.
    auto inbox = std::make_shared<Inbox>();
    auto client = ipc::Connection::createForService(service, nullptr);
    client->setEventHandler([inbox](const Value &m) {
        // An error event would otherwise be counted among the four messages awaited below.
        if (ipc::isErrorEvent(m)) return;
        std::lock_guard lock(inbox->mutex);
        inbox->messages.push_back(m);
    });
    client->activate();
    // Gives the listener a client to report; the content is ignored by the peer's handler.
    client->send(dict({{"hello", Value(true)}}));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(peerMutex);
        return peer != nullptr;
    }));

    // The stall reason goes in as the plain value of an Error and is expected to arrive as
    // archived data.
    const Value state = dict({{"StallReason", Error(kFetchAssetErrorDomain, 30).toValue()}, {"EstimatedTimeRemaining", Value(-1)}});
    _FetchAssetSendProgressMessage(peer, "DownloadStalled", 0.5f, &state);
    const Error foreign("com.ovrin.platform.urlload", -1001);
    _FetchAssetSendErrorMessageWithError(peer, &foreign);
    _FetchAssetSendErrorMessageWithError(peer, nullptr);
    _FetchAssetSendConnectionTermination(peer);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(inbox->mutex);
        return inbox->messages.size() == 4;
    }));
    std::lock_guard lock(inbox->mutex);
    // Positions follow the sends: 0 is the progress, 1 the foreign error, 2 the null error and 3
    // the termination.
    const auto &m = inbox->messages;
    EXPECT_EQ(m[0].get("_IPC_TYPE")->uintValue(), 3u);
    const Value *progress = m[0].get("Progress");
    EXPECT_EQ(progress->get("Operation")->stringValue(), "DownloadStalled");
    ASSERT_TRUE(progress->get("StallReason")->isData());
    auto stall = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<platform::archive::QFError>(
        *progress->get("StallReason")->asData());
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->code(), 30);
    auto wrapped = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<platform::archive::QFError>(
        *m[1].get("Error")->asData());
    ASSERT_TRUE(wrapped);
    // An error from another domain is wrapped: the client sees code 3 in the asset domain, with
    // the original -1001 kept as the underlying error.
    EXPECT_EQ(wrapped->domain(), kFetchAssetErrorDomain);
    EXPECT_EQ(wrapped->code(), 3);
    EXPECT_EQ(wrapped->error().underlying()->code(), -1001);
    auto missing = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<platform::archive::QFError>(
        *m[2].get("Error")->asData());
    // A null error still yields a message with an archived error, whose code is -1.
    EXPECT_EQ(missing->code(), -1);
    EXPECT_EQ(m[3].get("_IPC_TYPE")->uintValue(), 8u);
    client->cancel();
    listener->cancel();
}

}  // namespace
}  // namespace software

namespace software {
namespace {

class ClientUsageTest : public testing::AssetsTest {};

TEST_F(ClientUsageTest, AClientIsRecordedOnceButEveryUseCounts) {
    const std::string type = "com.ovrin.FetchAsset.Font";
    // One entry starts with an empty client list and the other with no list at all; that
    // difference decides whether use is recorded.
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
        dict({{"Name", Value("u")}, {"__AccessingClients", Value::array()}}), type));
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("none")}}), type));
    auto asset = FetchAssetCreateForType(Value(type), dict({{"Name", Value("u")}}));
    auto other = FetchAssetCreateForType(Value(type), dict({{"Name", Value("none")}}));
    // The same client, 42, twice: the list should keep one 42 while the count reaches 2.
    _FetchAssetUpdateClientUsage(asset, 42, true);
    _FetchAssetUpdateClientUsage(asset, 42, true);
    _FetchAssetUpdateClientUsage(other, 42, true);
    // An empty synchronous block returns only after the updates queued before it have run, so the
    // reads below see their result.
    _ASClientUsageQueue()->sync([] {});
    // Reads the repository anew on each call, so the same helper shows the state before and after
    // the client lets go.
    auto entry = [&](const char *name) {
        return *repo_->attributesForKeysOnAssetOfAssetType({"__AccessingClients", "__AccessCount", "__LastAccessDate"},
                                                           dict({{"Name", Value(name)}}), type);
    };
    EXPECT_EQ(*entry("u").get("__AccessingClients"), Value(Value::Array{Value(42)}));
    EXPECT_EQ(entry("u").get("__AccessCount")->uintValue(), 2u);
    EXPECT_TRUE(entry("u").contains("__LastAccessDate"));
    EXPECT_TRUE(entry("none").empty());  // nothing recorded without the list
    // With false the client is taken off the list, but the count stays at 2: letting go is not a
    // use and does not undo one.
    _FetchAssetUpdateClientUsage(asset, 42, false);
    _ASClientUsageQueue()->sync([] {});
    EXPECT_EQ(*entry("u").get("__AccessingClients"), Value::array());
    EXPECT_EQ(entry("u").get("__AccessCount")->uintValue(), 2u);
}

class QueuedRetryTest : public testing::AssetsTest {};

// A retry due a fraction of a second past whole seconds: the activity is due
// no earlier than the retry, else it runs, finds nothing due and is spent.
TEST_F(QueuedRetryTest, TheQueuedDownloadActivityIsNotDueBeforeTheRetry) {
    namespace activity = platform::activity;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // The test registers, lists and removes activities from this very process, so its own
    // executable needs the control entitlement.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{std::string(self, size_t(n)), {{activity::kControlEntitlement, Value(true)}}}}));
    Error error;
    auto scheduler = activity::ActivityScheduler::create(&error);
    ASSERT_TRUE(scheduler) << error.description();

    const std::string type = "com.ovrin.FetchAsset.Font";
    const double last = Value::Date::now().secondsSinceReference;
    // The retry is due at the last attempt plus the interval. With an attempt at 1000.2 that is
    // 1600.7, and an activity cut to whole seconds, 1600, would run 0.7 seconds early.
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
        dict({{"Name", Value("q")},
              {"__DownloadState", Value("Queued")},
              {"__LastDownloadAttempt", Value(Value::Date{last})},
              {"__DownloadRetryInterval", Value(600.5)}}),
        type));
    _ASRetryQueuedAssetDownloads(true);
    std::optional<double> due;
    ASSERT_TRUE(waitUntil([&] {
        auto list = activity::listActivities();
        // A list that cannot be had yet is no failure; the poll simply tries again until its 30
        // seconds are up.
        if (!list) return false;
        for (size_t i = 0; i < list->size(); ++i) {
            const Value *e = list->at(i);
            // Other activities are passed over, and so is this one while it has no due date, which
            // keeps the poll going.
            if (e->get("Identifier")->stringValue() != kASQueuedDownloadActivity || !e->get("Due")) continue;
            due = e->get("Due")->asDate()->secondsSinceReference;
        }
        return due.has_value();
    }, 30s));
    // At least, not equal: rounding up to a later time is allowed, since only an early run would
    // be wasted.
    EXPECT_GE(*due, last + 600.5);
    // Removed while the scheduler is still there to take the request.
    activity::unregisterActivity(kASQueuedDownloadActivity);
    scheduler->cancel();
}

}  // namespace
}  // namespace software
