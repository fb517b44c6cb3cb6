// Named and distributed notifications between real processes, through the
// real broker, which the first client starts on demand.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/dispatch/group.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/ipc/entitlements.h"
#include "platform/notify/broker.h"
#include "platform/notify/broker_launch.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace notify = platform::notify;
namespace nt = platform::notify::testing;
using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

namespace {

class CrossProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = nt::useFreshRoot("notify-test", NOTIFYD_PATH);
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        EXPECT_TRUE(nt::stopBroker());
        std::filesystem::remove_all(root_);
    }
    static nt::RunResult peer(std::vector<std::string> args) {
        args.insert(args.begin(), NOTIFY_TEST_PEER_PATH);
        return nt::run(args);
    }
    nt::SavedEnvironment savedEnvironment_;
    std::string root_;
};

TEST_F(CrossProcessTest, StateSetInOneProcessIsReadInAnother) {
    const std::string name = "com.ovrin.platform.test.state";
    ASSERT_EQ(peer({"set-state", name, "0xFEEDFACE12345678"}).exitCode, 0);

    int token = 0;
    ASSERT_EQ(notify::registerCheck(name, &token), notify::kStatusOK);
    uint64_t state = 0;
    ASSERT_EQ(notify::getState(token, &state), notify::kStatusOK);
    EXPECT_EQ(state, 0xFEEDFACE12345678ull);

    ASSERT_EQ(notify::setState(token, 42), notify::kStatusOK);
    nt::RunResult read = peer({"get-state", name});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, "42\n");
    EXPECT_EQ(peer({"get-state", "com.ovrin.platform.test.never-set"}).output, "0\n");

    // A check token tells whether a post happened since the last check.
    bool posted = true;
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_FALSE(posted);
    ASSERT_EQ(peer({"post", name}).exitCode, 0);
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_TRUE(posted);
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_FALSE(posted);
    EXPECT_EQ(notify::cancel(token), notify::kStatusOK);
    EXPECT_EQ(notify::check(token, &posted), notify::kStatusInvalidToken);
}

TEST_F(CrossProcessTest, PostFromAnotherProcessReachesRegisteredHandlersOnTheirQueue) {
    const std::string name = "com.ovrin.platform.test.wake";
    auto queue = Queue::createSerial("com.ovrin.platform.test.notify");
    std::atomic<int> cancelledCalls{0};
    std::atomic<bool> onQueue{false};
    Semaphore called(0);
    int kept = 0, cancelled = 0, seenToken = 0;
    ASSERT_EQ(notify::registerDispatch(name, &cancelled, queue, [&](int) { ++cancelledCalls; }),
              notify::kStatusOK);
    ASSERT_EQ(notify::registerDispatch(name, &kept, queue,
                                       [&](int t) {
                                           seenToken = t;
                                           onQueue = queue->isCurrent();
                                           called.signal();
                                       }),
              notify::kStatusOK);
    EXPECT_NE(kept, cancelled);

    ASSERT_EQ(peer({"post", name}).exitCode, 0);
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    EXPECT_EQ(seenToken, kept);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(cancelledCalls, 1);

    // A cancelled registration hears nothing more; deliveries share the queue
    // in order, so once the kept one has run the other would have too.
    ASSERT_EQ(notify::cancel(cancelled), notify::kStatusOK);
    ASSERT_EQ(peer({"post", name}).exitCode, 0);
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    EXPECT_EQ(cancelledCalls, 1);
    EXPECT_EQ(notify::cancel(kept), notify::kStatusOK);
}

