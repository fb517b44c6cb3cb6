// The now-playing relay server against a recording platform and message
// center: what it pushes and when, what it asks the phone, on the test clock.

#include "media/playbackrelayd/tmr_daemon_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/ipc/lifecycle.h"
#include "platform/mediaremote/digest.h"
#include "platform/log/log.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "platform/relay/relay_protocol.h"
#include "tests/support/test_support.h"

namespace media {
namespace {

using platform::Bytes;
using platform::Value;
namespace mr = platform::mediaremote;
using namespace std::chrono_literals;

// Stands in for the link to the phone: it keeps what the server sends, in order, and plays the
// phone's messages, answers and send outcomes back on the server's own queue.
class RecordingCenter : public mr::TMRMessageCenter {
  public:
    void startMessageHandling(Queue queue) override { queue_ = std::move(queue); }
    bool sendMessageType(uint16_t type, const Bytes &body, std::string *identifier, platform::Error *error) override {
        std::lock_guard lock(mutex_);
        // A refused send is not recorded and gets no identifier, so neither sent() nor the
        // numbering moves.
        if (failSends) {
            if (error) *error = platform::Error::make("relay", 5, "no device");
            return false;
        }
        sent_.emplace_back(type, body);
        // The number is the message's place in the list, counted from 1: the third message sent is
        // "msg-3". CommandTest::lastIdentifier() relies on this.
        if (identifier) *identifier = "msg-" + std::to_string(sent_.size());
        return true;
    }
    void deliver(uint16_t type, const Bytes &body, std::shared_ptr<platform::relay::RLYMessageContext> context = nullptr) {
        // The arguments are copied because the block runs on another thread.
        queue_->async([this, type, body, context] { dispatchIncoming(type, body, context); });
        // An empty synchronous block on a serial queue returns once everything queued before it
        // has run, so the message has been handled when deliver() returns. Calling this from the
        // server's queue itself would deadlock.
        queue_->sync([] {});
    }
    // The phone's result for the message sent under that identifier.
    void answer(const std::string &identifier, const std::vector<uint32_t> &statuses) {
        // The statuses travel in the body, but the identifier that ties them to a command travels
        // in the context. A result delivered without that context cannot be matched.
        mr::TMRCommandResultMessage result;
        result.handlerReturnStatuses = statuses;
        Value fields = Value::dictionary();
        fields.set(platform::relay::protocol::kContextIncomingResponse, identifier);
        deliver(mr::kTMRMessageTypeCommandResult, result.data(),
                platform::relay::RLYMessageContext::createWithDictionary(fields));
    }
    void outcome(const std::string &identifier, bool success) {
        // This is the later report on a message that was accepted and numbered, unlike failSends,
        // which refuses it on the spot.
        queue_->async([this, identifier, success] { dispatchSendOutcome(identifier, success, std::nullopt); });
        queue_->sync([] {});
    }
    std::atomic<bool> failSends = false;
    std::vector<std::pair<uint16_t, Bytes>> sent() {
        // A copy is returned under the lock, so tests can walk it while the server goes on
        // sending.
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<uint16_t> sentTypes() {
        std::vector<uint16_t> out;
        for (auto &[type, body] : sent()) out.push_back(type);
        return out;
    }

  private:
    Queue queue_;
    std::mutex mutex_;
    std::vector<std::pair<uint16_t, Bytes>> sent_;
};

// A now-playing controller the test plays: states per origin, the active
// origin, and updates told on the queue the server observes on.
class FakeController : public platform::medialib::TMRNowPlayingController {
  public:
    explicit FakeController(uint32_t options) : TMRNowPlayingController(options) {}
    // The server's queue is kept so that update() and activate() can tell it on the queue it asked
    // for.
    void beginObservingOrigins(Queue queue) override { queue_ = std::move(queue); }
    void endObservingOrigins() override {}
    std::optional<platform::medialib::TMRNowPlayingState> nowPlayingStateForOrigin(
        const platform::medialib::TMRNowPlayingOrigin &origin) override {
        std::lock_guard lock(mutex_);
        // States are keyed by the origin's numeric identifier alone; its display name and unique
        // identifier play no part.
        auto it = states.find(origin.origin.identifier);
        if (it == states.end()) return std::nullopt;
        return it->second;
    }
    std::optional<platform::medialib::TMRNowPlayingOrigin> activeNowPlayingOrigin() override {
        std::lock_guard lock(mutex_);
        return active;
    }
    // The state is stored and the lock released before anyone is told. An observer reads the state
    // back through nowPlayingStateForOrigin(), which takes the same mutex, so holding it while
    // waiting on the queue would deadlock.
    void update(const platform::medialib::TMRNowPlayingOrigin &origin, platform::medialib::TMRNowPlayingState state) {
        {
            std::lock_guard lock(mutex_);
            states[origin.origin.identifier] = std::move(state);
        }
        queue_->async([this, origin] { tellObserversOrigin(origin); });
        queue_->sync([] {});
    }
    // The same order as in update(): store, unlock, tell, then wait for the queue, so the server's
    // reaction can be checked right after the call.
    void activate(const platform::medialib::TMRNowPlayingOrigin &origin) {
        {
            std::lock_guard lock(mutex_);
            active = origin;
        }
        queue_->async([this] { tellDelegateActiveOrigin(); });
        queue_->sync([] {});
    }

    std::mutex mutex_;
    std::map<int32_t, platform::medialib::TMRNowPlayingState> states;
    std::optional<platform::medialib::TMRNowPlayingOrigin> active;
    Queue queue_;
};

// Records what the server does to the platform as short strings in call order, keeps the callbacks
// it installs so tests can invoke them, and answers lookups from plain members that tests fill in.
class RecordingPlatform : public TMRPlatform {
  public:
    // Calls in order: "register", "commandHandler", "queueCallback",
    // "supportedCommands", "playbackState", "displayName", "nowPlayingClient",
    // "removeClient <bundle>", "playbackQueue", "contentItems".
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Leaves out registration, callback setup and content item changes, so what remains is the
    // state pushed for a client.
    std::vector<std::string> pushes() {
        std::vector<std::string> out;
        for (auto &c : calls())
            if (c != "register" && c != "commandHandler" && c != "queueCallback" && c != "contentItems")
                out.push_back(c);
        return out;
    }
    std::vector<platform::dispatch::MonotonicTime> registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    // The two call lists are emptied and nothing else. Registrations, posted names, icons,
    // statistics and the last queue and commands stay, so pushedInfo() can still see a queue
    // pushed before a clear.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        others_.clear();
    }

    // A positive number fails that many registrations and counts down, so 2 gives two failures and
    // then success. A negative number is not counted down and fails them all.
    int failRegistrations = 0;
    bool unlocked = true;
    std::function<void()> lockHandler;
    std::vector<std::string> posted;
    std::map<std::string, MRCachedIcon> icons;
    Value lastQueue;
    Value lastCommands;

