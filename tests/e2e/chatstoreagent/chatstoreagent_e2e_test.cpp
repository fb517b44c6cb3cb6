// chatstoreagent as the messaging stack meets it: corvel-launchd starts it
// at a peer's connection, corvel-keystored holds a device bag with a
// passcode after a boot, and this test is the peer (entitled or not).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "messaging/store/chat_store_agent.h"
#include "platform/chatdb/chat_database.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace ks = platform::keystore;

namespace {

// A seed the tool cannot take is refused with what is wrong with the file.
TEST(ChatDbCtlSeedTest, ASeedFileItCannotReadIsToldByItsReason) {
    corvel::testing::TempRoot root;
    const std::string junk = root.path() + "/junk.plist";
    std::ofstream(junk) << "not a property list";
    const struct {
        std::string file;
        const char *says;
    } cases[] = {{root.path() + "/no-such-seed.plist", "No such file or directory"}, {junk, "property list"}};
    for (const auto &c : cases) {
        const std::string out = root.path() + "/tool.txt";
        auto tool = ChildProcess::startWithOutputIn(out, CHATDBCTL_PATH, {"seed", c.file});
        auto status = tool.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_NE(readFile(out).find(c.says), std::string::npos) << readFile(out);
    }
}

// The key store's first unlock posted between the agent's look at the lock
// state and its registration for the notice: a stand-in key store answers
// "locked, never unlocked" to that look, then unlocks and posts before the
// answer leaves. The agent still finds the unlock and exits 0.
TEST(ChatStoreAgentStartTest, AFirstUnlockJustBeforeItsRegistrationStillEndsTheAgent) {
    corvel::testing::TempRoot root;
    // State the handler and the test body share: the handler changes it on `storeQueue` while the
    // test thread reads it later, hence the mutex. It is held by shared pointer, so handlers still
    // alive when the test ends do not dangle.
    struct KeyStore {
        std::mutex mutex;
        int asked = 0;
        bool unlocked = false;
    };
    auto store = std::make_shared<KeyStore>();
    auto storeQueue = dispatch::Queue::createSerial("test key store");
    auto listener = ipc::Listener::create(ks::kServiceName, storeQueue);
    ASSERT_TRUE(listener);
    // Each accepted peer gets its own message handler, set before the peer is activated so that
    // its first question already finds it. Events that bring no peer are ignored.
    listener->setEventHandler([store](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // The handler is stored in the peer itself, so a strong pointer captured here would form a
        // cycle and keep the connection alive. The handler locks the weak one for each message and
        // gives up if the peer is gone.
        std::weak_ptr<ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([store, weak](const Value &message) {
            auto peer = weak.lock();
            const Value *selector = message.get("selector");
            if (!peer || !selector) return;
            Value reply = ipc::createReply(message);
            if (!reply.isDictionary()) return;
            // Only the lock state question is played. Any other selector is answered with an error
            // code rather than left without a reply, and it does not count in `asked`.
            if (selector->uintValue() != ks::kSelectorGetLockState) {
                reply.set("return", uint64_t{ks::kKeyStoreBadArgument});
                peer->send(reply);
                return;
            }
            // The answer uses the state as it was before this question. Question 1 makes `asked` 1
            // and answers locked; question 2 makes it 2, copies false, then sets the store
            // unlocked, so it still answers locked; question 3 copies true and answers unlocked
            // since boot.
            bool unlocked;
            {
                std::lock_guard lock(store->mutex);
                unlocked = store->unlocked;
                // The look is two questions: the lock state, then whether it
                // was unlocked since the boot. The unlock comes right after.
                if (++store->asked == 2) store->unlocked = true;
            }
            // True for the second question alone, where the copy is false and the store has just
            // become unlocked, so the notice goes out once. It must be posted before the reply is
            // sent: posted afterwards, the agent could already have registered and the race under
            // test would not occur.
            if (!unlocked && store->unlocked) notify::post(ks::kFirstUnlockNotification);
            reply.set("return", uint64_t{ks::kKeyStoreSuccess});
            reply.set("outputs", Value(Value::Array{Value(uint64_t{
                                     unlocked ? ks::kLockStateUnlockedSinceBoot : ks::kLockStateLocked})}));
            peer->send(reply);
        });
        event.peer->activate();
    });
    listener->activate();

    auto queue = dispatch::Queue::createSerial("test agent");
    auto exits = std::make_shared<std::atomic<int>>(0);
    // Starts at -1 so that an exit callback which never ran cannot pass for exit status 0.
    auto status = std::make_shared<std::atomic<int>>(-1);
    // The callback takes the place of ending the process. It stores the status before it raises
    // the count, so once the wait below sees one exit, the status it reads is already set.
    auto agent = messaging::ChatStoreAgent::create({.queue = queue, .exit = [exits, status](int s) {
                                                        *status = s;
                                                        ++*exits;
                                                    }});
    // Run synchronously on the agent's own queue: when this returns, `start` is through, and the
    // checks below can expect both questions to have been asked.
    queue->sync([&] { agent->start(); });
    {
        std::lock_guard lock(store->mutex);
        EXPECT_GE(store->asked, 2);
        EXPECT_TRUE(store->unlocked);
    }
    EXPECT_TRUE(waitUntil([&] { return exits->load() == 1; }, 20s)) << "the unlock before the registration was missed";
    EXPECT_EQ(status->load(), 0);
    // The agent is released on its queue, so its destruction cannot overlap a block running there.
    queue->sync([&] { agent.reset(); });
    listener->cancel();
    // An empty block on the serial queue returns only after the blocks queued before it, so
    // handler work already pending is finished before the test's locals go.
    storeQueue->sync([] {});
}

// Runs the key store, the launcher and the agent as real processes under a root of the test's own,
// with the test process as the agent's peer. Each test calls `startSystem` itself, because the
// peer's entitlement differs between tests and the policy has to be written before the processes
// start. From there the tests drive the lock state through `call`, the stores through the command
// line tool in `run`, and the agent through `connect` and `ask`; what the agent did is read from
// the launcher's log.
class ChatStoreAgentE2ETest : public ::testing::Test {
  protected:
    // A fatal assertion in here only leaves this function, so callers wrap it in
    // `ASSERT_NO_FATAL_FAILURE` to stop the test as well.
    void startSystem(bool entitled) {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        std::map<std::string, Value::Dictionary> policy;
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        // Granted in both modes, since the test itself creates, loads and unlocks the key bag;
        // `entitled` decides only about database access.
        self[ks::kClientEntitlement] = Value(true);
        if (entitled) self["com.ovrin.private.chatcore.chatvault.database-access"] = Value(true);
        auto agent = plist::readFile(CHATSTOREAGENT_ENTITLEMENTS);
        ASSERT_TRUE(agent && agent->asDictionary());
        policy[fs::canonical(CHATSTOREAGENT_PATH).string()] = *agent->asDictionary();
        policy[fs::canonical(CHATDBCTL_PATH).string()] = {};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        // The key store is up and locked before the launcher can start an agent, so an agent's
        // first look finds the state the test wants.
        bootLocked();
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "chatstoreagent", CHATSTOREAGENT_LAUNCH_PLIST,
                                                              CHATSTOREAGENT_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(ipc::serviceSocketPath(messaging::kChatStoreAgentServiceName));
        }, 30s)) << log();
    }

    // Also runs after a setup that stopped halfway, so each part is checked before it is undone.
    // The launcher goes before the key store, so it cannot start an agent with no key store behind
    // it.
    void TearDown() override {
        if (token != -1) notify::cancel(token);
        corvel::testing::stopLauncher(launcher);
        if (keyStore.running()) {
            keyStore.signal(SIGTERM);
            keyStore.wait(10s);
        }
    }

    // A device bag with a passcode, after a boot: locked, never unlocked since.
    void bootLocked() {
        // The boot is played by two key store processes. The first creates the bag and exports it
        // as bytes; the second loads those bytes and makes the result the system bag. Handles do
        // not carry over: `made` belongs to the first process and `loaded` to the second.
        startKeyStore();
        ks::CallOutput made, bag, loaded;
        ASSERT_EQ(call(ks::kSelectorBagCreate,
                       {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)}, &made),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagCopyData, {ks::Argument::handle(static_cast<int32_t>(made.scalars.at(0)))}, &bag),
                  ks::kKeyStoreSuccess);
        keyStore.signal(SIGTERM);
        keyStore.wait(10s);
        startKeyStore();
        ASSERT_EQ(call(ks::kSelectorBagLoad, {}, &loaded, bag.structure), ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagSetSystem,
                       {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
    }
    void startKeyStore() {
        keyStore = ChildProcess::start(KEYSTORED_PATH);
        // Returns once the key store answers, so callers can send it requests straight away.
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
    }
    uint32_t call(uint32_t selector, std::vector<ks::Argument> in, ks::CallOutput *out = nullptr,
                  std::optional<Bytes> structure = {}) {
        std::optional<ks::ByteView> s;
        // Only a view of the bytes is passed on. `structure` is taken by value and lives until the
        // call has returned, which keeps the view valid.
        if (structure) s = ks::ByteView(*structure);
        return ks::Client::shared().call(selector, in, s, out);
    }

    int run(std::vector<std::string> arguments) {
        auto tool = ChildProcess::start(CHATDBCTL_PATH, arguments);
        auto status = tool.wait(30s);
        // A tool that timed out or was ended by a signal gives -1, which no exit status can equal,
        // as those lie between 0 and 255.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    Value ask(const std::shared_ptr<ipc::Connection> &connection) {
        return connection->sendWithReplySync(Value(Value::Dictionary{{"selector", "messageCount"}}), 20s);
    }
    std::shared_ptr<ipc::Connection> connect() {
        auto c = ipc::Connection::createForService(messaging::kChatStoreAgentServiceName, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        return c;
    }
    size_t occurrences(const std::string &what) { return corvel::testing::occurrences(log(), what); }
    std::string log() { return readFile(launcherLog); }

    const Bytes passcode{'2', '4', '6', '8'};
    corvel::testing::TempRoot root;
    ChildProcess keyStore, launcher;
    std::string launcherLog;
    int token = -1;
};

TEST_F(ChatStoreAgentE2ETest, WaitsForTheFirstUnlockThenSwitchesOffTheTemporaryStore) {
    ASSERT_NO_FATAL_FAILURE(startSystem(true));
    ASSERT_EQ(run({"make-temporary"}), 0);
    auto posts = std::make_shared<std::atomic<int>>(0);
    // Registered before any agent can switch stores, so the completion notice cannot slip by
    // uncounted.
    ASSERT_EQ(notify::registerDispatch(messaging::kChatStoreSwitchCompletedNotification, &token,
                                       dispatch::Queue::createSerial("test.posts"), [posts](int) { ++*posts; }),
              notify::kStatusOK);

    // Before the unlock the protected store stays shut, and the temporary
    // one stays.
    auto first = connect();
    Value locked = ask(first);
    // A reply without an error reads as 0 here and fails the comparison, so a count given while
    // locked would be caught.
    EXPECT_EQ(locked.get("error") ? locked.get("error")->intValue() : 0, EPERM) << locked.description() << log();
    EXPECT_EQ(occurrences("registering for lock state notifications"), 1u) << log();
    EXPECT_EQ(run({"has-temporary"}), 0);

    // The key store posts the first unlock; the agent exits 0 at it.
    ASSERT_EQ(call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode)}),
              ks::kKeyStoreSuccess);
    ASSERT_TRUE(waitUntil([&] { return occurrences("chatstoreagent dying") == 1 && occurrences("status 0") >= 1; },
                          30s))
        << log();
    first->cancel();

    // Started again: the first event removes the temporary store and tells
    // the stack once; later ones are answered and post nothing.
    auto second = connect();
    Value count = ask(second);
    // The fallback is -1 because 0 is the expected count: a reply lacking the field must not look
    // like an empty store.
    EXPECT_EQ(count.get("count") ? count.get("count")->intValue() : -1, 0) << count.description() << log();
    EXPECT_EQ(occurrences("postponing merge until first NBX message"), 1u) << log();
    EXPECT_NE(run({"has-temporary"}), 0);
    ASSERT_TRUE(waitUntil([&] { return posts->load() == 1; }, 20s));
    EXPECT_TRUE(ask(second).contains("count"));
    EXPECT_EQ(occurrences("need to delete temp db"), 1u) << log();
    second->cancel();
}