TEST_F(CrossProcessTest, ANamedCentresNotificationsReachOnlyThatCentresObservers) {
    const std::string name = "com.ovrin.platform.test.port";
    auto &named = notify::DistributedCenter::centerNamed("com.ovrin.platform.test.centre");
    auto &other = notify::DistributedCenter::centerNamed("com.ovrin.platform.test.elsewhere");
    EXPECT_EQ(&named, &notify::DistributedCenter::centerNamed("com.ovrin.platform.test.centre"));
    EXPECT_EQ(&notify::DistributedCenter::centerNamed(""), &notify::DistributedCenter::defaultCenter());
    auto queue = Queue::createSerial("com.ovrin.platform.test.named");
    std::mutex mutex;
    std::vector<notify::Notification> got;
    Semaphore called(0);
    std::atomic<int> strayCalls{0};
    auto token = named.addObserver(name, queue, [&](const notify::Notification &n) {
        {
            std::lock_guard lock(mutex);
            got.push_back(n);
        }
        called.signal();  // last: the waiting test may end and take these locals with it
    });
    ASSERT_NE(token, 0u);
    auto onDefault = notify::DistributedCenter::defaultCenter().addObserver(
        name, queue, [&](const notify::Notification &) { ++strayCalls; });
    auto onOther = other.addObserver(name, queue, [&](const notify::Notification &) { ++strayCalls; });
    ASSERT_NE(onDefault, 0u);
    ASSERT_NE(onOther, 0u);

    // Posted on the default centre: not for the named one.
    ASSERT_EQ(peer({"post-distributed", name, "rate", "1"}).exitCode, 0);
    ASSERT_EQ(peer({"post-distributed", name, "rate", "48000", "com.ovrin.platform.test.centre"}).exitCode, 0);
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    queue->sync([] {});
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, name);
        EXPECT_EQ(got[0].userInfo, Value(Value::Dictionary{{"rate", Value("48000")}}));
    }
    // The default centre's observer heard its own post only; the other centre nothing.
    EXPECT_EQ(strayCalls, 1);
    // The separator of centre and name is no part of any name.
    EXPECT_FALSE(named.post("com.ovrin.platform.test\x1eport"));
    named.removeObserver(token);
    notify::DistributedCenter::defaultCenter().removeObserver(onDefault);
    other.removeObserver(onOther);
}

TEST_F(CrossProcessTest, DistributedNotificationCarriesUserInfoAcrossProcesses) {
    auto &center = notify::DistributedCenter::defaultCenter();
    auto queue = Queue::createSerial("com.ovrin.platform.test.distributed");
    std::mutex mutex;
    std::vector<notify::Notification> got;
    Semaphore called(0);
    std::atomic<int> otherCalls{0};
    auto token = center.addObserver("com.ovrin.platform.test.language", queue, [&](const notify::Notification &n) {
        {
            std::lock_guard lock(mutex);
            got.push_back(n);
        }
        called.signal();  // last: the waiting test may end and take these locals with it
    });
    ASSERT_NE(token, 0u);
    auto other = center.addObserver("com.ovrin.platform.test.other", queue,
                                    [&](const notify::Notification &) { ++otherCalls; });
    ASSERT_NE(other, 0u);

    ASSERT_EQ(peer({"post-distributed", "com.ovrin.platform.test.language", "language", "fr"}).exitCode, 0);
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "com.ovrin.platform.test.language");
        Value expected = Value::dictionary();
        expected.set("language", "fr");
        EXPECT_EQ(got[0].userInfo, expected);
    }
    queue->sync([] {});
    EXPECT_EQ(otherCalls, 0);

    // This process's own posts reach its observers too.
    ASSERT_TRUE(center.post("com.ovrin.platform.test.language"));
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    center.removeObserver(token);
    center.removeObserver(other);
    queue->sync([] {});
}

TEST_F(CrossProcessTest, DistributedNotificationCarriesAStringObject) {
    auto &center = notify::DistributedCenter::defaultCenter();
    std::mutex mutex;
    std::vector<std::optional<std::string>> objects;
    Semaphore called(0);
    auto token = center.addObserverWithObject(
        "com.ovrin.platform.test.activated", nullptr,
        [&](const notify::Notification &n, const std::optional<std::string> &object) {
            {
                std::lock_guard lock(mutex);
                EXPECT_TRUE(n.userInfo.isNull());
                objects.push_back(object);
            }
            called.signal();
        });
    ASSERT_NE(token, 0u);
    ASSERT_EQ(peer({"post-object", "com.ovrin.platform.test.activated", "PASS-1"}).exitCode, 0);
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    ASSERT_TRUE(center.post("com.ovrin.platform.test.activated"));
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(objects, (std::vector<std::optional<std::string>>{"PASS-1", std::nullopt}));
    }
    center.removeObserver(token);
}

