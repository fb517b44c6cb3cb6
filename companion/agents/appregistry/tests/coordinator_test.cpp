// The sync coordinator against a phone played in process: a transport that
// answers the wrist's session steps as the phone's service would (accept or
// refuse with a code, acknowledge batches and the end) and keeps what came.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "companion/agents/appregistry/tar_application_store.h"
#include "companion/agents/appregistry/tar_sy_store_serializer.h"
#include "companion/agents/appregistry/tar_sync_coordinator.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/named.h"
#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

namespace reg = platform::appregistry;
namespace sy = platform::companionsync;
using corvel::testing::waitUntil;
using platform::Error;
using platform::Value;
using namespace std::chrono_literals;

// Runs a TARSyncCoordinator against a registry server in the same process and a FakePhone as its
// transport. An installation reaches the coordinator through the application store, the
// coordinator sends session steps to the phone, and the phone records each start as a PhoneSession
// and queues its reply on the queue it was given. Since replies arrive later, tests wait for ended
// sessions or poll, and read coordinator state on the queue that owns it. A coordinator has to be
// stopped before its store, phone and registry go away. The last two tests check a sync session
// and the retry policy without a phone.
struct PhoneSession {
    bool reset = false;
    Value meta;
    std::vector<std::pair<int64_t, std::string>> changes;  // type, object
    std::vector<platform::Bytes> data;
    bool ended = false;
};

// sendMessage runs on the sender's side while the test reads from its own thread, so mutex_ guards
// the sessions, the refusal code and the hold state. Replies are queued and not called directly,
// so the sender has returned from its step before it handles the answer, provided it sends from
// that queue.
class FakePhone : public sy::SYTransport {
  public:
    explicit FakePhone(std::string folder) : folder_(std::move(folder)) {}
    void setHandlers(Handlers handlers, std::shared_ptr<platform::dispatch::Queue> queue) override {
        handlers_ = std::move(handlers);
        queue_ = std::move(queue);
    }
    // A message without a step or with an unknown one counts as sent but gets no reply and wakes
    // no waiter.
    bool sendMessage(const Value &m, const Value::Dictionary &, double, std::string *identifier, Error *) override {
        *identifier = "m" + std::to_string(++sent_);
        const std::string step = m.get("sy") ? m.get("sy")->stringValue() : "";
        const std::string id = m.get("session") ? m.get("session")->stringValue() : "";
        Value reply = Value::dictionary();
        reply.set("svc", kTARSyncServiceName);
        reply.set("session", id);
        std::lock_guard lock(mutex_);
        if (step == "start") {
            PhoneSession s;
            s.reset = m.get("reset") && m.get("reset")->boolValue();
            if (const Value *meta = m.get("meta")) s.meta = *meta;
            // The start is recorded before it is held or refused, so sessionCount includes
            // sessions that were never accepted.
            sessions_.push_back(std::move(s));
            // A held start gets no reply, so the session stays open until release answers it with
            // the id kept here.
            if (hold_) {
                held_ = id;
                changed_.notify_all();
                return true;
            }
            if (refuseCode_) {
                reply.set("sy", "refuse");
                reply.set("error", Error::make(sy::SYErrorDomain, refuseCode_, "refused by the test").toValue());
                // No end step follows a refusal, so the session is marked ended here; otherwise
                // waitEnded would time out on it.
                sessions_.back().ended = true;
            } else {
                reply.set("sy", "accept");
            }
        } else if (step == "batch") {
            if (const auto *list = m.get("changes") ? m.get("changes")->asArray() : nullptr)
                for (const auto &c : *list) {
                    // Changes go to the latest start without matching the session id, so this
                    // relies on a start having come first and on sessions not overlapping.
                    sessions_.back().changes.emplace_back(c.get("t")->intValue(), c.get("o")->stringValue());
                    // A change without data adds empty bytes, which keeps data and changes the
                    // same length and lets one index serve both.
                    sessions_.back().data.push_back(c.get("d") && c.get("d")->isData() ? *c.get("d")->asData()
                                                                                         : platform::Bytes{});
                }
            reply.set("sy", "batchAck");
            // Echoes the batch's own sequence number so the sender can tell which batch is
            // acknowledged.
            reply.set("seq", m.get("seq") ? m.get("seq")->intValue() : 0);
            reply.set("ok", true);
        } else if (step == "end") {
            // An end that carries an error closes the session without an endAck.
            if (m.get("error")) {
                sessions_.back().ended = true;
                changed_.notify_all();
                return true;
            }
            reply.set("sy", "endAck");
            sessions_.back().ended = true;
        } else {
            return true;
        }
        changed_.notify_all();
        deliver(reply);
        return true;
    }
    bool isPaired() const override { return true; }
    bool isNearby() const override { return true; }
    std::string stateFolder() const override { return folder_; }
    std::string pairingID() const override { return "pairing"; }