    void registerCustomOrigin(uint32_t identifier, const std::string &name, Queue queue,
                              MROriginCompletion completion) override {
        bool fail;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("register");
            registrations_.push_back(platform::dispatch::monotonicNow());
            fail = failRegistrations != 0;
            if (failRegistrations > 0) --failRegistrations;
        }
        // The outcome was settled under the lock above; the completion runs later on the server's
        // queue, after this call has returned.
        queue->async([=] {
            if (fail) completion(std::nullopt, platform::Error::make("test", 1, "refused"));
            else completion(MROriginRef{static_cast<int32_t>(identifier), name}, std::nullopt);
        });
    }
    void setCommandHandlerCallbackForOrigin(const MROriginRef &, platform::medialib::MRCommandHandlerCallback handler,
                                            Queue, MRCompletion) override {
        // Kept so that a test can issue a command as the platform would. The completion handed in
        // is not called, here or in the other setters that just record.
        commandHandler = std::move(handler);
        record("commandHandler");
    }
    platform::medialib::MRCommandHandlerCallback commandHandler;
    void addValueForScalarKey(const std::string &key, int64_t value) override {
        std::lock_guard lock(mutex_);
        statistics[key] += value;
    }
    int64_t statistic(const std::string &key) {
        std::lock_guard lock(mutex_);
        // Reading a key that was not counted yet inserts it as 0, which is why tests can expect 0
        // for it, and why even the read takes the lock.
        return statistics[key];
    }
    std::map<std::string, int64_t> statistics;
    void setNowPlayingPlaybackQueueRequestCallback(const MROriginRef &,
                                                   platform::medialib::MRPlaybackQueueRequestCallback callback, Queue,
                                                   MRCompletion) override {
        queueRequest = std::move(callback);
        record("queueCallback");
    }
    platform::medialib::MRPlaybackQueueRequestCallback queueRequest;
    void setSupportedCommandsForClient(const Value &commands, const MRNowPlayingClientRef &, const MROriginRef &,
                                       Queue, MRCompletion) override {
        lastCommands = commands;
        record("supportedCommands");
    }
    void setPlaybackStateForClient(uint32_t, const MRNowPlayingClientRef &, const MROriginRef &, Queue,
                                   MRCompletion) override {
        record("playbackState");
    }
    void setDisplayNameForClient(const std::string &, const MRNowPlayingClientRef &, const MROriginRef &, Queue,
                                 MRCompletion) override {
        record("displayName");
    }
    void setNowPlayingClientForOrigin(const MRNowPlayingClientRef &, const MROriginRef &, Queue,
                                      MRCompletion) override {
        record("nowPlayingClient");
    }
    void removeClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &, Queue,
                               MRCompletion) override {
        record("removeClient " + client.bundleIdentifier);
    }
    void setPlaybackQueue(const Value &queue, const MRNowPlayingPlayerPathRef &, Queue, MRCompletion) override {
        // The whole queue is kept because the now-playing info travels inside its items; the
        // recorded string says just that a push took place.
        lastQueue = queue;
        record("playbackQueue");
    }
    void playbackQueueContentItemsChanged(const Value &, const MROriginRef &) override { record("contentItems"); }
    std::optional<MRCachedIcon> copyCachedIcon(const std::string &bundle, int64_t) override {
        auto it = icons.find(bundle);
        if (it == icons.end()) return std::nullopt;
        return it->second;
    }
    bool setCachedIcon(const MRCachedIcon &icon, int64_t) override {
        icons[icon.bundleIdentifier] = icon;
        return true;
    }
    int64_t availabilityForTrackPID(uint64_t) override { return 0; }
    std::optional<platform::medialib::Item> libraryItemWithSyncID(uint64_t syncID) override {
        std::lock_guard lock(mutex_);
        // Searches are counted before the lookup, hit or miss, so a test can tell whether the
        // server remembers an identifier it did not find.
        ++syncSearches[syncID];
        for (const auto &item : library)
            if (item.syncID == syncID) return item;
        return std::nullopt;
    }
    std::optional<platform::medialib::Item> libraryItemWithPersistentID(uint64_t persistentID) override {
        std::lock_guard lock(mutex_);
        for (const auto &item : library)
            if (item.persistentID == persistentID) return item;
        return std::nullopt;
    }
    std::string originalArtworkDirectory() override { return artworkDirectory; }
    std::shared_ptr<platform::medialib::TMRNowPlayingController> nowPlayingControllerWithOptions(
        uint32_t options) override {
        // The options decide which member holds the new controller, and the test keeps a share of
        // it to drive updates. Both are replaced when another server is created on this platform.
        auto c = std::make_shared<FakeController>(options);
        (options == platform::medialib::kTMRNowPlayingControllerOptionGeneral ? general : tikoMedia) = c;
        return c;
    }
    std::optional<MROriginRef> activeOrigin() override {
        std::lock_guard lock(mutex_);
        return managerActiveOrigin;
    }
    void setActiveOrigin(const MROriginRef &origin, Queue, MRCompletion) override {
        recordOther("setActiveOrigin " + std::to_string(origin.identifier));
    }
    void setInvalidSnapshotContextForBundleID(const std::string &bundleID) override { recordOther("snapshot " + bundleID); }
    void registerPrivilegedBackgroundClient(const std::string &bundleID, int64_t priority, double leeway, bool budget,
                                            MRCompletion completion) override {
        // The leeway is cut to whole seconds for the text: priority 1 and leeway 60.0 without a
        // budget end in " 1 60".
        recordOther("background " + bundleID + " " + std::to_string(priority) + " " + std::to_string(static_cast<int>(leeway)) +
               (budget ? " budget" : ""));
        completion(std::nullopt);
    }
    // One of the types that TMRIsHighPriorityBackgroundClientProductType() accepts, so the
    // registrations expected below are those of a high-priority product.
    std::string productType() override { return "Wristlet1,1"; }
    std::vector<std::string> snapshots() {
        std::vector<std::string> out;
        for (auto &c : others())
            if (c.rfind("snapshot ", 0) == 0) out.push_back(c.substr(9));
        return out;
    }
    // The snapshot service's and the active origin's calls, in order.
    std::vector<std::string> others() {
        std::lock_guard lock(mutex_);
        return others_;
    }
    void recordOther(std::string call) {
        std::lock_guard lock(mutex_);
        others_.push_back(std::move(call));
    }
    std::vector<std::string> others_;
    std::shared_ptr<FakeController> general, tikoMedia;
    std::optional<MROriginRef> managerActiveOrigin;
    std::vector<platform::medialib::Item> library;
    std::map<uint64_t, int> syncSearches;
    std::string artworkDirectory;
    void postNotification(const std::string &name) override { posted.push_back(name); }
    bool deviceHasBeenUnlockedSinceBoot() override { return unlocked; }
    bool observeLockStatus(Queue queue, std::function<void()> handler) override {
        // Calling lockHandler does not run the server's handler; it queues it where the server
        // asked. Tests have to flush before they look at the effect.
        lockHandler = [queue, handler] { queue->async(handler); };
        return true;
    }
    // Emptying the handler lets a test see that the server has stopped observing.
    void stopObservingLockStatus() override { lockHandler = nullptr; }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<platform::dispatch::MonotonicTime> registrations_;
};

mr::TMRNowPlayingApplicationInfo musicApp(const std::string &bundle = "com.phone.Music") {
    mr::TMRNowPlayingApplicationInfo info;
    info.companionBundleIdentifier = bundle;
    info.zidizBundleIdentifier = "com.ovrin.Music";
    info.localizedDisplayName = "Music";
    info.playbackState = 1;
    return info;
}