TEST_F(CrossProcessTest, AnObserverHeardAtOnceIsCalledOnItsQueueInTheOrderPosted) {
    // Its queue free, then held while posts come, then free again: every
    // delivery runs as a block of that queue, in the order posted.
    auto &center = notify::DistributedCenter::defaultCenter();
    auto queue = Queue::createSerial("com.ovrin.platform.test.at-once");
    std::mutex mutex;
    std::vector<std::string> objects;
    bool allOnQueue = true;
    Semaphore called(0);
    auto token = center.addObserverMatching(
        std::string("com.ovrin.platform.test.at-once"), std::nullopt, notify::SuspensionBehavior::Coalesce, queue,
        [&](const notify::Notification &, const std::optional<std::string> &object) {
            {
                std::lock_guard lock(mutex);
                allOnQueue = allOnQueue && queue->isCurrent();
                objects.push_back(object.value_or("(none)"));
            }
            called.signal();
        },
        nullptr, notify::DistributedCenter::Delivery::WhenFreeAtOnce);
    ASSERT_NE(token, 0u);
    ASSERT_EQ(peer({"post-object", "com.ovrin.platform.test.at-once", "1"}).exitCode, 0);
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    Semaphore holding(0), release(0);
    queue->async([&] {
        holding.signal();
        release.wait(std::chrono::seconds(10));
    });
    ASSERT_TRUE(holding.wait(std::chrono::seconds(5)));
    for (const char *object : {"2", "3", "4"})
        ASSERT_TRUE(center.postWithObject("com.ovrin.platform.test.at-once", std::string(object)));
    release.signal();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    ASSERT_TRUE(center.postWithObject("com.ovrin.platform.test.at-once", std::string("5")));
    ASSERT_TRUE(called.wait(std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(objects, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
        EXPECT_TRUE(allOnQueue);
    }
    center.removeObserver(token);
}

// A process moved to another root (as one test case after another is)
// meets a new relay there while the end of its connection to the old one is
// still being handled. Posts it observes itself, made at once by the thread
// that registered and by another one ready and waiting, so that one is
// always waiting for its acknowledgement, go through all the same, and
// reach it.
TEST_F(CrossProcessTest, PostsThisProcessObservesGoThroughOnceItHasMovedToAnotherRoot) {
    auto &center = notify::DistributedCenter::defaultCenter();
    const std::string name = "com.ovrin.platform.test.moved";
    constexpr int kPosts = 10;
    for (int move = 0; move < 10; ++move) {
        if (move > 0) {
            std::filesystem::remove_all(root_);
            root_ = nt::useFreshRoot("notify-test", NOTIFYD_PATH);
            ASSERT_FALSE(root_.empty());
        }
        std::atomic<int> delivered{0};
        std::atomic<int> failed{0};
        std::atomic<bool> go{false};
        auto posts = [&] {
            for (int i = 0; i < kPosts; ++i)
                if (!center.post(name)) ++failed;
        };
        std::thread other([&] {
            while (!go) std::this_thread::yield();
            posts();
        });
        auto token = center.addObserver(name, nullptr, [&](const notify::Notification &) { ++delivered; });
        go = true;
        if (token != 0) posts();
        other.join();
        ASSERT_NE(token, 0u) << move;
        EXPECT_EQ(failed, 0) << move;
        EXPECT_TRUE(nt::waitFor([&] { return delivered == 2 * kPosts; })) << move << ": " << delivered;
        center.removeObserver(token);
    }
}

TEST_F(CrossProcessTest, ASuspensionThatFailedIsNotMadeOnceTheRelayIsThere) {
    // No relay to be had: the suspension fails, and is not held for later.
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    platform::log::setStderrEnabled(false);
    platform::Error error;
    EXPECT_FALSE(notify::DistributedCenter::setSuspended(true, &error));
    EXPECT_EQ(error.code(), notify::kStatusFailed);
    platform::log::setStderrEnabled(true);
    setenv("CORVEL_GLOBALNOTICED", GLOBALNOTICED_PATH, 1);

    auto &center = notify::DistributedCenter::defaultCenter();
    auto queue = Queue::createSerial("com.ovrin.platform.test.unsuspended");
    Semaphore called(0);
    auto token = center.addObserver("com.ovrin.platform.test.unsuspended", queue,
                                    [&](const notify::Notification &) { called.signal(); });
    ASSERT_NE(token, 0u);
    ASSERT_TRUE(center.post("com.ovrin.platform.test.unsuspended"));
    EXPECT_TRUE(called.wait(std::chrono::seconds(5)));
    center.removeObserver(token);
    notify::DistributedCenter::setSuspended(false);  // whatever the outcome, later cases start resumed
    queue->sync([] {});
}

TEST_F(CrossProcessTest, BrokerStartsOnDemandAndLeavesWhenIdle) {
    setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "0.2", 1);
    EXPECT_FALSE(nt::brokerSocketExists());
    nt::Running holder = nt::start({NOTIFY_TEST_PEER_PATH, "hold", "com.ovrin.platform.test.idle"});
    ASSERT_EQ(holder.readLine(), "ready");
    pid_t pid = nt::brokerPid();
    ASSERT_GT(pid, 0);
    const corvel::testing::SeenProcess broker(pid);
    // A connected client keeps it, however long it is quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(nt::processGone(broker));
    // Once its last client has gone, after its idle time it goes too.
    EXPECT_EQ(holder.finish().exitCode, 0);
    EXPECT_TRUE(nt::waitFor([&] { return nt::processGone(broker) && !nt::brokerSocketExists(); }));
}

// A broker whose socket file is removed (its root gone with it) serves the
// clients it has, then ends once they have left, without its idle time;
// one already idle ends at its next look.
TEST_F(CrossProcessTest, ABrokerWhoseSocketIsGoneEndsOnceItHasNoClients) {
    setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "600", 1);
    // Idle, it looks for its socket twenty times a second rather than once.
    setenv("CORVEL_NOTIFYD_SOCKET_CHECK_SECONDS", "0.05", 1);
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "removed while a client holds it" : "removed while idle");
        nt::Running holder = nt::start({NOTIFY_TEST_PEER_PATH, "hold", "com.ovrin.platform.test.gone"});
        ASSERT_EQ(holder.readLine(), "ready");
        pid_t pid = nt::brokerPid();
        ASSERT_GT(pid, 0);
        const corvel::testing::SeenProcess broker(pid);
        const std::string socket = platform::ipc::serviceSocketPath(notify::kBrokerServiceName);
        if (held) {
            ASSERT_EQ(::unlink(socket.c_str()), 0);
            // Five of its looks, were it looking while it has a client.
            EXPECT_FALSE(nt::waitFor([&] { return nt::processGone(broker); }, std::chrono::milliseconds(250)))
                << "ended while a client was still connected";
            EXPECT_EQ(holder.finish().exitCode, 0);
        } else {
            EXPECT_EQ(holder.finish().exitCode, 0);
            EXPECT_FALSE(nt::waitFor([&] { return nt::processGone(broker); }, std::chrono::milliseconds(150)));
            ASSERT_EQ(::unlink(socket.c_str()), 0);
        }
        EXPECT_TRUE(nt::waitFor([&] { return nt::processGone(broker); }));
    }
}

