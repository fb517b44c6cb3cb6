/*
 * Runs the plug-in service end to end inside the test program: a daemon listens under a service
 * name, a client connection sends it requests, and it loads the test plug-in and runs its classes.
 * FakeAssistant is exported on that same connection, so whatever a running plug-in asks of the
 * assistant comes back to the test. The loaded plug-in, its counters and the analytics and trace
 * records outlast a single test, so tests clear them or compare with a count taken beforehand.
 * Requests without a reply are followed by polling for their effect.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "assistant/services/host/plugin_loading.h"
#include "assistant/services/host/service_daemon.h"
#include "assistant/services/host/tests/host_fixture.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/bundle/bundle.h"
#include "platform/kdebug/kdebug.h"
#include "platform/proxy/connection.h"

using namespace assistant;
using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::Id;
namespace fs = std::filesystem;

namespace {

// Null and objects that are not strings both read as "(null)", which is how a missing anchor shows
// up in the recorded chunks.
std::string str(const Id &o) {
    auto s = platform::runtime::cast<platform::runtime::QFString>(o);
    return s ? s->string() : std::string("(null)");
}
Id qstr(const std::string &s) { return std::make_shared<platform::runtime::QFString>(s); }
Id qbool(bool b) { return std::make_shared<platform::runtime::QFNumber>(b); }

// The assistant daemon's side, as the test plays it.
class FakeAssistant : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FakeAssistant, platform::runtime::QFObject)
    using FlagReply = std::function<void(Id)>;

    // The service's calls need not arrive on the test's thread, so the methods below take this
    // before they touch chunks, held, lastCommand or stuck.
    std::mutex mutex;
    std::vector<std::string> chunks;  // "pre>post:updates/deletes@validity"
    bool locked = false, answer = true;
    // Keeping a reply here instead of letting it be destroyed leaves the question open until
    // TearDown, so the helper has to run into its own timeout.
    std::vector<FlagReply> held;  // replies it never gives
    std::atomic<int> dismissed{0};
    std::vector<std::string> stuck;
    Value lastCommand;

    // Turns one chunk into one comparable line: no pre-anchor, post-anchor 100, 100 updates, no
    // deletes and validity v1 become "(null)>100:100/0@v1". The request UUID is ignored.
    void syncChunks(Id pre, Id post, Id updates, Id deletes, Id validity, Id, FlagReply reply) {
        auto count = [](const Id &a) {
            auto arr = platform::runtime::cast<platform::runtime::QFArray>(a);
            return arr ? arr->count() : 0;
        };
        std::lock_guard lock(mutex);
        chunks.push_back(str(pre) + ">" + str(post) + ":" + std::to_string(count(updates)) + "/" +
                         std::to_string(count(deletes)) + "@" + str(validity));
        // The flag means stop, so false lets the sync go on to its next chunk.
        reply(qbool(false));
    }
    // Just this one URL counts as opened; a different one is answered with false.
    void openURLReply(Id url, FlagReply reply) { answerOrHold(std::move(reply), str(url) == "app://open"); }
    void dismissAssistant() { ++dismissed; }
    void getLockStateWithReply(FlagReply reply) { answerOrHold(std::move(reply), locked); }
    // The lock ends with the inner block, so the completion runs without holding the mutex. The
    // answer is a fixed Pong with no error, whatever the command was.
    void handleCommandCompletion(Id command, std::function<void(Id, Id)> completion) {
        {
            std::lock_guard lock(mutex);
            lastCommand = platform::archive::valueFromObject(command).value_or(Value());
        }
        completion(platform::archive::objectFromValue(Value(Value::Dictionary{{"class", Value("Pong")}})), nullptr);
    }
    // The answer given is true, so a false seen by a test is the helper's own fallback and not
    // this reply.
    void getTimeoutSuspendedWithReply(FlagReply reply) { answerOrHold(std::move(reply), true); }
    void assistantServiceWillCrashForStuckSyncPluginAtPath(Id path) {
        std::lock_guard lock(mutex);
        stuck.push_back(str(path));
    }

  private:
    // With answer cleared the reply is stored and not called, which plays an assistant that hears
    // the question and stays silent.
    void answerOrHold(FlagReply reply, bool flag) {
        std::lock_guard lock(mutex);
        if (answer) reply(qbool(flag));
        else held.push_back(std::move(reply));
    }
};

// Calls from the service arrive by selector, so each string must match the one that is sent. Its
// colons match the method's parameters, with the reply block last.
PLATFORM_RUNTIME_REGISTER(FakeAssistant) {
    c.method<&FakeAssistant::syncChunks>("syncChunksWithPreAnchor:postAnchor:updates:deletes:validity:forRequestUUID:reply:");
    c.method<&FakeAssistant::openURLReply>("openURL:reply:");
    c.method<&FakeAssistant::dismissAssistant>("dismissAssistant");
    c.method<&FakeAssistant::getLockStateWithReply>("getLockStateWithReply:");
    c.method<&FakeAssistant::handleCommandCompletion>("handleCommand:completion:");
    c.method<&FakeAssistant::getTimeoutSuspendedWithReply>("getTimeoutSuspendedWithReply:");
    c.method<&FakeAssistant::assistantServiceWillCrashForStuckSyncPluginAtPath>(
        "assistantServiceWillCrashForStuckSyncPluginAtPath:");
}

// Success without a response is error 0 with answered true. A call that failed on the connection
// or ran out of time also has error 0, and just answered tells the two apart.
struct CommandResult {
    std::optional<Value> response;
    int64_t error = 0;  // the VFError code, 0 for none
    bool answered = false;
};

// Installs the plug-in and the entitlement once per suite, then gives each test its own daemon,
// connection and fake assistant. Requests go out through service(), command() or action().
class ServiceHostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto &root = corvel::testing::processTempRoot();
        // The silent-assistant fixture derives from this one and is a suite of its own, so this
        // function can run twice in a process. The null checks keep the strings already made.
        if (!plugins_) plugins_ = new std::string(platform::assistant::VFServicePluginsURL());
        if (!bundle_) bundle_ = new std::string(*plugins_ + "/" + voicesynctest::kBundleName);
        voicesynctest::installTestBundle(*bundle_, VOICESYNC_TEST_PLUGIN_PATH);
        platform::bundle::addAllowedDirectory(*plugins_);
        // The entitlement is granted to this very executable, found through /proc/self/exe,
        // because the test program is the client that connects to the service.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::read_symlink("/proc/self/exe").string(),
                    {{platform::assistant::kAssistantServiceEntitlement, Value(true)}}}}));
    }

    void SetUp() override {
        static std::atomic<int> serial{0};
        ASServiceDaemon::Options options;
        // The process id separates test programs running at the same time, and the serial number
        // separates the daemons of one run.
        options.serviceName = "com.ovrin.test.voicesync." + std::to_string(getpid()) + "." + std::to_string(++serial);
        options.helperTimeout = helperTimeout_;
        // Records the status instead of ending the test program; exitStatus_ stays at -1 for as
        // long as the daemon has not asked to exit.
        options.exitHandler = [this](int status) { exitStatus_ = status; };
        platform::Error error;
        daemon_ = ASServiceDaemon::create(options, &error);
        ASSERT_TRUE(daemon_) << error.description();
        daemon_->resume();
        serviceName_ = options.serviceName;
        connect();
    }
    // Kept apart from SetUp so that a test can close its connection and open another to the same
    // daemon. The exported interface and object are set before resume(), so the assistant's side
    // is in place when the first question arrives.
    void connect() {
        connection_ = platform::proxy::Connection::createWithServiceName(serviceName_);
        connection_->setRemoteObjectInterface(platform::assistant::providerServiceInterface());
        connection_->setExportedInterface(platform::assistant::providerServiceDelegateInterface());
        connection_->setExportedObject(fake_);
        connection_->resume();
    }
    // Held replies are let go first, while their connection still stands; then the connection is
    // closed, and the daemon goes last.
    void TearDown() override {
        {
            std::lock_guard lock(fake_->mutex);
            fake_->held.clear();
        }
        connection_->invalidate();
        daemon_.reset();
    }

    std::shared_ptr<platform::proxy::RemoteProxy> service() { return connection_->remoteObjectProxy(); }

    // Sends one command and blocks until its reply or for at most 30 seconds. The promise is
    // shared with the reply block, so a reply that comes after the wait has ended still has
    // somewhere to go.
    CommandResult command(const std::string &path, const std::string &cls, Value::Dictionary properties) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        Value info(Value::Dictionary{{"class", Value("Test")}, {"properties", Value(std::move(properties))}});
        service()->callWithReply("doCommandForServicePath:className:infoDictionary:reply:"_sel,
                                 {qstr(path), qstr(cls), platform::archive::objectFromValue(info)},
                                 [promise](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                                     CommandResult r;
                                     r.answered = !error;
                                     // The reply carries three values, of which the first is the
                                     // response and the third the error; both may be null.
                                     if (results.size() == 3) {
                                         if (results[0]) r.response = platform::archive::valueFromObject(results[0]);
                                         if (auto e = platform::runtime::cast<platform::archive::QFError>(results[2]))
                                             r.error = e->code();
                                     }
                                     promise->set_value(r);
                                 });
        auto future = promise->get_future();
        // Running out of time gives a default result, with answered false.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
        return future.get();
    }
    // Runs the plug-in's VSTCommand, which picks its behaviour by the "action" property; an
    // "action" already in more is replaced.
    CommandResult action(const std::string &name, Value::Dictionary more = {}) {
        more["action"] = Value(name);
        return command(*bundle_, "VSTCommand", std::move(more));
    }
    // Gives the value's description, so a string comes back with its quotes, as in "\"Hello\"",
    // and a flag as true or false. A missing response and a missing key both give "(none)".
    static std::string answerOf(const CommandResult &r, const char *key) {
        const Value *v = r.response ? r.response->get(key) : nullptr;
        return v ? v->description() : "(none)";
    }

    static std::string *plugins_, *bundle_;
    // Long enough for an answer from a loaded machine to arrive in time.
    std::chrono::nanoseconds helperTimeout_ = std::chrono::seconds(10);
    std::string serviceName_;
    std::shared_ptr<FakeAssistant> fake_ = std::make_shared<FakeAssistant>();
    std::shared_ptr<ASServiceDaemon> daemon_;
    std::shared_ptr<platform::proxy::Connection> connection_;
    std::atomic<int> exitStatus_{-1};
};
std::string *ServiceHostTest::plugins_ = nullptr;
std::string *ServiceHostTest::bundle_ = nullptr;

TEST_F(ServiceHostTest, CommandsReplyWithWhatThePluginAnswers) {
    struct Case {
        const char *cls, *action;
        int64_t error;
        const char *key;  // a key the response must hold, or null for no response
    };
    // "nothing" succeeds without a response, while "bad" fails with 102. A class that does not
    // exist gets 100, and so does VSTSync, a class that is there but serves syncs.
    for (const Case &c : {Case{"VSTCommand", "echo", 0, "echo"}, Case{"VSTCommand", "nothing", 0, nullptr},
                          Case{"VSTCommand", "bad", 102, nullptr}, Case{"VSTCommand", "dax", 0, "class"},
                          Case{"VSTCommand", "later", 0, "later"}, Case{"VSTPlainCommand", "", 0, "plain"},
                          Case{"VSTIdleCommand", "", 100, nullptr}, Case{"VSTSync", "", 100, nullptr},
                          Case{"NoSuchClass", "", 100, nullptr}}) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.action);
        CommandResult r = command(*bundle_, c.cls, {{"action", Value(c.action)}});
        // Checked first, because a call that timed out also has error 0 and no response and would
        // pass for the "nothing" case.
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.error, c.error);
        if (c.key) {
            ASSERT_TRUE(r.response);
            EXPECT_TRUE(r.response->get(c.key)) << r.response->description();
        } else {
            EXPECT_FALSE(r.response);
        }
    }
    // The undefined class was looked for once its bundle had loaded.
    EXPECT_TRUE(platform::bundle::Bundle::bundleWithPath(*bundle_)->isLoaded());
    // The extra quotes are part of the expected text, since answerOf compares descriptions.
    EXPECT_EQ(answerOf(command(*bundle_, "VSTCommand", {{"action", Value("dax")}}), "class"), "\"CommandSucceeded\"");
    // Each reply goes out before its command stops counting.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return daemon_->monitor()->keepAliveCount() == 0; }));
}

TEST_F(ServiceHostTest, PathsOutsideThePluginFolderAreRefused) {
    const std::string outside = fs::path(*plugins_).parent_path().string() + "/Outside";
    // Complete, loadable bundles are put outside the folder, so a refusal comes from the path and
    // not from a bundle that is missing or broken.
    voicesynctest::installTestBundle(outside + "/VoiceSyncTest.bundle", VOICESYNC_TEST_PLUGIN_PATH);
    // This sibling's path starts with the same characters as the plug-in folder's, so a plain text
    // prefix comparison would let it through.
    voicesynctest::installTestBundle(*plugins_ + "-evil/VoiceSyncTest.bundle", VOICESYNC_TEST_PLUGIN_PATH);
    std::error_code ec;
    // The link lies inside the plug-in folder but leads out of it, so the check has to follow
    // links. An error, such as a link that already exists, is ignored through ec.
    fs::create_directory_symlink(outside + "/VoiceSyncTest.bundle", *plugins_ + "/Linked.bundle", ec);
    // The rest of the list covers a climb with "..", the plug-in folder itself, a relative path
    // and an empty one.
    for (const std::string &path : {*plugins_ + "/../Outside/VoiceSyncTest.bundle", *plugins_ + "/Linked.bundle",
                                    *plugins_ + "-evil/VoiceSyncTest.bundle", *plugins_, std::string("relative.bundle"),
                                    std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(_ASIsBundlePathAllowed(path));
        CommandResult r = command(path, "VSTCommand", {{"action", Value("echo")}});
        EXPECT_EQ(r.error, 100);
        EXPECT_FALSE(r.response);
    }
    // An error reply alone would not show that the plug-in's code stayed out of the process, so
    // the bundles are asked too.
    EXPECT_FALSE(platform::bundle::Bundle::bundleWithPath(outside + "/VoiceSyncTest.bundle")->isLoaded());
    EXPECT_FALSE(platform::bundle::Bundle::bundleWithPath(*plugins_ + "-evil/VoiceSyncTest.bundle")->isLoaded());
    // A path that is merely spelled differently is still allowed once "/./" is resolved.
    EXPECT_TRUE(_ASIsBundlePathAllowed(*plugins_ + "/./" + voicesynctest::kBundleName));
}

TEST_F(ServiceHostTest, HelperAsksTheAssistantDaemon) {
    // The lock state is asked with both values, so a fixed answer in the helper could not pass.
    fake_->locked = true;
    EXPECT_EQ(answerOf(action("lock"), "locked"), "true");
    fake_->locked = false;
    EXPECT_EQ(answerOf(action("lock"), "locked"), "false");
    EXPECT_EQ(answerOf(action("timeoutSuspended"), "suspended"), "true");
    EXPECT_EQ(answerOf(action("openURL", {{"url", Value("app://open")}}), "opened"), "true");
    EXPECT_EQ(answerOf(action("openURL", {{"url", Value("")}}), "opened"), "false");
    // The plug-in sends the command Ping through its helper; the fake records it and answers Pong,
    // which travels back inside the plug-in's own response.
    CommandResult forwarded = action("forward");
    EXPECT_EQ(answerOf(forwarded, "error"), "0");
    ASSERT_TRUE(forwarded.response && forwarded.response->get("response"));
    EXPECT_EQ(forwarded.response->get("response")->get("class")->stringValue(), "Pong");
    {
        std::lock_guard lock(fake_->mutex);
        EXPECT_EQ(fake_->lastCommand.get("class")->stringValue(), "Ping");
    }
    // This is the same code that HelperOfADroppedConnection gets for a null command.
    EXPECT_EQ(answerOf(action("forwardBad"), "error"), "11");
    action("dismiss");
    // Dismissing has no reply to wait for, so the fake's counter is polled.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return fake_->dismissed == 1; }));
    platform::assistant::VFPreferences::setLanguageCode("en-US");
    EXPECT_EQ(answerOf(action("string", {{"key", Value("greeting")}}), "string"), "\"Hello\"");
    // A key without a string gives false here; the key itself is not passed off as the text.
    EXPECT_EQ(answerOf(action("string", {{"key", Value("nope")}}), "string"), "false");
}

// An assistant daemon that does not answer: the waits end, a lock state
// counts as locked.
class ServiceHostSilentAssistantTest : public ServiceHostTest {
  protected:
    // Set in the constructor because SetUp copies the timeout into the daemon's options, and a
    // later change would not reach them. The short wait keeps a test that always runs into it
    // quick.
    ServiceHostSilentAssistantTest() { helperTimeout_ = std::chrono::milliseconds(50); }
};

TEST_F(ServiceHostSilentAssistantTest, HelperGivesUpOnAnUnansweredQuestion) {
    fake_->answer = false;
    // The fake would say unlocked if it answered, so the "true" below can come just from the
    // fallback.
    fake_->locked = false;
    EXPECT_EQ(answerOf(action("lock"), "locked"), "true");
    EXPECT_EQ(answerOf(action("timeoutSuspended"), "suspended"), "false");
    EXPECT_EQ(answerOf(action("openURL", {{"url", Value("app://open")}}), "opened"), "false");
}

TEST_F(ServiceHostTest, HelperOfADroppedConnection) {
    // An empty weak pointer stands for a connection that is already gone, so the helper has nobody
    // to ask.
    auto client = ASServiceClient::create(std::weak_ptr<platform::proxy::Connection>(), daemon_->monitor());
    EXPECT_TRUE(client->isDeviceLockedWithPasscode());
    EXPECT_FALSE(client->isTimeoutSuspended());
    EXPECT_FALSE(client->openSensitiveURL("app://open"));
    // The lambdas tell the outcomes apart: -1 is a completion without an error, and a code still 0
    // after the first call would mean that the completion never ran. The values are read straight
    // after each call, so the completion must run before the call returns.
    int64_t code = 0;
    client->handleCommandCompletion(std::make_shared<platform::assistant::VABaseCommand>("Ping", Value::Dictionary{}),
                                    [&](Id, std::optional<platform::Error> e) { code = e ? e->code() : -1; });
    EXPECT_EQ(code, 7);
    // The connection is gone here as well, yet the code is 11 and not 7: a missing command is
    // reported ahead of a missing connection.
    client->handleCommandCompletion(nullptr, [&](Id, std::optional<platform::Error> e) { code = e ? e->code() : -1; });
    EXPECT_EQ(code, 11);
    bool stop = false;
    client->sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        std::nullopt, "1", {}, {}, "v", nullptr, [&](bool s) { stop = s; });
    // With nobody left to receive chunks the reply says stop, which ends the sync instead of
    // letting it gather more.
    EXPECT_TRUE(stop);
}

TEST_F(ServiceHostTest, CommandsOfOneBundleNeverOverlap) {
    std::vector<std::future<CommandResult>> results;
    // Each call blocks for its reply, so each gets a thread. Without launch::async they could be
    // deferred and run one after another in get(), and would then never have a chance to overlap.
    for (int i = 0; i < 4; ++i) results.push_back(std::async(std::launch::async, [this] { return action("slow"); }));
    // The plug-in reports the highest number of commands it has seen running together; 1 means
    // that each waited for the one before.
    for (auto &f : results) EXPECT_EQ(answerOf(f.get(), "maxRunning"), "1");
}

TEST_F(ServiceHostTest, ACommandRunsBesideASyncOfItsBundle) {
    auto bundle = platform::bundle::Bundle::bundleWithPath(*bundle_);
    // The daemon runs in this same process, so the functions found here act on the same loaded
    // plug-in as its requests. The bundle has to be loaded before they can be looked up.
    ASSERT_TRUE(bundle->load());
    auto *held = bundle->functionNamed<bool()>("voiceSyncTestHeld");
    auto *release = bundle->functionNamed<void()>("voiceSyncTestRelease");
    ASSERT_TRUE(held && release);
    auto info = std::make_shared<platform::assistant::VFSyncInfo>();
    // With this key the plug-in's sync stays inside its work until voiceSyncTestRelease is called.
    info->key = "hold";
    auto synced = std::make_shared<std::promise<void>>();
    service()->callWithReply("beginSyncForServicePath:className:requestUUID:info:reply:"_sel,
                             {qstr(*bundle_), qstr("VSTSync"), nullptr, info},
                             [synced](const std::vector<Id> &, const std::optional<platform::Error> &) {
                                 synced->set_value();
                             });
    // The command may go out only once the sync is really being held; sent earlier, it could
    // finish before the sync began and prove nothing.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return held(); }, std::chrono::seconds(30)));
    // If commands had to queue behind the sync, this one would run out of time and give "(none)",
    // as the release comes after it.
    EXPECT_NE(answerOf(action("echo"), "echo"), "(none)");
    release();
    EXPECT_EQ(synced->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ServiceHostTest, ACommandIsRecordedForAnalyticsAndTracing) {
    platform::assistant::VFAnalytics::clearRecordedEvents();
    // The trace record keeps only its newest events: the counts start from
    // an empty one, or a full record would stop them growing.
    platform::kdebug::clearRecordedEvents();
    // Taken before the command, so that the checks at the end can ask for exactly one more of
    // each.
    const size_t performs = platform::kdebug::countOfCode(0x2B100568);
    const size_t completions = platform::kdebug::countOfCode(0x2B10056C);
    action("nothing");
    std::vector<int64_t> types;
    // The events may still be arriving after the reply, so the list is rebuilt on each poll.
    // Comparing sets ignores order and repeats, but fails on a missing type or one not listed.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        types.clear();
        for (const auto &e : platform::assistant::VFAnalytics::recordedEvents())
            if (e.context.get("class") && e.context.get("class")->stringValue() == "VSTCommand") types.push_back(e.type);
        return std::set<int64_t>(types.begin(), types.end()) ==
               std::set<int64_t>{403, 404, 4104, 4106, 4107, 4108, 4109, 4110};
    }));
    // Received, loaded, handed to its queue (before or after the load),
    // performed, completed. (The command before may still log its 4106.)
    auto at = [&](int64_t t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
    // at() gives the position of the first event of a type, so the earliest one counts where a
    // type was logged twice.
    EXPECT_LT(at(4107), at(403));
    EXPECT_LT(at(403), at(4108));
    EXPECT_LT(at(4108), at(404));
    EXPECT_EQ(platform::kdebug::countOfCode(0x2B100568), performs + 1);
    EXPECT_EQ(platform::kdebug::countOfCode(0x2B10056C), completions + 1);
}

TEST_F(ServiceHostTest, SyncSnapshotClearingAndMaintenanceReachThePlugin) {
    using Stats = void(int *, int *, int *, int *, int *);
    auto bundle = platform::bundle::Bundle::bundleWithPath(*bundle_);
    ASSERT_TRUE(bundle->load());
    auto *stats = bundle->functionNamed<Stats>("voiceSyncTestStats");
    ASSERT_TRUE(stats);
    int maxRunning, clears, maintenance, ended, created;
    // The counters belong to the loaded plug-in and may have been raised by earlier tests, so the
    // checks below look at differences from these values.
    stats(&maxRunning, &clears, &maintenance, &ended, &created);

    auto info = std::make_shared<platform::assistant::VFSyncInfo>();
    // The key makes the plug-in offer 250 changes.
    info->key = "items-250";
    info->validity = "v1";
    std::promise<void> synced;
    service()->callWithReply("beginSyncForServicePath:className:requestUUID:info:reply:"_sel,
                             {qstr(*bundle_), qstr("VSTSync"), nullptr, info},
                             [&](const std::vector<Id> &, const std::optional<platform::Error> &) { synced.set_value(); });
    ASSERT_EQ(synced.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard lock(fake_->mutex);
        // With the default batch of 100, 250 changes go out as 100, 100 and 50. Each chunk begins
        // at the anchor where the one before ended, and the first has none because the request
        // named no anchor.
        EXPECT_EQ(fake_->chunks,
                  (std::vector<std::string>{"(null)>100:100/0@v1", "100>200:100/0@v1", "200>250:50/0@v1"}));
    }

    std::promise<Id> snapshot;
    service()->callWithReply("fetchCurrentSyncSnapshotForServicePath:className:key:completion:"_sel,
                             {qstr(*bundle_), qstr("VSTSync"), qstr("lists")},
                             [&](const std::vector<Id> &r, const std::optional<platform::Error> &) {
                                 snapshot.set_value(r.empty() ? nullptr : r[0]);
                             });
    auto got = platform::runtime::cast<platform::assistant::VFSyncSnapshot>(snapshot.get_future().get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, "lists");

    // Clearing is sent without a reply, so its effect is polled for further down, after the
    // maintenance calls.
    service()->call("clearDomainObjectsForServicePath:className:"_sel, {qstr(*bundle_), qstr("VSTClearing")});
    std::promise<void> maintained;
    service()->callWithReply("runMaintenanceWorkForServicePath:className:completion:"_sel,
                             {qstr(*bundle_), qstr("VSTMaintenance")},
                             [&](const std::vector<Id> &, const std::optional<platform::Error> &) { maintained.set_value(); });
    ASSERT_EQ(maintained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A class without maintenance completes at once.
    std::promise<void> nothing;
    service()->callWithReply("runMaintenanceWorkForServicePath:className:completion:"_sel,
                             {qstr(*bundle_), qstr("VSTSync")},
                             [&](const std::vector<Id> &, const std::optional<platform::Error> &) { nothing.set_value(); });
    ASSERT_EQ(nothing.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    int clears2 = 0;
    // Just the clear count is waited for; the other values go into throwaway variables and are
    // read again afterwards.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        int m, mm, e, c;
        stats(&m, &clears2, &mm, &e, &c);
        return clears2 == clears + 1;
    }));
    int m2, c2, mt2, e2, cr2;
    stats(&m2, &c2, &mt2, &e2, &cr2);
    // Two maintenance requests were made, but the count rises by one, since VSTSync has no
    // maintenance to run.
    EXPECT_EQ(mt2, maintenance + 1);
    EXPECT_EQ(e2, ended + 1);  // the sync ended; the snapshot did not end one
}

TEST_F(ServiceHostTest, PreheatLoadsWithoutInstancesAndASnapshotWithoutCompletionLoadsNothing) {
    using Stats = void(int *, int *, int *, int *, int *);
    platform::assistant::VFAnalytics::clearRecordedEvents();
    const size_t loadsBefore = platform::kdebug::countOfCode(0x2B100560);
    // Straight to the client, as only an in-process caller can leave the completion out.
    auto client = ASServiceClient::create(connection_, daemon_->monitor());
    client->fetchCurrentSyncSnapshotForServicePathClassNameKeyCompletion(qstr(*bundle_), qstr("VSTSync"), qstr("k"),
                                                                         nullptr);
    // The empty block has to wait its turn on the bundle's queue, so work the snapshot request had
    // put there would be done before the loads are counted.
    _ASQueueForBundlePath(*bundle_, QualityOfService::Utility)->sync([] {});
    EXPECT_EQ(platform::kdebug::countOfCode(0x2B100560), loadsBefore);

    service()->call("preheatBundleForServicePath:"_sel, {qstr(*bundle_)});
    // Preheating has no reply; the 4110 event that carries a preheat_path is the sign that it has
    // taken place.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        for (const auto &e : platform::assistant::VFAnalytics::recordedEvents())
            if (e.type == 4110 && e.context.get("preheat_path")) return true;
        return false;
    }));
    auto bundle = platform::bundle::Bundle::bundleWithPath(*bundle_);
    ASSERT_TRUE(bundle->isLoaded());
    // The number of created instances comes from a function inside the plug-in, so it can be read
    // only once the bundle is loaded.
    int m, c, mt, e, created;
    bundle->functionNamed<Stats>("voiceSyncTestStats")(&m, &c, &mt, &e, &created);
    service()->call("preheatBundleForServicePath:"_sel, {qstr(*bundle_)});
    // Waits for what is already on the loading queue before the instance count is read again.
    bundleLoadingQueue()->sync([] {});
    int created2;
    bundle->functionNamed<Stats>("voiceSyncTestStats")(&m, &c, &mt, &e, &created2);
    EXPECT_EQ(created2, created);
}

TEST_F(ServiceHostTest, ConnectionsAreCountedAndTheLastClosingEndsNothing) {
    // A first command makes sure the connection is really in use before connections are counted.
    EXPECT_EQ(answerOf(action("echo"), "echo").empty(), false);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return daemon_->connectionCount() == 1; }));
    connection_->invalidate();
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return daemon_->connectionCount() == 0; }));
    // Still the initial value: the exit handler was not called when the last connection closed.
    EXPECT_EQ(exitStatus_, -1);
    // The daemon that lost its last client is still listening under the same name and takes a new
    // one.
    connect();
    EXPECT_EQ(answerOf(action("nothing"), "x"), "(none)");
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return daemon_->connectionCount() == 1; }));
}

}  // namespace