    // Applies to the starts that follow, until changed; 0 means accept.
    void setRefuseCode(int64_t code) {
        std::lock_guard lock(mutex_);
        refuseCode_ = code;
    }
    // Has to be set before the start it is meant to catch. A hold also takes precedence over a
    // refusal code.
    void setHold(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    // Answers the held start with an accept.
    void release() {
        Value reply = Value::dictionary();
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            reply.set("svc", kTARSyncServiceName);
            reply.set("session", held_);
            reply.set("sy", "accept");
        }
        // Sent after the lock is released, from a reply built while it was held.
        deliver(reply);
    }
    // Stays true after release, because the held id is not cleared.
    bool hasHeldStart() {
        std::lock_guard lock(mutex_);
        return !held_.empty();
    }
    // The sessions once `count` have ended.
    std::optional<std::vector<PhoneSession>> waitEnded(size_t count) {
        std::unique_lock lock(mutex_);
        auto done = [&] {
            size_t ended = 0;
            for (const auto &s : sessions_) ended += s.ended;
            return ended >= count;
        };
        if (!changed_.wait_for(lock, 20s, done)) return std::nullopt;
        return sessions_;
    }
    size_t sessionCount() {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }

    // Once what was delivered has been handed on (to the coordinator's queue).
    void drain() {
        // The queue is null until setHandlers has been called. Otherwise the empty block returns
        // once the replies queued ahead of it have run.
        if (queue_) queue_->sync([] {});
    }

  private:
    void deliver(const Value &reply) {
        // The handler and the reply are copied into the block, so a queued reply does not need the
        // FakePhone to be alive still.
        auto h = handlers_.message;
        queue_->async([h, reply] { h(reply); });
    }
    std::string folder_;
    Handlers handlers_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    int sent_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PhoneSession> sessions_;
    int64_t refuseCode_ = 0;
    bool hold_ = false;
    std::string held_;
};

// Uses the "-" mark for deletions. A session's closing metadata record shows up as its sequence
// number, such as "3".
std::vector<std::string> objects(const PhoneSession &s) {
    std::vector<std::string> out;
    for (const auto &[t, o] : s.changes) out.push_back((t == sy::SYChangeTypeDelete ? "-" : "") + o);
    return out;
}

// Shared by the coordinator's options and the tests' own reads of the persisted anchor, which have
// to name the same domain.
constexpr const char *kDomain = "com.example.tar-coordinator-test";

class TARSyncCoordinatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy lists executables by path, so the link to the running binary is resolved
        // first. The test grants itself the install entitlement, which its own install calls rely
        // on.
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self, {{reg::kInstallEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.registry"));
        server_ = reg::AppRegistryServer::createWithListener(listener);
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        if (coordinator_) stopCoordinator();
        // Matters when startCoordinator failed between making the store and making the
        // coordinator; stopCoordinator has already reset the store otherwise.
        if (store_) store_->stopObserving();
        if (server_) server_->cancel();
    }
    // Writes the bundle to disk first, because the record is derived from its folder. Each
    // installation moves the registry's sequence number up by one. A failed ASSERT here leaves
    // this helper, not the test that called it.
    void install(const std::string &id, const std::string &name, const std::string &type = reg::kBundleTypeUser) {
        auto bundle = corvel::testing::simpleAppBundle(id, name);
        ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
        auto record = reg::applicationRecordForBundleFolder(bundle.folder, type);
        ASSERT_TRUE(record);
        ASSERT_TRUE(reg::installApplication(*record));
    }
    void startCoordinator() {
        // A test that needs a refusal from the very first start makes the phone beforehand. The
        // state folder lies under the root, so a new phone after a restart finds the same folder.
        if (!phone_) phone_ = std::make_shared<FakePhone>(root_.path() + "/sync-state");
        store_ = TARApplicationStore::init();
        ASSERT_TRUE(store_->startObserving());
        TARSyncCoordinator::Options options;
        options.transport = phone_;
        options.preferenceDomain = kDomain;
        coordinator_ = TARSyncCoordinator::initWithApplicationStore(store_, options);
    }
    // The phone's last answer (a session's end acknowledged) is handled,
    // and the anchor it has the coordinator store written, before this
    // returns: not into the next case, nor into a root being removed.
    void stopCoordinator() {
        // Suspending comes first so that no new session starts. The first sync finishes work that
        // may still send a step, the drain hands on the phone's replies, and the second sync
        // finishes what those replies put on the coordinator's queue.
        coordinator_->service()->suspend();
        coordinator_->queue()->sync([] {});
        if (phone_) phone_->drain();
        coordinator_->queue()->sync([] {});
        coordinator_.reset();
        if (store_) store_->stopObserving();
        store_.reset();
        phone_.reset();
    }
    uint32_t failures() {
        uint32_t n = 0;
        // The count is read on the throttler's timer queue, so work queued there earlier is done
        // first.
        coordinator_->throttler()->timerQueue()->sync([&] { n = coordinator_->throttler()->failureCount(); });
        return n;
    }

    // Declared first and so destroyed last, after the members that may still use files under the
    // root.
    corvel::testing::TempRoot root_;
    std::shared_ptr<reg::AppRegistryServer> server_;
    std::shared_ptr<FakePhone> phone_;
    std::shared_ptr<TARApplicationStore> store_;
    std::shared_ptr<TARSyncCoordinator> coordinator_;
};