// So does a relay started on demand, once its last client has gone.
TEST_F(CrossProcessTest, ARelayWhoseSocketIsGoneEndsBeforeItsIdleTime) {
    // Idle, it looks at every eighth of its idle time.
    setenv("CORVEL_GLOBALNOTICED_IDLE_SECONDS", "4", 1);
    ASSERT_EQ(peer({"post-distributed", "com.ovrin.platform.test.relay-gone", "k", "v"}).exitCode, 0);
    const pid_t pid = nt::relayPid();
    ASSERT_GT(pid, 0);
    const corvel::testing::SeenProcess relay(pid);
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_EQ(::unlink(platform::ipc::serviceSocketPath(notify::kDistributedNotificationServiceName).c_str()), 0);
    EXPECT_TRUE(nt::waitFor([&] { return nt::processGone(relay); }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(3)) << "it waited out its idle time";
}

// A relay a client is starting when the stop comes (its program run, its
// socket not made yet) is waited for and stopped too: it would otherwise
// live on to its idle exit in a root the test then removes.
TEST_F(CrossProcessTest, TheStopAlsoEndsARelayThatWasStartingMeanwhile) {
    // The relay's program waits for a go-ahead before it runs, as a slow start does.
    const std::string go = root_ + "/go", running = root_ + "/running", program = root_ + "/slow-relay";
    std::ofstream(program) << "#!/bin/sh\n: > '" << running << "'\nwhile [ ! -e '" << go << "' ]; do sleep 0.01; done\n"
                           << "exec '" << GLOBALNOTICED_PATH << "'\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    setenv("CORVEL_GLOBALNOTICED", program.c_str(), 1);
    std::thread client([] { notify::DistributedCenter::defaultCenter().post("com.ovrin.platform.test.slow-relay"); });
    ASSERT_TRUE(nt::waitFor([&] { return std::filesystem::exists(running); }, std::chrono::seconds(15)));

    std::atomic<bool> done{false};
    bool stopped = false;
    std::thread stop([&] {
        stopped = nt::stopBroker();
        done = true;
    });
    // The stop has looked for what runs, or waits for the start to end.
    const std::string startLock =
        notify::detail::startLockPath(platform::paths::runtimeDir(), notify::kDistributedNotificationProgramName);
    EXPECT_TRUE(nt::waitFor([&] { return done || nt::lockWaitedOn(startLock); }));
    std::ofstream(go).close();
    client.join();
    stop.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(nt::relayPid(), -1) << "a relay lives on";
}

TEST_F(CrossProcessTest, RegistrationsSurviveTheBrokerRestarting) {
    const std::string name = "com.ovrin.platform.test.restart";
    auto queue = Queue::createSerial("com.ovrin.platform.test.restart");
    std::atomic<int> calls{0};
    int token = 0;
    ASSERT_EQ(notify::registerDispatch(name, &token, queue, [&](int) { ++calls; }), notify::kStatusOK);
    pid_t first = nt::brokerPid();
    ASSERT_TRUE(nt::stopBroker());
    // Until this process has reconnected (and started a new broker) a post
    // may find nobody registered, so post until one arrives.
    EXPECT_TRUE(nt::waitFor([&] {
        EXPECT_EQ(peer({"post", name}).exitCode, 0);
        return calls > 0;
    }));
    EXPECT_NE(nt::brokerPid(), first);
    EXPECT_EQ(notify::cancel(token), notify::kStatusOK);
}

// Holds the lock clients take to start the broker, so this process's own
// reconnection waits on it.
// A follower of a name hears of each change posted while the broker
// restarted, before it registered again (the post then reaches nobody here),
// once; of a post after it registered again only through that post; and
// nothing when nothing was posted: not a state the new broker lacks, nor one
// set there without a post, nor one posted as it last saw it.
TEST_F(CrossProcessTest, AChangePostedWhileTheBrokerRestartedIsToldToItsFollowerOnce) {
    const std::string name = "com.ovrin.platform.test.follow";
    auto queue = Queue::createSerial("com.ovrin.platform.test.follow");
    struct Told {
        std::mutex mutex;
        std::vector<uint64_t> states;  // the state each call of the handler read
    };
    auto told = std::make_shared<Told>();  // the handler may outlive a case that failed
    auto toldSoFar = [told] {
        std::lock_guard lock(told->mutex);
        return told->states;
    };
    int token = 0;
    ASSERT_EQ(notify::registerDispatch(name, &token, queue,
                                       [told](int t) {
                                           uint64_t state = 0;
                                           EXPECT_EQ(notify::getState(t, &state), notify::kStatusOK);
                                           std::lock_guard lock(told->mutex);
                                           told->states.push_back(state);
                                       }),
              notify::kStatusOK);
    auto setState = [&](const char *state) { EXPECT_EQ(peer({"set-state", name, state}).exitCode, 0); };
    auto post = [&] { EXPECT_EQ(peer({"post", name}).exitCode, 0); };
    setState("1");
    post();
    ASSERT_TRUE(nt::waitFor([&] { return toldSoFar() == std::vector<uint64_t>{1}; }));

    struct Case {
        const char *what;
        const char *setBefore;  // in the new broker before this process registers again, if any
        bool postBefore, postAfter;
        std::vector<uint64_t> told;
    };
    const Case cases[] = {
        {"changed and posted", "2", true, false, {1, 2}},
        {"posted as last seen", "2", true, false, {1, 2}},
        {"lost with the old broker", nullptr, false, false, {1, 2}},
        {"set before, posted after", "3", false, true, {1, 2, 3}},
        {"changed to 0 and posted", "0", true, false, {1, 2, 3, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            nt::StartHold hold(notify::detail::kBrokerProgramName);
            ASSERT_TRUE(hold.held());
            ASSERT_TRUE(nt::stopBroker(&hold));
            ASSERT_TRUE(nt::waitFor([&] { return hold.waitedOn(); }, std::chrono::seconds(10)))
                << "this process did not try to reconnect";
            platform::Error error;
            ASSERT_TRUE(notify::detail::launchProgram(
                {notify::kBrokerServiceName, notify::detail::kBrokerProgramName, notify::detail::kBrokerPathVariable},
                NOTIFYD_PATH, &error))
                << error.description();
            ASSERT_TRUE(nt::waitFor([] { return nt::brokerPid() > 0; }, std::chrono::seconds(15)));
            if (c.setBefore) setState(c.setBefore);
            if (c.postBefore) post();
        }
        // Returns once this process has registered again.
        uint64_t state = 0;
        ASSERT_EQ(notify::getState(token, &state), notify::kStatusOK);
        if (c.postAfter) post();
        EXPECT_TRUE(nt::waitFor([&] { return toldSoFar() == c.told; }, std::chrono::seconds(10)));
        EXPECT_EQ(toldSoFar(), c.told);
    }
    // A post after all that is told once, and after anything told wrongly.
    setState("4");
    post();
    ASSERT_TRUE(nt::waitFor([&] { return !toldSoFar().empty() && toldSoFar().back() == 4; }));
    EXPECT_EQ(toldSoFar(), (std::vector<uint64_t>{1, 2, 3, 0, 4}));
    EXPECT_EQ(notify::cancel(token), notify::kStatusOK);
    queue->sync([] {});
}

// A launcher holds the broker's service while its broker winds down, and a
// broker on its way out holds it until it has exited: a client that meets
// either waits, never starting a broker of its own while the service is
// held (it could not listen there), and starts one once the holder lets go.
TEST_F(CrossProcessTest, AClientWaitsWhileTheServiceIsHeldAndStartsTheBrokerOnceItIsLetGo) {
    auto holder = platform::ipc::Listener::create(notify::kBrokerServiceName, nullptr);
    ASSERT_TRUE(holder);
    holder->setEventHandler([](const platform::ipc::ListenerEvent &event) {
        if (event.peer) event.peer->cancel();  // a broker on its way out
    });
    holder->activate();
    platform::log::MemorySink log;
    std::atomic<bool> letGo{false};
    std::thread exiting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        letGo = true;
        holder->cancel();
    });
    EXPECT_EQ(notify::post("com.ovrin.platform.test.held"), notify::kStatusOK);
    EXPECT_TRUE(letGo) << "the client did not wait for the holder";
    exiting.join();
    EXPECT_FALSE(log.contains("Cannot start")) << "the client tried to start a broker while the service was held";
    EXPECT_GT(nt::brokerPid(), 0);
}