// Builds a message with all four parts. The same arguments give the same parts, which the repeat
// test relies on. The title goes into both the info and the queue item, so another title changes
// two parts and leaves the commands and the application alone.
Bytes fullState(const std::string &title = "Song", const std::string &bundle = "com.phone.Music") {
    mr::TMRSetStateMessage m;
    Value info = Value::dictionary();
    info.set("title", title);
    m.nowPlayingInfoData = mr::TMRNowPlayingInfoToData(info);
    m.supportedCommandsData = mr::TMRSupportedCommandsToProtobuf({{0, true}, {1, true}, {24, false}});
    m.applicationInfoData = musicApp(bundle).data();
    m.playbackQueueData = mr::TMRPlaybackQueue::encode(0, {{"item-1", title, "Artist", "Album", 200, 0}});
    return m.data();
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock comes first, so that the timers the server sets at creation already run on it.
        clock_ = platform::dispatch::TestClock::install();
        center_ = std::make_shared<RecordingCenter>();
        platform_ = std::make_shared<RecordingPlatform>();
        connectivity_ = mr::TMCConnectivityManager::create();
    }
    void TearDown() override {
        // A test that failed early may have no server. Otherwise queued work finishes, the server
        // is cancelled and released, and the clock goes last, since the server's timers run on it.
        if (server_) {
            flush();
            server_->cancel();
        }
        server_.reset();
        clock_.reset();
    }
    // The server on the fixture's peers, its options as `adjust` leaves them.
    void start(bool connected, const std::function<void(TMRDaemonServer::Options &)> &adjust = {}) {
        // The connection state is set before the server exists, so the server meets it at
        // creation. Started with true, it asks the phone for its state straight away.
        connectivity_->updateConnected(connected);
        TMRDaemonServer::Options options{center_, connectivity_, platform_, nullptr, nullptr};
        if (adjust) adjust(options);
        server_ = TMRDaemonServer::create(std::move(options));
        // A fatal assertion leaves just this function and not the test that called it, which is
        // why some tests check server_ again after start().
        ASSERT_TRUE(server_);
        flush();
    }
    // Returns once the blocks already on the serial queue have run. Blocks that those queue in
    // their turn may still be waiting.
    void flush() { server_->serialQueue()->sync([] {}); }
    // Moves the clock on the main thread, then lets the serial queue finish.
    void advance(std::chrono::nanoseconds d) {
        // A timer that comes due hands its work to the serial queue, and the first flush lets it
        // run. That work may set a timer that is due at once, so moving the clock by zero fires it
        // and the second flush waits for what it queued.
        clock_->advance(d);
        flush();
        clock_->advance(0ns);
        flush();
    }
    // The registrations made by a millisecond before the end of each wait in
    // turn, and by its end.
    std::vector<std::pair<size_t, size_t>> registrationsAround(const std::vector<double> &waits) {
        // Each pair shows that nothing happened early and that something happened on time. Waits
        // of 1 and 0.5 seconds with one attempt after each give (0, 1) and (1, 2).
        std::vector<std::pair<size_t, size_t>> seen;
        for (double wait : waits) {
            // The wait is split into all but its last millisecond and that millisecond, so 0.125 s
            // becomes 124 ms and 1 ms. Waits must therefore be at least 1 ms.
            advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)) - 1ms);
            const size_t before = platform_->registrations().size();
            advance(1ms);
            seen.emplace_back(before, platform_->registrations().size());
        }
        return seen;
    }
    // One more registration at the end of each of n waits, none before it.
    static std::vector<std::pair<size_t, size_t>> oneAtTheEndOfEach(size_t n) {
        std::vector<std::pair<size_t, size_t>> seen;
        // For three waits this gives (0, 1), (1, 2), (2, 3): the count before a wait's end equals
        // the count after the previous one.
        for (size_t i = 0; i < n; ++i) seen.emplace_back(i, i + 1);
        return seen;
    }

    std::unique_ptr<platform::dispatch::TestClock> clock_;
    std::shared_ptr<RecordingCenter> center_;
    std::shared_ptr<RecordingPlatform> platform_;
    std::shared_ptr<mr::TMCConnectivityManager> connectivity_;
    std::shared_ptr<TMRDaemonServer> server_;
};

TEST_F(ServerTest, StateBeforeRegistrationIsPushedOnceInOrderAndRepeatsChangeNothing) {
    // The phone counts as disconnected, yet messages can still be delivered; the test center does
    // not consult the connection.
    start(false);
    center_->deliver(mr::kTMRMessageTypeSetState, fullState());
    EXPECT_TRUE(platform_->calls().empty());
    EXPECT_TRUE(server_->pendingRegistrationOfCompanionOrigin());

    // One second is the default wait before the first registration. The state stored meanwhile is
    // pushed when the registration succeeds.
    advance(1s);
    EXPECT_FALSE(server_->pendingRegistrationOfCompanionOrigin());
    EXPECT_EQ(platform_->pushes(), (std::vector<std::string>{"supportedCommands", "playbackState", "displayName",
                                                             "nowPlayingClient", "playbackQueue"}));
    const auto calls = platform_->calls();
    // Registration has to come before any push, and the queue callback is installed after the
    // pushes, so the platform cannot ask for a queue before it has been given the state.
    EXPECT_EQ(calls.front(), "register");
    EXPECT_EQ(calls.back(), "queueCallback");
    // The commands as sent, disabled ones too; the queue carries the info.
    ASSERT_TRUE(platform_->lastCommands.asArray());
    EXPECT_EQ(platform_->lastCommands.asArray()->size(), 3u);
    const Value *items = platform_->lastQueue.get("items");
    ASSERT_TRUE(items && items->asArray() && items->asArray()->size() == 1);
    EXPECT_EQ((*items->asArray())[0].get("nowPlayingInfo")->get("title")->stringValue(), "Song");

    // The platform asks for the queue: the mirrored range, with metadata when asked.
    ASSERT_TRUE(platform_->queueRequest);
    // The promise makes the test wait for the answer on whatever thread it comes, and keeps the
    // captured reference valid until then.
    std::promise<Value> asked;
    // Five items are asked for from position 0 and one exists, so one comes back. With false for
    // metadata the item keeps its identifier and loses its title.
    platform_->queueRequest(0, 5, false, [&](const Value &q) { asked.set_value(q); });
    const Value range = asked.get_future().get();
    ASSERT_EQ(range.get("items")->asArray()->size(), 1u);
    EXPECT_EQ((*range.get("items")->asArray())[0].get("identifier")->stringValue(), "item-1");
    EXPECT_FALSE((*range.get("items")->asArray())[0].get("title"));

    // The same parts sent again match what the server holds, so nothing at all reaches the
    // platform.
    platform_->clear();
    center_->deliver(mr::kTMRMessageTypeSetState, fullState());
    EXPECT_TRUE(platform_->calls().empty());

    // One part changes: only what follows from it is pushed.
    center_->deliver(mr::kTMRMessageTypeSetState, fullState("Other Song"));
    // The new title changes the info and the queue. The check on the queue is "at least once"
    // because either change can push it.
    const auto later = platform_->pushes();
    EXPECT_EQ(std::count(later.begin(), later.end(), "supportedCommands"), 0);
    EXPECT_EQ(std::count(later.begin(), later.end(), "displayName"), 0);
    EXPECT_GE(std::count(later.begin(), later.end(), "playbackQueue"), 1);
}

TEST_F(ServerTest, AFirstApplicationAfterRegistrationPushesEverythingItBrings) {
    start(false);
    // The origin is registered here with no state to push, the reverse of the order in the test
    // above.
    advance(1s);
    platform_->clear();
    center_->deliver(mr::kTMRMessageTypeSetState, fullState());
    // The queue goes with the info, and again for the queue part's own change.
    EXPECT_EQ(platform_->pushes(), (std::vector<std::string>{"supportedCommands", "playbackState", "displayName",
                                                             "nowPlayingClient", "playbackQueue", "playbackQueue"}));
    // Another app: its client replaces the first; none at all removes it.
    platform_->clear();
    // The commands have not changed, but they were pushed for the old client, so the new one gets
    // them again from the start.
    center_->deliver(mr::kTMRMessageTypeSetState, fullState("Song", "com.phone.Podcasts"));
    EXPECT_EQ(platform_->pushes().front(), "supportedCommands");
    platform_->clear();
    // This message carries the application part alone, with no bundle named. The client removed is
    // the last one set, not the first.
    mr::TMRSetStateMessage none;
    none.applicationInfoData = musicApp("").data();
    center_->deliver(mr::kTMRMessageTypeSetState, none.data());
    EXPECT_EQ(platform_->pushes(), (std::vector<std::string>{"removeClient com.phone.Podcasts"}));
}