TEST_F(TARSyncCoordinatorTest, AFirstStartSendsAResetAndLaterChangesGoAsDeltas) {
    install("com.example.a", "A");
    install("com.example.internal", "Internal", reg::kBundleTypeInternal);
    install("com.example.b", "B");
    startCoordinator();
    auto sessions = phone_->waitEnded(1);
    ASSERT_TRUE(sessions);
    const PhoneSession &reset = sessions->at(0);
    EXPECT_TRUE(reset.reset);
    // Three installations bring the registry to sequence 3, but the internal application is not
    // sent. The reset holds a, b and the metadata record, whose identifier is the sequence number,
    // and so the change count is also 3: two applications and one metadata record.
    EXPECT_EQ(objects(reset), (std::vector<std::string>{"com.example.a", "com.example.b", "3"}));
    EXPECT_EQ(reset.meta.get(TARSyncContextChangeCountKey)->intValue(), 3);
    auto knowledge = reg::knowledgeState();
    EXPECT_EQ(reset.meta.get(TARSyncContextUUIDStringKey)->stringValue(), knowledge->uuid.string());
    EXPECT_EQ(reset.meta.get(TARSyncContextSequenceNumberKey)->uintValue(), knowledge->sequenceNumber);
    // The last record is the anchor's metadata, as the phone decodes it.
    TARSYStoreSerializer serializer;
    auto metadata = std::dynamic_pointer_cast<TARPBWorkspaceMetadata>(serializer.SYObjectWithData(reset.data.back()));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->uUID(), knowledge->uuid.string());
    EXPECT_EQ(metadata->sequenceNumber(), 3u);
    // The phone marks the session ended before the coordinator has handled the endAck, and the
    // anchor is written after that, so this has to poll.
    ASSERT_TRUE(waitUntil([&] { return TARReadPersistedAnchor(kDomain).has_value(); }));
    EXPECT_EQ(TARReadPersistedAnchor(kDomain), TARWorkspaceChangeLogAnchor(knowledge->uuid, 3, 0));

    install("com.example.c", "C");
    ASSERT_TRUE(reg::uninstallApplication("com.example.a"));
    // One or two deltas, depending on how the signals coalesced.
    ASSERT_TRUE(waitUntil([&] {
        // Waits for every session started so far to end, so that no half-sent delta is read.
        auto s = phone_->waitEnded(phone_->sessionCount());
        std::vector<std::string> all;
        // Skips session 0, the reset, and joins the deltas into one list.
        for (size_t i = 1; s && i < s->size(); ++i)
            for (auto &o : objects((*s)[i])) all.push_back(o);
        // Installing c makes sequence 4 and removing a makes 5, so the last record has to be "5".
        // The counts of one show that neither change was sent twice across the deltas.
        return !all.empty() && all.back() == "5" &&
               std::count(all.begin(), all.end(), "com.example.c") == 1 &&
               std::count(all.begin(), all.end(), "-com.example.a") == 1;
    }));
    sessions = phone_->waitEnded(phone_->sessionCount());
    for (size_t i = 1; i < sessions->size(); ++i) EXPECT_FALSE((*sessions)[i].reset);
    ASSERT_TRUE(waitUntil([&] { return TARReadPersistedAnchor(kDomain)->sequenceNumber() == 5; }));

    // A restart with the registry unchanged asks for no reset.
    stopCoordinator();
    // The anchor persisted at sequence 5 still matches the registry, so the new coordinator can go
    // on from it. The phone is new as well, and its session list starts empty.
    startCoordinator();
    coordinator_->queue()->sync([] {});
    install("com.example.d", "D");
    // (A delta the service still owed from before may come first, empty.)
    std::vector<std::string> sent;
    ASSERT_TRUE(waitUntil([&] {
        auto s = phone_->waitEnded(phone_->sessionCount());
        sent.clear();
        for (size_t i = 0; s && i < s->size(); ++i)
            for (auto &o : objects((*s)[i])) sent.push_back(o);
        // Looking at just the last two records allows for an earlier delta. The size check has to
        // come first, because size() - 2 would wrap round on a shorter list.
        return sent.size() >= 2 && sent[sent.size() - 2] == "com.example.d" && sent.back() == "6";
    })) << ::testing::PrintToString(sent);
    sessions = phone_->waitEnded(phone_->sessionCount());
    for (const auto &s : *sessions) EXPECT_FALSE(s.reset);
}