TEST_F(ChatStoreAgentE2ETest, PeersWithoutTheDatabaseEntitlementAreCut) {
    ASSERT_NO_FATAL_FAILURE(startSystem(false));
    auto connection = connect();
    Value reply = ask(connection);
    EXPECT_TRUE(reply.contains(ipc::kErrorKey)) << reply.description();
    EXPECT_FALSE(reply.contains("count"));
    // The error reply alone does not say why the connection was lost; the log line ties it to the
    // entitlement. It is polled because another process writes it.
    ASSERT_TRUE(waitUntil([&] { return occurrences("does not have database entitlement") >= 1; }, 20s)) << log();
    connection->cancel();
}

// Rows that pass what one answer carries, seeded by the tool: the agent
// tells its peer so at once, and a range that fits is still answered.
TEST_F(ChatStoreAgentE2ETest, ARangeTooLargeForOneAnswerIsRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startSystem(true));
    // Unlocked before the first connection, so the agent started later does not wait for a first
    // unlock and exit at it.
    ASSERT_EQ(call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode)}),
              ks::kKeyStoreSuccess);
    Value::Array rows;
    // Five texts of 4,000,000 bytes make 20,000,000 for the full range, which is refused; the
    // range up to 2 carries two of them, 8,000,000 bytes, and is answered.
    for (int i = 1; i <= 5; ++i)
        rows.push_back(Value(Value::Dictionary{{"guid", "big" + std::to_string(i)},
                                               {"text", std::string(4'000'000, 'x')}}));
    const std::string seed = root.path() + "/big.plist";
    ASSERT_TRUE(plist::writeFileAtomically(seed, Value(Value::Dictionary{{"messages", Value(rows)}}),
                                           plist::Format::Binary));
    ASSERT_EQ(run({"seed", seed}), 0);

    auto connection = connect();
    auto range = [&](int64_t to) {
        return connection->sendWithReplySync(
            Value(Value::Dictionary{{"selector", "messagesBetween"}, {"from", 0}, {"to", to}}), 20s);
    };
    Value refused = range(5);
    EXPECT_FALSE(refused.contains("messages"));
    EXPECT_EQ(refused.get("error") ? refused.get("error")->intValue() : 0, EMSGSIZE)
        << refused.description().substr(0, 200) << log();
    // Sent on the same connection, which shows that the refusal left it usable.
    Value answered = range(2);
    ASSERT_TRUE(answered.get("messages") && answered.get("messages")->isArray())
        << answered.description().substr(0, 200) << log();
    EXPECT_EQ(answered.get("messages")->asArray()->size(), 2u);
    connection->cancel();
}

}  // namespace