TEST_F(ServerTest, TheFirstRegistrationWaitsTheSecondsItIsGiven) {
    // A quarter of a second replaces the default of one: no attempt has been made at 249 ms, and
    // one has at 250 ms.
    start(false, [](TMRDaemonServer::Options &o) { o.firstRegistrationDelay = 0.25; });
    ASSERT_TRUE(server_);
    advance(249ms);
    EXPECT_TRUE(platform_->registrations().empty());
    advance(1ms);
    EXPECT_EQ(platform_->registrations().size(), 1u);
    EXPECT_FALSE(server_->pendingRegistrationOfCompanionOrigin());
}

TEST_F(ServerTest, FailedRegistrationsBackOffToTenSeconds) {
    platform_->failRegistrations = -1;  // always
    start(false);
    // The first wait is the delay before the first attempt; the rest are retries. They start at
    // 0.5 s and double up to 8, and the next would be 16 but is held at 10. The attempts fall at
    // 1, 1.5, 2.5, 4.5, 8.5, 16.5, 26.5 and 36.5 seconds.
    const std::vector<double> waits = {1, 0.5, 1, 2, 4, 8, 10, 10};
    EXPECT_EQ(registrationsAround(waits), oneAtTheEndOfEach(waits.size()));
    EXPECT_TRUE(server_->pendingRegistrationOfCompanionOrigin());
    EXPECT_DOUBLE_EQ(server_->companionOriginRegistrationRetryInterval(), 10);
}

TEST_F(ServerTest, AGivenFirstRetryIntervalIsDoubledUpToTenSeconds) {
    platform_->failRegistrations = -1;  // always
    start(false, [](TMRDaemonServer::Options &o) { o.firstRegistrationRetryInterval = 0.125; });
    ASSERT_TRUE(server_);
    // After the fixed first second, retries start at the given 0.125 s and double until 8; the
    // step after that is 10 and not 16.
    const std::vector<double> waits = {1, 0.125, 0.25, 0.5, 1, 2, 4, 8, 10, 10};
    EXPECT_EQ(registrationsAround(waits), oneAtTheEndOfEach(waits.size()));
}

TEST_F(ServerTest, LosingThePhoneClearsStateButKeepsTheQueueDigest) {
    // Connected from the start, so the request for the phone's state is the first message sent.
    start(true);
    ASSERT_EQ(center_->sentTypes().front(), mr::kTMRMessageTypeGetState);
    auto first = platform::protobuf::Message::createWithData<mr::TMRGetStateMessage>(center_->sent().front().second);
    ASSERT_TRUE(first);
    // Digests tell the phone what the server already holds. Nothing has been received yet, so none
    // are sent.
    EXPECT_FALSE(first->playbackQueueDigest || first->nowPlayingInfoDigest);

    advance(1s);
    center_->deliver(mr::kTMRMessageTypeSetState, fullState());
    platform_->clear();

    // Losing the phone takes the client off the platform with a single call; no empty state is
    // pushed part by part.
    connectivity_->updateConnected(false);
    flush();
    EXPECT_EQ(platform_->calls(), (std::vector<std::string>{"removeClient com.phone.Music"}));

    const size_t before = center_->sent().size();
    connectivity_->updateConnected(true);
    flush();
    const auto sent = center_->sent();
    ASSERT_EQ(sent.size(), before + 1);
    ASSERT_EQ(sent.back().first, mr::kTMRMessageTypeGetState);
    auto get = platform::protobuf::Message::createWithData<mr::TMRGetStateMessage>(sent.back().second);
    ASSERT_TRUE(get);
    // Info, application and commands were cleared with the connection, so their digests are
    // missing and the phone has to send those parts again.
    EXPECT_FALSE(get->nowPlayingInfoDigest);
    EXPECT_FALSE(get->applicationInfoDigest);
    EXPECT_FALSE(get->supportedCommandsDigest);
    // The queue's digest survives the loss. It is checked against the same item encoded afresh,
    // which gives the bytes that fullState() sent.
    ASSERT_TRUE(get->playbackQueueDigest);
    EXPECT_EQ(*get->playbackQueueDigest,
              mr::TMRCreateDigestForData(mr::TMRPlaybackQueue::encode(0, {{"item-1", "Song", "Artist", "Album", 200, 0}})));
}

TEST_F(ServerTest, CloudAndSpecializedQueueAsksWaitForTheFirstUnlock) {
    // Set before start(), because the server looks at the lock state while it starts.
    platform_->unlocked = false;
    start(false);
    auto types = center_->sentTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), mr::kTMRMessageTypeGetCloudAvailability), 0);
    EXPECT_TRUE(server_->isObservingDeviceLockStatus());
    ASSERT_TRUE(platform_->lockHandler);

    // A change of lock status is not proof of an unlock, so the handler has to ask the platform
    // again. Here the answer is still no, and nothing is sent.
    platform_->lockHandler();  // still locked
    flush();
    EXPECT_TRUE(center_->sent().empty());

    platform_->unlocked = true;
    platform_->lockHandler();
    flush();
    // The whole list is compared: with the phone disconnected no request for state is mixed in,
    // and cloud availability is asked for before the queue info.
    EXPECT_EQ(center_->sentTypes(), (std::vector<uint16_t>{mr::kTMRMessageTypeGetCloudAvailability,
                                                           mr::kTMRMessageTypeGetSpecializedQueueInfo}));
    // One unlock is all the server waits for, so it stops observing as soon as the requests are
    // out.
    EXPECT_FALSE(server_->isObservingDeviceLockStatus());
    EXPECT_FALSE(platform_->lockHandler);
}

TEST_F(ServerTest, OpaqueDataIsStoredAndAnnounced) {
    start(false);
    // The body is taken as it is and not decoded, so any bytes will do.
    center_->deliver(mr::kTMRMessageTypeSetCloudAvailability, Bytes{1, 2, 3});
    center_->deliver(mr::kTMRMessageTypeSetSpecializedQueueInfo, Bytes{9});
    EXPECT_EQ(platform_->posted, (std::vector<std::string>{mr::TMRCompanionCloudAvailabilityDidChangeNotification,
                                                           mr::TMRCompanionSpecializedQueueInfoDidChangeNotification}));
    std::optional<Bytes> cloud, queue;
    // The handler runs on the server's queue and writes to locals by reference, so the flush has
    // to come before the values are read.
    server_->fetchCompanionCloudAvailabilityWithCompletionHandler([&](auto d) { cloud = d; });
    server_->fetchCompanionSpecializedQueueInfoWithCompletionHandler([&](auto d) { queue = d; });
    flush();
    EXPECT_EQ(cloud, (Bytes{1, 2, 3}));
    EXPECT_EQ(queue, (Bytes{9}));
}

TEST_F(ServerTest, AChangedIconIsAskedForAndCachedOnce) {
    start(false);
    advance(1s);
    mr::TMRSetStateMessage m;
    auto info = musicApp();
    // A digest for which the platform has no cached icon is what makes the server ask the phone.
    info.iconDigest = Bytes{0xAB};
    m.applicationInfoData = info.data();
    center_->deliver(mr::kTMRMessageTypeSetState, m.data());
    ASSERT_EQ(center_->sentTypes().back(), mr::kTMRMessageTypeGetIcon);
    auto get = platform::protobuf::Message::createWithData<mr::TMRGetIconMessage>(center_->sent().back().second);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->companionBundleID, "com.phone.Music");
    EXPECT_EQ(get->iconWidth, mr::kTMRCompanionIconSize);

    mr::TMRSetIconMessage icon;
    icon.icon = Bytes{1, 2, 3, 4};
    // The reply names the digest and the bundle it belongs to, and both match what was announced
    // in the state.
    icon.originalDigest = Bytes{0xAB};
    icon.bundleID = "com.phone.Music";
    center_->deliver(mr::kTMRMessageTypeSetIcon, icon.data());
    // The same icon delivered twice. The map could not show a second store, so the count of
    // notifications below is what proves that the repeat was ignored.
    center_->deliver(mr::kTMRMessageTypeSetIcon, icon.data());
    ASSERT_EQ(platform_->icons.count("com.phone.Music"), 1u);
    EXPECT_EQ(platform_->icons["com.phone.Music"].data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(std::count(platform_->posted.begin(), platform_->posted.end(),
                         std::string(mr::TMRCompanionNowPlayingApplicationIconDidChangeNotification)),
              1);
}