TEST_F(TARSyncCoordinatorTest, RetryableFailuresPlanAResetAfterTheBackOffOthersNothingBothCount) {
    // Installed before the coordinator exists, so that the throttler's back-off runs on test time
    // and moves when the test advances it.
    auto clock = platform::dispatch::TestClock::install();
    auto pending = [&] {
        bool p = false;
        coordinator_->throttler()->timerQueue()->sync([&] { p = coordinator_->throttler()->hasPendingTimer(); });
        return p;
    };
    phone_ = std::make_shared<FakePhone>(root_.path() + "/sync-state");
    phone_->setRefuseCode(sy::SYErrorSendFailed);
    startCoordinator();
    ASSERT_TRUE(phone_->waitEnded(1));
    // The refusal reaches the coordinator through a queue after waitEnded has returned, hence the
    // polling.
    ASSERT_TRUE(waitUntil([&] { return failures() == 1; }));
    EXPECT_TRUE(pending());
    phone_->setRefuseCode(0);
    // At 28 seconds nothing may have been sent; 4 more make 32, by which time the retry must have
    // started. The first back-off therefore lies between the two.
    clock->advance(28s);
    coordinator_->queue()->sync([] {});
    EXPECT_EQ(phone_->sessionCount(), 1u);
    clock->advance(4s);
    // The refused first session counts as ended, so two means the retry has finished. Its success
    // sets the failure count back to 0.
    auto sessions = phone_->waitEnded(2);
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->back().reset);
    ASSERT_TRUE(waitUntil([&] { return failures() == 0; }));

    // Cancelled: counted, but not retried.
    phone_->setRefuseCode(sy::SYErrorCancelled);
    // Asks for a reset directly, without a timer, to get a third session that is refused as
    // cancelled.
    coordinator_->setNeedsResetSync();
    ASSERT_TRUE(phone_->waitEnded(3));
    ASSERT_TRUE(waitUntil([&] { return failures() == 1; }));
    EXPECT_FALSE(pending());
    // Far beyond the first back-off; a retry planned by mistake would show up as a fourth session.
    clock->advance(100000s);
    coordinator_->queue()->sync([] {});
    EXPECT_EQ(phone_->sessionCount(), 3u);
}

TEST_F(TARSyncCoordinatorTest, ADeltaWithoutAnAnchorIsDeclinedAndASecondStartLeavesTheRunningSessionAlone) {
    // The first reset is cancelled: no anchor yet, and no session runs.
    phone_ = std::make_shared<FakePhone>(root_.path() + "/sync-state");
    // A cancelled refusal plans no retry, so no timer can start a session in the middle of the
    // checks below.
    phone_->setRefuseCode(sy::SYErrorCancelled);
    startCoordinator();
    ASSERT_TRUE(phone_->waitEnded(1));
    ASSERT_TRUE(waitUntil([&] { return failures() == 1; }));
    phone_->setRefuseCode(0);
    // Set before the declined delta, because the reset which that decline asks for has to be
    // caught open.
    phone_->setHold(true);
    coordinator_->queue()->sync([&] {
        EXPECT_FALSE(coordinator_->lastSyncAnchor());
        Error error;
        // Calls the service's start callback by hand with a session of its own. Without an anchor
        // there is nothing to compute a delta from, so it is declined as truncated.
        EXPECT_FALSE(coordinator_->serviceStartSessionError(coordinator_->service(), std::make_shared<sy::SYSession>(),
                                                            &error));
        EXPECT_EQ(error.domain(), TARSyncErrorDomain);
        EXPECT_EQ(error.code(), TARSyncErrorChangeLogTruncated);
        EXPECT_EQ(error.localizedDescription(), "Change log was truncated when starting a delta sync");
        // The decline already asks for a reset itself, so its error must not plan another through
        // the back-off.
        EXPECT_FALSE(coordinator_->shouldRescheduleForError(error));
        EXPECT_FALSE(coordinator_->syncSession());
    });
    // The decline asked for a reset; hold it open and start another.
    ASSERT_TRUE(waitUntil([&] { return phone_->hasHeldStart(); }));
    coordinator_->queue()->sync([&] {
        auto running = coordinator_->syncSession();
        ASSERT_TRUE(running);
        auto second = std::make_shared<sy::SYSession>();
        Error error;
        EXPECT_FALSE(coordinator_->serviceStartSessionError(coordinator_->service(), second, &error));
        EXPECT_EQ(error.domain(), TARSyncErrorDomain);
        EXPECT_EQ(error.code(), TARSyncErrorAlreadyInSession);
        // The refused second start must leave the same session object in place, not replace or
        // clear it.
        EXPECT_EQ(coordinator_->syncSession(), running);
        // Its end is not ours either.
        coordinator_->serviceSessionEndedError(coordinator_->service(), second, std::nullopt);
        EXPECT_EQ(coordinator_->syncSession(), running);
    });
    phone_->release();
    // The cancelled first session is one of the two; the released reset is the other, at index 1.
    auto sessions = phone_->waitEnded(2);
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->at(1).reset);
    ASSERT_TRUE(waitUntil([&] { return TARReadPersistedAnchor(kDomain).has_value(); }));
}