// A launcher winding down has closed the service's socket but holds the
// service until it ends: nothing will answer there, so a client gives up
// soon (never starting a broker of its own) instead of holding its thread.
TEST_F(CrossProcessTest, AServiceHeldWithoutItsSocketFailsSoon) {
    auto holder = platform::ipc::Listener::create(notify::kBrokerServiceName, nullptr);
    ASSERT_TRUE(holder);
    holder->activate();
    ASSERT_EQ(::unlink(platform::ipc::serviceSocketPath(notify::kBrokerServiceName).c_str()), 0);
    platform::log::MemorySink log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(notify::post("com.ovrin.platform.test.leaving"), notify::kStatusOK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(log.contains("Cannot start"));
    EXPECT_LE(nt::brokerPid(), 0);
    holder->cancel();
}

// A process that moves to another root (as one test case after another
// does) while a thread of it waits for a broker it started in the old one
// waits only until that broker listens there, and its threads' posts then
// go to the new root's broker. The broker here starts once told to, after
// the move.
TEST_F(CrossProcessTest, AStartInARootThisProcessHasLeftEndsOnceItListensAndPostsGoOnInTheNewRoot) {
    const std::string oldRoot = root_;
    const std::string startsLate = oldRoot + "/starts-late";
    std::ofstream(startsLate) << "#!/bin/sh\n"
                              << ": > '" << oldRoot << "/started'\n"
                              << "while [ -d '" << oldRoot << "' ] && [ ! -e '" << oldRoot << "/go' ]; do sleep 0.01; done\n"
                              << "[ -e '" << oldRoot << "/go' ] && exec '" << NOTIFYD_PATH << "'\n";
    ASSERT_EQ(::chmod(startsLate.c_str(), 0755), 0);
    ::setenv("CORVEL_NOTIFYD", startsLate.c_str(), 1);
    platform::log::MemorySink log;
    std::atomic<uint32_t> leftStatus{notify::kStatusFailed};
    std::thread leaving([&leftStatus] { leftStatus = notify::post("com.ovrin.platform.test.moved"); });
    const bool started = nt::waitFor([&] { return std::filesystem::exists(oldRoot + "/started"); },
                                     std::chrono::seconds(10));

    root_ = nt::useFreshRoot("notify-test", NOTIFYD_PATH);
    std::ofstream(oldRoot + "/go").close();
    const uint32_t status = notify::post("com.ovrin.platform.test.moved");
    leaving.join();

    // The old root's broker, once more from there.
    ::setenv("CORVEL_ROOT", oldRoot.c_str(), 1);
    const bool oldBrokerCameUp = nt::waitFor([] { return nt::brokerPid() > 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(nt::stopBroker());
    ::setenv("CORVEL_ROOT", root_.c_str(), 1);
    std::filesystem::remove_all(oldRoot);

    ASSERT_FALSE(root_.empty());
    EXPECT_TRUE(started) << "no start of the broker in the first root";
    EXPECT_TRUE(oldBrokerCameUp);
    EXPECT_EQ(status, notify::kStatusOK);
    EXPECT_EQ(leftStatus, notify::kStatusOK);
    EXPECT_FALSE(log.contains("did not come up"));
    EXPECT_GT(nt::brokerPid(), 0);
}

// The broker may tell of a post as soon as it has a registration, before
// its answer reaches the registering thread: a stand-in broker does just
// that, holding its answer back a while, and the post is still handled.
TEST_F(CrossProcessTest, APostToldBeforeTheRegistrationsAnswerIsHandled) {
    const std::string name = "com.ovrin.platform.test.early";
    auto broker = platform::ipc::Listener::create(notify::kBrokerServiceName, nullptr);
    ASSERT_TRUE(broker);
    broker->setEventHandler([name](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<platform::ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([weak, name](const Value &request) {
            auto peer = weak.lock();
            if (!peer || platform::ipc::isErrorEvent(request)) return;
            const Value *kind = request.get(notify::kKeyRequest);
            if (kind && kind->stringValue() == notify::kRequestRegister) {
                Value posted = Value::dictionary();
                posted.set(notify::kKeyEvent, notify::kEventPosted);
                posted.set(notify::kKeyName, name);
                peer->send(posted);
                // Long enough for the post to reach the client's own queue
                // first; the answer then comes whatever the client did.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            Value reply = platform::ipc::createReply(request);
            reply.set(notify::kKeyStatus, uint64_t{notify::kStatusOK});
            reply.set(notify::kKeyGeneration, uint64_t{0});
            peer->send(reply);
        });
        event.peer->activate();
    });
    broker->activate();

    Semaphore handled(0);
    auto queue = Queue::createSerial("com.ovrin.platform.test.early");
    int token = 0;
    ASSERT_EQ(notify::registerDispatch(name, &token, queue, [&](int) { handled.signal(); }), notify::kStatusOK);
    EXPECT_TRUE(handled.wait(std::chrono::seconds(10))) << "the post told before the answer was dropped";
    EXPECT_EQ(notify::cancel(token), notify::kStatusOK);
    broker->cancel();
}

// A registration the relay never confirms fails, and what the relay told
// for it meanwhile, still waiting on the observer's queue, is not handled:
// the caller was told there is no observer. A stand-in relay tells a post
// for the token at once and leaves the registration unconfirmed.
TEST_F(CrossProcessTest, APostToldForARegistrationThatFailedIsNotHandled) {
    const std::string name = "com.ovrin.platform.test.unconfirmed";
    auto relay = platform::ipc::Listener::create(notify::kDistributedNotificationServiceName, nullptr);
    ASSERT_TRUE(relay);
    relay->setEventHandler([name](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<platform::ipc::Connection> weak = event.peer;
        auto registered = std::make_shared<bool>(false);
        event.peer->setEventHandler([weak, name, registered](const Value &message) {
            auto peer = weak.lock();
            if (!peer || platform::ipc::isErrorEvent(message)) return;
            const Value *method = message.get(notify::kDistributedKeyMethod);
            if (method && method->stringValue() == notify::kDistributedMethodRegister) {
                *registered = true;
                Value posted = Value::dictionary();
                posted.set(notify::kDistributedKeyMethod, notify::kDistributedMethodPostToken);
                posted.set(notify::kDistributedKeyToken, *message.get(notify::kDistributedKeyToken));
                posted.set(notify::kDistributedKeyName, name);
                peer->send(posted);
                return;
            }
            // Only the probe before the registration is acknowledged.
            if (*registered) return;
            Value reply = platform::ipc::createReply(message);
            if (!reply.isNull()) peer->send(reply);
        });
        event.peer->activate();
    });
    relay->activate();

    auto queue = Queue::createSerial("com.ovrin.platform.test.unconfirmed");
    queue->suspend();  // the told post waits there until the registration has failed
    std::atomic<bool> handled{false};
    platform::log::setStderrEnabled(false);
    platform::Error error;
    auto token = notify::DistributedCenter::defaultCenter().addObserver(
        name, queue, [&](const notify::Notification &) { handled = true; }, &error);
    platform::log::setStderrEnabled(true);
    queue->resume();
    queue->sync([] {});
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(error.code(), notify::kStatusFailed);
    EXPECT_FALSE(handled) << "the handler of an observer that was never added ran";
    relay->cancel();
}

TEST(NamedNotificationTest, BadNamesTokensAndArgumentsAreRefusedWithoutABroker) {
    nt::SavedEnvironment savedEnvironment;
    std::string root = nt::useFreshRoot("notify-test", "/nonexistent/corvel-notifyd");
    ASSERT_FALSE(root.empty());
    int token = 0;
    bool posted = false;
    uint64_t state = 0;
    auto queue = Queue::createSerial("com.ovrin.platform.test.bad");
    EXPECT_EQ(notify::post(""), notify::kStatusInvalidName);
    EXPECT_EQ(notify::post(std::string(notify::kMaxNameLength, 'x')), notify::kStatusInvalidName);
    EXPECT_EQ(notify::registerCheck(std::string("a\0b", 3), &token), notify::kStatusInvalidName);
    EXPECT_EQ(notify::registerCheck("ok", nullptr), notify::kStatusInvalidRequest);
    EXPECT_EQ(notify::registerDispatch("ok", &token, nullptr, [](int) {}), notify::kStatusInvalidRequest);
    EXPECT_EQ(notify::registerDispatch("ok", &token, queue, nullptr), notify::kStatusInvalidRequest);
    EXPECT_EQ(notify::check(12345, &posted), notify::kStatusInvalidToken);
    EXPECT_EQ(notify::getState(12345, &state), notify::kStatusInvalidToken);
    EXPECT_EQ(notify::setState(12345, 1), notify::kStatusInvalidToken);
    EXPECT_EQ(notify::cancel(12345), notify::kStatusInvalidToken);
    // With no broker or relay to be had, the failure is reported, not hidden.
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    platform::log::setStderrEnabled(false);
    EXPECT_EQ(notify::post("com.ovrin.platform.test.nobody"), notify::kStatusFailed);
    platform::Error error;
    EXPECT_FALSE(notify::DistributedCenter::defaultCenter().post("com.ovrin.platform.test.nobody", {}, &error));
    EXPECT_EQ(error.code(), notify::kStatusFailed);
    platform::log::setStderrEnabled(true);
    std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// A restricted name reaches its listeners only from a poster holding its entitlement.
TEST_F(CrossProcessTest, ARestrictedNameIsPostedOnlyByItsEntitledPosters) {
    const std::string name = "com.ovrin.platform.test.guarded";
    const std::string peerPath = std::filesystem::canonical(NOTIFY_TEST_PEER_PATH).string();
    ASSERT_TRUE(platform::paths::makeDirectories(platform::paths::resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        platform::paths::resolve(notify::kRestrictedPostsPath),
        Value(Value::Dictionary{{name, Value("com.ovrin.platform.test.may-post")}}), platform::plist::Format::Xml));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        platform::paths::resolve(platform::ipc::kEntitlementPolicyPath),
        Value(Value::Dictionary{
            {peerPath, Value(Value::Dictionary{{"com.ovrin.platform.test.may-post", Value(true)}})}}),
        platform::plist::Format::Xml));

    int token = 0;
    ASSERT_EQ(notify::registerCheck(name, &token), notify::kStatusOK);
    bool posted = true;
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_EQ(notify::post(name), notify::kStatusNotEntitled);
    EXPECT_EQ(notify::post("com.ovrin.platform.test.free"), notify::kStatusOK);
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_FALSE(posted);
    EXPECT_EQ(peer({"post", name}).exitCode, 0);
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_TRUE(posted);
    notify::cancel(token);
}

}  // namespace