TEST_F(ServerTest, MalformedBodiesChangeNothing) {
    start(false);
    advance(1s);
    platform_->clear();
    // 0x7F announces 127 bytes and a single one follows.
    const Bytes junk = {0x12, 0x7F, 0x01};  // a length past the end
    for (uint16_t type : {mr::kTMRMessageTypeSetState, mr::kTMRMessageTypeSetArtwork, mr::kTMRMessageTypeSetIcon,
                          mr::kTMRMessageTypeCommandResult})
        center_->deliver(type, junk);
    // A set state whose parts do not decode.
    mr::TMRSetStateMessage m;
    // Here the outer message decodes and the four parts inside do not. Each bad part must be
    // dropped without a push and without upsetting the rest.
    m.nowPlayingInfoData = Bytes{'n', 'o', 't'};
    m.applicationInfoData = junk;
    m.supportedCommandsData = junk;
    m.playbackQueueData = junk;
    center_->deliver(mr::kTMRMessageTypeSetState, m.data());
    EXPECT_TRUE(platform_->calls().empty()) << ::testing::PrintToString(platform_->calls());
    EXPECT_TRUE(platform_->icons.empty());
}

// --- The phone's items made the wrist's, and their artwork ---

class AugmentationTest : public ServerTest {
  protected:
    // Prepares one song that both sides hold. The phone knows it by sync identifier 777, the wrist
    // by persistent identifier 0x5A01, and its cover lies in the temporary folder.
    void SetUp() override {
        ServerTest::SetUp();
        platform_->artworkDirectory = root_.path() + "/artwork";
        platform::medialib::Item song;
        song.persistentID = 0x5A01;
        song.albumPersistentID = 0x5C01;
        song.syncID = 777;
        song.artworkToken = "cover01";
        platform_->library.push_back(song);
        // Artwork is filed under the first two letters of its token: "cover01" lies in "co".
        std::filesystem::create_directories(platform_->artworkDirectory + "/co");
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the server can read it.
        std::ofstream(platform_->artworkDirectory + "/co/cover01") << "local cover";
        start(false);
        advance(1s);
        // An application, so that pushes reach the platform.
        mr::TMRSetStateMessage app;
        app.applicationInfoData = musicApp().data();
        // The queue item has to be there first: pushed info travels inside the queue's first item,
        // so without one pushedInfo() would find nothing. No info is sent yet.
        app.playbackQueueData = mr::TMRPlaybackQueue::encode(0, {{"item-1", "Song", "Artist", "Album", 200, 0}});
        center_->deliver(mr::kTMRMessageTypeSetState, app.data());
        platform_->clear();
    }
    // Sends the info part alone; the application and the queue from SetUp() stay in force.
    void sendInfo(Value info) {
        mr::TMRSetStateMessage m;
        m.nowPlayingInfoData = mr::TMRNowPlayingInfoToData(info);
        center_->deliver(mr::kTMRMessageTypeSetState, m.data());
    }
    static Value info(const std::string &title, std::optional<uint64_t> phoneItem, bool musicApp,
                      std::optional<Bytes> artworkDigest) {
        Value v = Value::dictionary();
        v.set("title", title);
        // This flag decides whether the identifier is looked up in the wrist's library at all; the
        // podcast case below turns it off.
        v.set(kMRZerodEzevuzNowPlayingInfoIsMusicApp, musicApp);
        // Keys for absent values are left out entirely, so "no identifier" and "no digest" really
        // mean a missing key.
        if (phoneItem) v.set(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier, Value(*phoneItem));
        if (artworkDigest) v.set(mr::TMRAugmentedNowPlayingInfoArtworkDataDigest, *artworkDigest);
        return v;
    }
    // The info the platform got last, from the queue's first item.
    Value pushedInfo() {
        const Value *items = platform_->lastQueue.get("items");
        // An empty value is returned when nothing was pushed or the queue has no items. The queue
        // is the last one pushed, even if that was several messages ago.
        if (!items || !items->asArray() || items->asArray()->empty()) return {};
        const Value *info = (*items->asArray())[0].get("nowPlayingInfo");
        return info ? *info : Value();
    }
    size_t artworkAsks() {
        auto types = center_->sentTypes();
        return static_cast<size_t>(std::count(types.begin(), types.end(), mr::kTMRMessageTypeGetArtwork));
    }
    void sendArtwork(const Bytes &digest, std::optional<Bytes> data) {
        // The digest says which picture the data belongs to; the server matches it against the one
        // it is showing.
        mr::TMRSetArtworkMessage m;
        m.originalDigest = digest;
        m.jpegArtwork = std::move(data);
        center_->deliver(mr::kTMRMessageTypeSetArtwork, m.data());
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
};

TEST_F(AugmentationTest, ItemsTheWristHoldsCarryItsIdentifiersAndOthersNone) {
    // The identifier is translated on the way: 777 from the phone moves to the companion key, and
    // the wrist's own 0x5A01 takes its place, joined by the album 0x5C01.
    sendInfo(info("Local", 777, true, std::nullopt));
    Value pushed = pushedInfo();
    ASSERT_TRUE(pushed.isDictionary());
    EXPECT_EQ(pushed.get(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier)->uintValue(), 0x5A01u);
    EXPECT_EQ(pushed.get(mr::TMRAugmentedNowPlayingInfoCompanionItemPersistentID)->uintValue(), 777u);
    EXPECT_EQ(pushed.get(mr::TMRAugmentedNowPlayingInfoAlbumPersistentID)->uintValue(), 0x5C01u);

    struct Case {
        const char *title;
        std::optional<uint64_t> item;
        bool musicApp;
        bool companionKey;
    };
    // The three ways to end up without the wrist's identifiers. 888 is not in the library but is
    // still passed on under the companion key. 777 from another kind of app is not treated as a
    // library item, though the number matches. With no identifier there is nothing to translate.
    for (const Case &c : {Case{"Unknown", 888, true, true}, Case{"Podcast", 777, false, false},
                          Case{"No item", std::nullopt, true, false}}) {
        sendInfo(info(c.title, c.item, c.musicApp, std::nullopt));
        pushed = pushedInfo();
        EXPECT_EQ(pushed.get("title")->stringValue(), c.title);
        EXPECT_FALSE(pushed.get(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier)) << c.title;
        EXPECT_FALSE(pushed.get(mr::TMRAugmentedNowPlayingInfoAlbumPersistentID)) << c.title;
        EXPECT_EQ(pushed.get(mr::TMRAugmentedNowPlayingInfoCompanionItemPersistentID) != nullptr, c.companionKey)
            << c.title;
    }
    // Each phone identifier is searched once, found or not.
    sendInfo(info("Unknown again", 888, true, std::nullopt));
    // 777 was already found and 888 already missed, so both answers must come from memory.
    sendInfo(info("Local again", 777, true, std::nullopt));
    EXPECT_EQ(platform_->syncSearches[777], 1);
    EXPECT_EQ(platform_->syncSearches[888], 1);
    // No info in this test had an artwork digest, so there was no reason to ask the phone.
    EXPECT_EQ(artworkAsks(), 0u);
}

TEST_F(AugmentationTest, ArtworkComesFromTheCacheOrTheLibraryBeforeThePhone) {
    // Not local, not cached: pushed without artwork, then asked for.
    sendInfo(info("Remote", 888, true, Bytes{0xD1}));
    // The info does not wait for its picture: it goes out at once without one, and is pushed again
    // when the artwork arrives.
    EXPECT_FALSE(pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData));
    ASSERT_EQ(artworkAsks(), 1u);
    EXPECT_EQ(center_->sentTypes().back(), mr::kTMRMessageTypeGetArtwork);
    sendArtwork(Bytes{0xD1}, Bytes{'p', 'h', 'o', 'n', 'e'});
    EXPECT_EQ(*pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData)->asData(), (Bytes{'p', 'h', 'o', 'n', 'e'}));

    // The same digest again: the phone's data is ignored, even when it differs.
    sendArtwork(Bytes{0xD1}, Bytes{'o', 't', 'h', 'e', 'r'});
    EXPECT_EQ(*pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData)->asData(), (Bytes{'p', 'h', 'o', 'n', 'e'}));

    // A local item: the library's file, with no ask.
    log_.clear();
    // The sync identifier leads to the library item and its token to the cover file, whose content
    // is pushed in place of anything from the phone.
    sendInfo(info("Local", 777, true, Bytes{0xD2}));
    const std::string cover = "local cover";
    EXPECT_EQ(*pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData)->asData(), Bytes(cover.begin(), cover.end()));
    // The count includes the first request above, so 1 means that no new one was made.
    EXPECT_EQ(artworkAsks(), 1u);
    EXPECT_TRUE(log_.contains("[TMRD] Skipped requesting artwork."));

    // No digest: no artwork, no ask.
    sendInfo(info("Bare", 888, true, std::nullopt));
    EXPECT_FALSE(pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData));
    // An info without a digest also clears the current one; otherwise the next picture would be
    // compared with one no longer shown.
    EXPECT_FALSE(server_->currentNowPlayingArtworkDigest());
    EXPECT_EQ(artworkAsks(), 1u);

    // Back to a digest the cache holds: its data, with no ask.
    sendInfo(info("Remote again", 888, true, Bytes{0xD1}));
    // Two other infos have come in between, so this picture comes from the cache and not from the
    // last push.
    EXPECT_EQ(*pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData)->asData(), (Bytes{'p', 'h', 'o', 'n', 'e'}));
    EXPECT_EQ(artworkAsks(), 1u);
}