TEST(TARSyncSessionTest, AnEnqueueThatRefusesKeepsTheObjectFirstForTheNextCall) {
    TARChanges changes;
    for (const char *id : {"a", "b", "c", "d"}) {
        auto app = std::make_shared<TARPBApplicationWrapper>();
        app->setSyncId(id);
        changes.push_back(app);
    }
    const platform::Value::Uuid u = platform::Value::Uuid::random();
    auto s = TARSyncSession::initWithSessionChangesAnchor(nullptr, changes, TARWorkspaceChangeLogAnchor(u, 9, 2));
    // Four applications and one metadata record appended for the anchor.
    ASSERT_EQ(s->changeQueue().size(), 5u);
    std::vector<std::string> taken;
    int room = 2;
    // With room for 2, a and b are taken and c is refused. The session must then keep c at the
    // front: the next call takes c, d and the metadata, whose identifier "9" is the anchor's
    // sequence number without its subsequence 2.
    sy::SYEnqueue enqueue = [&](const std::shared_ptr<sy::SYChange> &c) {
        if (room-- <= 0) return false;
        taken.push_back(c->objectIdentifier());
        return true;
    };
    EXPECT_EQ(s->syncSessionEnqueueChangesError(nullptr, enqueue, nullptr), sy::SYChangeEnqueueMore);
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
    room = 10;
    EXPECT_EQ(s->syncSessionEnqueueChangesError(nullptr, enqueue, nullptr), sy::SYChangeEnqueueDone);
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c", "d", "9"}));
    bool applied = true;
    // Starts as true and turns false only if the completion is called with ok false and no error,
    // so a completion that was never called would fail the check.
    s->syncSessionApplyChangesCompletion(nullptr, {}, [&](bool ok, const std::optional<Error> &e) { applied = ok || e; });
    EXPECT_FALSE(applied);
    Error error;
    EXPECT_FALSE(s->syncSessionResetDataStoreWithError(nullptr, &error));
    // The reset is refused without the error being filled in, so a caller has to go by the return
    // value.
    EXPECT_TRUE(error.domain().empty());
}

TEST(TARSyncCoordinatorPolicyTest, OnlyTheFrameworksRetryableCodesAreRetried) {
    for (int64_t code : {1002, 1003, 1004, 1005, 2006, 2007, 2011, 2015, 2016})
        EXPECT_EQ(TARSyncCoordinator::retryPolicyForError(Error::make(sy::SYErrorDomain, code, "")), 1) << code;
    for (int64_t code : {1001, 2008, 2020, 2023, 0})
        EXPECT_EQ(TARSyncCoordinator::retryPolicyForError(Error::make(sy::SYErrorDomain, code, "")), 0) << code;
    // The domain counts as well as the code: 1003 is retried in the sync framework's domain but
    // not in these two.
    EXPECT_EQ(TARSyncCoordinator::retryPolicyForError(Error::make(TARSyncErrorDomain, 1003, "")), 0);
    EXPECT_EQ(TARSyncCoordinator::retryPolicyForError(Error::make("other", 1003, "")), 0);
}

}  // namespace
}  // namespace companion