TEST_F(AugmentationTest, TheArtworkCacheKeepsAtMostAMebibyte) {
    // Two large pictures: the first is evicted, so coming back to it asks again.
    sendInfo(info("One", 888, true, Bytes{0xE1}));
    // 700 KiB is 716800 bytes, so one picture fits in a mebibyte (1048576) and two, at 1433600, do
    // not. Storing the second pushes out the first.
    sendArtwork(Bytes{0xE1}, Bytes(700 * 1024, 1));
    sendInfo(info("Two", 888, true, Bytes{0xE2}));
    sendArtwork(Bytes{0xE2}, Bytes(700 * 1024, 2));
    EXPECT_EQ(artworkAsks(), 2u);
    // The title changes while the digest does not, so the current picture still holds and the
    // count of requests stays at 2.
    sendInfo(info("Two again", 888, true, Bytes{0xE2}));  // the same digest: nothing to do
    sendInfo(info("One again", 888, true, Bytes{0xE1}));
    EXPECT_EQ(artworkAsks(), 3u);
    // One larger than the whole cache is shown but not kept.
    sendArtwork(Bytes{0xE1}, Bytes(2 * 1024 * 1024, 3));
    // At 2 MiB the picture exceeds the cache on its own. It still reaches the platform, because
    // the push does not depend on its being stored.
    EXPECT_EQ(pushedInfo().get(kMRZerodEzevuzNowPlayingInfoArtworkData)->asData()->size(), 2u * 1024 * 1024);
    // Sending no digest in between makes the next 0xE1 count as a change. Without it the server
    // would see the digest it already has and not look in the cache at all.
    sendInfo(info("Bare", 888, true, std::nullopt));
    sendInfo(info("One last", 888, true, Bytes{0xE1}));
    EXPECT_EQ(artworkAsks(), 4u);
}

// --- Launch snapshots and the active origin ---

class SnapshotTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The clock is not moved, so the companion origin stays unregistered; snapshots do not
        // depend on it.
        start(false);
        // Drops the background registrations made while the server started, so tests begin with
        // empty lists.
        platform_->clear();
    }
    static platform::medialib::TMRNowPlayingState state(const std::string &title, const std::string &artist,
                                                        const std::string &app) {
        platform::medialib::TMRNowPlayingState s;
        s.title = title;
        s.album = "Album";
        s.artist = artist;
        s.applicationBundleIdentifier = app;
        return s;
    }
    // The unique identifier is the numeric one written in decimal: 0x434D504E is 1129140302.
    const platform::medialib::TMRNowPlayingOrigin phone_{{0x434D504E, "Fennik"}, "1129140302", false};
    const platform::medialib::TMRNowPlayingOrigin local_{{1, "Wrist"}, "1", true};
    platform::log::MemorySink log_;
};

TEST_F(SnapshotTest, TheGeneralControllerRequestsOneSnapshotPerChangeOfWhatPlays) {
    // The server created this controller through the platform in start(), so it exists by now.
    auto &general = *platform_->general;
    general.update(phone_, state("Song", "Artist", "com.ovrin.Music"));
    general.update(phone_, state("Song", "Artist", "com.ovrin.Music"));
    // Two equal updates give one request, and it names the now-playing app rather than the app
    // that plays.
    EXPECT_EQ(platform_->snapshots(), (std::vector<std::string>{kTMRNowPlayingAppBundleIdentifier}));
    // A different artist with the same title and album is already a change of what plays.
    general.update(phone_, state("Song", "Another Artist", "com.ovrin.Music"));
    EXPECT_EQ(platform_->snapshots().size(), 2u);
    EXPECT_TRUE(log_.contains("[TMRD] Requesting snapshot because now playing info updated.  origin: "));

    // Web content never, nor an origin without a unique identifier.
    platform_->clear();
    // The state is new, so the bundle identifier alone holds the request back.
    general.update(local_, state("Video", "Site", "com.ovrin.WebKit.WebContent"));
    EXPECT_TRUE(log_.contains("[TMRD] Not requesting snapshot for bundle identifier com.ovrin.WebKit.WebContent"));
    general.update({{7, "Other"}, "", false}, state("X", "Y", "com.other"));
    EXPECT_TRUE(platform_->snapshots().empty());
    EXPECT_FALSE(TMRDaemonServer::shouldRequestSnapshotForBundleIdentifier(std::string("com.ovrin.WebKit.WebContent")));
    // A missing bundle identifier is no reason to refuse.
    EXPECT_TRUE(TMRDaemonServer::shouldRequestSnapshotForBundleIdentifier(std::nullopt));
}

TEST_F(SnapshotTest, TheMediaControllerSnapshotsTheAppForTheActiveOrigin) {
    auto &media = *platform_->tikoMedia;
    auto radio = state("Station Song", "Artist", kTMRCompanionMusicAppBundleIdentifier);
    // The bundle is the same as for plain music; the station name alone turns this into radio.
    radio.radioStationName = "Coastal FM";
    // Not the active origin: nothing.
    media.update(phone_, radio);
    // The platform's manager has no active origin yet, so updates from the phone do not count for
    // this controller.
    EXPECT_TRUE(platform_->snapshots().empty());

    platform_->managerActiveOrigin = phone_.origin;
    // The very state that was passed over a moment ago. It must request a snapshot now, so an
    // update from an origin that is not active may not be remembered as already handled.
    media.update(phone_, radio);
    // No station here, so the same phone bundle maps to the music app instead of the radio app.
    // The repeat below adds nothing.
    auto music = state("Album Song", "Artist", kTMRCompanionMusicAppBundleIdentifier);
    media.update(phone_, music);
    media.update(phone_, music);
    EXPECT_EQ(platform_->snapshots(),
              (std::vector<std::string>{kTMRRadioAppBundleIdentifier, kTMRMusicAppBundleIdentifier}));
    // The phone's other apps have no wrist app.
    media.update(phone_, state("Episode", "Host", "com.phone.Podcasts"));
    EXPECT_EQ(platform_->snapshots().size(), 2u);

    struct Case {
        uint64_t station;
        const char *hash, *name;
        bool ad, radio;
    };
    // Any single sign is enough: a station number, a hash, a name, or being an advertisement. The
    // first case has none of them and stays music.
    for (const Case &c : {Case{0, "", "", false, false}, Case{9, "", "", false, true}, Case{0, "h", "", false, true},
                          Case{0, "", "n", false, true}, Case{0, "", "", true, true}}) {
        auto s = music;
        s.radioStationIdentifier = c.station;
        s.radioStationHash = c.hash;
        s.radioStationName = c.name;
        s.isAdvertisement = c.ad;
        EXPECT_EQ(TMRIsPlayingRadio(s), c.radio);
    }
    // For the wrist's own origin the bundle identifier needs no mapping and comes back as it is.
    EXPECT_EQ(TMRLocalBundleIdentifierForOrigin(state("a", "b", "com.wrist.App"), local_), "com.wrist.App");
}

TEST_F(SnapshotTest, AnActiveOriginChangeSnapshotsAndSetsThePlatformsActiveOrigin) {
    platform_->general->activate(phone_);
    // The two calls share one list, so their order is checked too: first the snapshot, then the
    // platform's active origin.
    EXPECT_EQ(platform_->others(), (std::vector<std::string>{"snapshot com.ovrin.TikoNowPlaying",
                                                             "setActiveOrigin " + std::to_string(0x434D504E)}));
    // The media controller's active origin is not the general one's concern.
    platform_->clear();
    // Both controllers report through the same delegate call, so the server has to tell which one
    // is speaking.
    platform_->tikoMedia->activate(local_);
    EXPECT_TRUE(platform_->others().empty());
}

TEST(RunAssertion, KeepsTheProcessFromIdleExitWhileItLives) {
    // Other holders may exist in the process, so the checks compare with the count at the start
    // and not with zero.
    const int64_t before = platform::ipc::openTransactionCount();
    auto assertion = TMRRunAssertion::runAssertionWithName("artwork");
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    EXPECT_NE(assertion->description().find("'artwork'>"), std::string::npos);
    // The transaction is tied to the object's lifetime: releasing the last reference ends it, with
    // no call to make by hand.
    assertion.reset();
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
}

TEST(SnapshotBackgroundClients, ProductTypesChooseThePriorityAndLeeway) {
    EXPECT_TRUE(TMRIsHighPriorityBackgroundClientProductType("Wristlet1,1"));
    EXPECT_FALSE(TMRIsHighPriorityBackgroundClientProductType("Wristlet9,9"));
    EXPECT_FALSE(TMRIsHighPriorityBackgroundClientProductType(""));
}

TEST_F(SnapshotTest, BothMediaAppsAreRegisteredAsBackgroundClientsAtStart) {
    // Registered by start(), before SetUp cleared: start another server to see them.
    server_->cancel();
    server_.reset();
    platform_->clear();
    start(false);
    std::vector<std::string> background;
    for (auto &c : platform_->others())
        if (c.rfind("background ", 0) == 0) background.push_back(c);
    // Neither line ends in " budget", so both registrations were made without one. The now-playing
    // app comes first.
    EXPECT_EQ(background, (std::vector<std::string>{"background com.ovrin.TikoNowPlaying 1 60",
                                                    "background com.ovrin.TikoMusic 1 60"}));
    EXPECT_TRUE(log_.contains("[TMRD] Successfully registered com.ovrin.TikoMusic as priviledged background client."));
}

// --- Commands for the phone ---

class CommandTest : public ServerTest {
  protected:
    // The phone is disconnected and the origin not yet registered; commands are handed to the
    // center all the same.
    void SetUp() override {
        ServerTest::SetUp();
        start(false);
    }
    // Sends a command as a client does; the results it got so far.
    std::shared_ptr<std::vector<Value>> send(uint32_t command) {
        // The handler can run on another thread and after the test has moved on, so it shares
        // ownership of the list and of its mutex instead of referring to the fixture.
        auto results = std::make_shared<std::vector<Value>>();
        auto mutex = mutex_;
        server_->sendZerodEzevuzCommandWithCommandOptionsCommandResultHandler(
            command, Value::dictionary(), [results, mutex](const Value &r) {
                std::lock_guard lock(*mutex);
                results->push_back(r);
            });
        // Callers read the center's last message right after this without a flush, so the command
        // must have been handed over by the time the server's call returns.
        return results;
    }
    std::vector<Value> taken(const std::shared_ptr<std::vector<Value>> &results) {
        std::lock_guard lock(*mutex_);
        return *results;
    }
    static std::vector<uint64_t> codes(const Value &result) {
        std::vector<uint64_t> out;
        // The result must hold an array under this key; each command result checked here does,
        // including those the server makes up itself.
        for (const Value &c : *result.get(mr::TMRCommandResultCodesKey)->asArray()) out.push_back(c.uintValue());
        return out;
    }
    // Valid while the command is the last message sent, so tests take it straight after send().
    // After a refused send it would name an older message.
    std::string lastIdentifier() { return "msg-" + std::to_string(center_->sent().size()); }
    // Lets work already handed to the serial queue finish.
    void settle() { flush(); }

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    platform::log::MemorySink log_;
    // When an unanswered command gives up: 2.2 times the message timeout. The expiry test finds no
    // result a millisecond before it and one at that point.
    const std::chrono::nanoseconds deadline_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(2.2 * mr::kTMRCommandMessageTimeout));
};

TEST_F(CommandTest, ThePhonesStatusesReachTheCallerOnceWithErrorZero) {
    auto results = send(4);
    ASSERT_EQ(center_->sentTypes().back(), mr::kTMRMessageTypeSendCommand);
    auto message = platform::protobuf::Message::createWithData<mr::TMRSendCommandMessage>(center_->sent().back().second);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->command, 4u);
    const std::string id = lastIdentifier();
    // Both statuses must come through unchanged and in order. The 7 does not count as an error of
    // the relay, so the error stays 0.
    center_->answer(id, {0, 7});
    auto got = taken(results);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(codes(got[0]), (std::vector<uint64_t>{0, 7}));
    EXPECT_EQ(got[0].get(mr::TMRCommandResultErrorKey)->intValue(), 0);
    EXPECT_TRUE(log_.contains("with handlerReturnStatuses [0,7] (ID: " + id + ")."));

    // Neither the deadline nor a second answer calls it again; only the answer complains.
    advance(deadline_);
    settle();
    center_->answer(id, {0});
    EXPECT_EQ(taken(results).size(), 1u);
    EXPECT_EQ(log_.count("Failed to find a pending command reply handler"), 1u);
    EXPECT_EQ(platform_->statistic(mr::TMRDodOSendCommandFailedWithTimeoutKey), 0);
}

TEST_F(CommandTest, NoAnswerExpiresAfterTheDeadlineAndALateAnswerIsDropped) {
    auto results = send(4);
    const std::string id = lastIdentifier();
    // Just short of the deadline the caller must still be waiting.
    advance(deadline_ - 1ms);
    settle();
    EXPECT_TRUE(taken(results).empty());
    advance(1ms);
    // The result may arrive on a queue that flush() does not wait for, so this polls until it is
    // there.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !taken(results).empty(); }));
    auto got = taken(results);
    ASSERT_EQ(got.size(), 1u);
    // No status came from the phone: the server supplies the 2 itself. The error remains 0, so
    // callers tell this case by the code.
    EXPECT_EQ(codes(got[0]), (std::vector<uint64_t>{2}));
    EXPECT_EQ(got[0].get(mr::TMRCommandResultErrorKey)->intValue(), 0);
    EXPECT_TRUE(log_.contains("[2]; failed to receive a command response RLY message in time (ID: " + id + ")."));
    EXPECT_EQ(platform_->statistic(mr::TMRDodOSendCommandFailedWithTimeoutKey), 1);

    // The late answer finds no pending entry, so it is logged and the caller is not called a
    // second time.
    center_->answer(id, {0});
    EXPECT_EQ(taken(results).size(), 1u);
    EXPECT_TRUE(log_.contains("Failed to find a pending command reply handler to invoke for RLY message reply (ID: " +
                              id + ")."));
}

TEST_F(CommandTest, ATimeOutPastTheClocksRangeStillWaitsForThePhone) {
    // Neither value fits a count of nanoseconds in 64 bits, which ends at roughly 292 years.
    // Converted carelessly, such a wait could turn into one that is already over.
    for (double timeout : {std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(timeout);
        // Cancels the server from SetUp(), or from the round before, so that one server at a time
        // answers on the shared center.
        server_->cancel();
        TMRDaemonServer::Options options{center_, connectivity_, platform_, nullptr, nullptr};
        // Set before the server is created, since the options are moved into it.
        options.commandMessageTimeout = timeout;
        server_ = TMRDaemonServer::create(std::move(options));
        ASSERT_TRUE(server_);
        flush();
        auto results = send(4);
        const std::string id = lastIdentifier();
        // The usual deadline passes with no result, which shows that the given time out is in
        // force.
        advance(deadline_);
        settle();
        EXPECT_TRUE(taken(results).empty());
        // The pending entry must still be there, so a real answer gets through however long the
        // time out.
        center_->answer(id, {0});
        auto got = taken(results);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(codes(got[0]), (std::vector<uint64_t>{0}));
    }
}

TEST_F(CommandTest, ASendFailureAnswersOnceWithItsSuffixAndTheDeadlineFindsNothing) {
    auto results = send(1);
    const std::string id = lastIdentifier();
    center_->outcome(id, true);  // a successful send changes nothing
    EXPECT_TRUE(taken(results).empty());
    // The message had been accepted and numbered, so the failure arrives through its identifier
    // and takes the pending entry with it.
    center_->outcome(id, false);
    advance(deadline_);
    settle();
    auto got = taken(results);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(codes(got[0]), (std::vector<uint64_t>{2}));
    EXPECT_EQ(log_.count("; failed to send the command RLY message"), 1u);
    // One failed command counts once, under the send failure; the deadline that passes afterwards
    // must not add a time out.
    EXPECT_EQ(platform_->statistic(mr::TMRDodOSendCommandFailedToSendKey), 1);
    EXPECT_EQ(platform_->statistic(mr::TMRDodOSendCommandFailedWithTimeoutKey), 0);
    EXPECT_FALSE(log_.contains("Failed to find a pending command reply handler"));
}

TEST_F(CommandTest, AnImmediateFailureAnswersAtOnceWithoutInvoking) {
    // The center now refuses the message before giving it an identifier, so there is nothing a
    // later answer could be matched to.
    center_->failSends = true;
    auto results = send(0);
    // There is no flush or wait: the result has to be there when the call returns.
    auto got = taken(results);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(codes(got[0]), (std::vector<uint64_t>{2}));
    // The text in quotes is the message of the error the center handed back.
    EXPECT_TRUE(log_.contains("failed immediately with error \"no device\"."));
    // The absence of both log lines shows that the command did not go through the list of pending
    // replies.
    EXPECT_FALSE(log_.contains("Invoking"));
    EXPECT_FALSE(log_.contains("Queueing up"));
}

TEST_F(CommandTest, ResultsWithoutAReplyIdentifierOrThatDoNotDecodeAreDropped) {
    auto results = send(4);
    const std::string id = lastIdentifier();
    mr::TMRCommandResultMessage result;
    result.handlerReturnStatuses = {0};
    // No context is passed, so the body is fine but cannot be tied to a command.
    center_->deliver(mr::kTMRMessageTypeCommandResult, result.data());
    EXPECT_TRUE(log_.contains("without a reply identifier! This should never happen!"));
    Value fields = Value::dictionary();
    fields.set(platform::relay::protocol::kContextIncomingResponse, id);
    // The reverse case: the right identifier with a body that breaks off. It must not use up the
    // pending entry, or the caller would be left without an answer.
    center_->deliver(mr::kTMRMessageTypeCommandResult, Bytes{0x12, 0x7F},
                     platform::relay::RLYMessageContext::createWithDictionary(fields));
    EXPECT_TRUE(taken(results).empty());
    // The caller still gets its one answer, from the deadline.
    advance(deadline_);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !taken(results).empty(); }));
    ASSERT_EQ(taken(results).size(), 1u);
    EXPECT_EQ(codes(taken(results)[0]), (std::vector<uint64_t>{2}));
}

TEST_F(CommandTest, ThePlatformsCommandsGoTheSameWay) {
    advance(1s);  // the origin is registered, its handler installed
    ASSERT_TRUE(platform_->commandHandler);
    // The platform's handler takes the bare statuses, not the dictionary that clients get.
    std::promise<std::vector<uint32_t>> got;
    Value options = Value::dictionary();
    options.set("kMRMediaRemoteOptionSkipInterval", Value(15.0));
    platform_->commandHandler(17, options, [&](const std::vector<uint32_t> &s) { got.set_value(s); });
    ASSERT_EQ(center_->sentTypes().back(), mr::kTMRMessageTypeSendCommand);
    auto message = platform::protobuf::Message::createWithData<mr::TMRSendCommandMessage>(center_->sent().back().second);
    // The skip interval has to travel with the command, so the options must be present in the
    // encoded message.
    ASSERT_TRUE(message && message->optionsData);
    center_->answer(lastIdentifier(), {1});
    EXPECT_EQ(got.get_future().get(), (std::vector<uint32_t>{1}));
}

TEST_F(CommandTest, NextTrackWritesOneResultsFileEachWhenPerformanceTestingIsOn) {
    corvel::testing::TempRoot root;
    // The path is resolved inside the temporary root, so the files land there and not in the real
    // folder.
    const std::string folder = root.resolve("/tmp");
    auto files = [&] {
        size_t n = 0;
        std::error_code ec;
        // With an error code the iterator does not throw. If the folder is missing it is simply
        // empty and the count is 0.
        for (const auto &e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("TikoMusic-SkipToNextTrack-PPT-Results_", 0) == 0) ++n;
        return n;
    };
    send(4);
    EXPECT_EQ(files(), 0u);  // off by default
    // The running server must notice the preference at the next command, since it is not started
    // again.
    ASSERT_TRUE(platform::prefs::setValue(kTMRDaemonPreferencesDomain, kTMRPerformanceTestingEnabledKey, Value(true)));
    send(4);
    clock_->advance(5ms);  // the file names differ by their milliseconds
    send(4);
    // Another command, sent with testing on, writes no file; two next-track commands give the
    // count of two.
    send(3);
    EXPECT_EQ(files(), 2u);
    std::error_code ec;
    // Every file in the folder is opened, so each of them has to be a readable record with a time
    // above zero.
    for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
        auto record = platform::plist::readFile(e.path().string());
        ASSERT_TRUE(record);
        const Value *t = record->get("SkipToNextTrack");
        ASSERT_TRUE(t && t->get("SkipCommandSent") && t->get("SkipCommandSent")->get("timestamp"));
        EXPECT_GT(t->get("SkipCommandSent")->get("timestamp")->realValue(), 0);
    }
}

}  // namespace
}  // namespace media
