// The UI-trigger registry: providers register names with the shell, and a
// tool's trigger reaches the provider in its own process and comes back with
// its answer; only peers holding the trigger entitlement take part.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/shell_server.h"
#include "platform/shell/shell_services.h"
#include "platform/shell/ui_trigger.h"
#include "platform/shell/tests/dropping_shell.h"
#include "tests/support/test_support.h"

namespace platform::shell {
namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

using corvel::testing::selfPath;

// Runs the main queue until the future is ready (providers answer there).
template <class T>
T pump(std::future<T> &f) {
    while (f.wait_for(0ms) != std::future_status::ready) dispatch::RunLoop::main().runFor(5ms);
    // Reached once the future is ready. Blocking here any sooner would stop the main queue, and
    // with it the provider's answer that the future waits for.
    return f.get();
}

// Records what it was asked and answers as `answer` says. It also checks that the request comes on
// the main queue and carries the shared registration.
struct Provider : WHLSUIProvider {
    struct Heard {
        std::string name;
        Value dictionary;
    };
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const Value &dictionary, int64_t,
        const Completion &completion) override {
        EXPECT_TRUE(dispatch::RunLoop::main().isCurrent());
        EXPECT_EQ(registration, WHLSUITriggerRegistration::sharedInstance());
        std::lock_guard lock(mutex);
        // Noted before the answer is given, so a case that has the result in hand can rely on
        // count() including it.
        heard.push_back({name, dictionary});
        completion(answer, "heard " + name);
        completion(false, "twice");  // only the first answer counts
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return heard.size();
    }
    std::mutex mutex;
    std::vector<Heard> heard;
    bool answer = true;
};

class UITriggerTest : public ::testing::Test {
  protected:
    // Sender, provider and shell server all live in this test process, so the entitlement is
    // granted to the test's own executable. The policy is written before the server takes its
    // first peer. Without the entitlement the policy still lists the executable, with nothing
    // granted.
    void start(bool entitled) {
        Value::Dictionary e;
        if (entitled) e[kUITriggerEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
        auto listener = ipc::Listener::create(kShellServiceName, dispatch::Queue::createSerial("test.shell"));
        ASSERT_TRUE(listener);
        server_ = ShellServer::createWithListener(listener);
    }
    void TearDown() override {
        // The registration is shared by the process and outlives the case. It is reset before the
        // server goes, so it does not carry names or a retry into the next case.
        WHLSUITriggerRegistration::sharedInstance()->_reset();
        if (server_) server_->cancel();
    }
    // sendUITrigger waits for its answer, and the provider gives that answer on the main queue.
    // Sending from another thread while this one pumps the main queue avoids a deadlock.
    static std::optional<UITriggerResult> send(const std::string &name, const Value &dictionary = {}) {
        auto f = std::async(std::launch::async, [=] { return sendUITrigger(name, dictionary, 0); });
        return pump(f);
    }
    static bool listed(const std::string &name) {
        auto list = listUITriggers();
        // A list that could not be fetched counts as not listed. A wait for a name to vanish
        // therefore also ends if the shell stops answering.
        return list && std::any_of(list->begin(), list->end(), [&](const auto &t) { return t.first == name; });
    }

    // Declared before the server, so the temporary root is destroyed after it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<ShellServer> server_;
};

TEST_F(UITriggerTest, ATriggerReachesItsProviderAndComesBackWithItsAnswer) {
    start(true);
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "the shell's own process" : "another process");
        auto registry = WHLSUITriggerRegistration::sharedInstance();
        registry->_reset();
        // With the hub set, the registry talks to the server's hub within the process and not over
        // a connection. The rest of the loop is the same for both, so the two paths must behave
        // alike.
        if (local) registry->_setLocalHub(server_->uiTriggerHub());
        auto provider = std::make_shared<Provider>();
        registry->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.fire", "label = text");
        // Registration reaches the shell in its own time, so the name is polled for before
        // anything is sent to it.
        ASSERT_TRUE(waitUntil([] { return listed("com.example.fire"); }));
        auto list = listUITriggers();
        EXPECT_EQ(list->front().second, std::optional<std::string>("label = text"));

        auto result = send("com.example.fire", Value(Value::Dictionary{{"label", Value("Wake")}}));
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->message, "heard com.example.fire");
        ASSERT_EQ(provider->count(), 1u);
        EXPECT_EQ(provider->heard[0].dictionary.get("label")->stringValue(), "Wake");

        // The provider still gets this trigger; it is the answer that fails. That makes its second
        // request, which the last count relies on.
        provider->answer = false;
        EXPECT_FALSE(send("com.example.fire")->success);
        EXPECT_EQ(send("com.example.none")->message, "No provider for UI trigger com.example.none");

        // Another provider cannot take the name away; its holder can.
        registry->removeUIProviderWithUITriggerName(std::make_shared<Provider>(), "com.example.fire");
        EXPECT_EQ(registry->_names(), std::vector<std::string>{"com.example.fire"});
        registry->removeUIProviderWithUITriggerName(provider, "com.example.fire");
        // Removal also takes effect a little later, so the case waits for the name to go before
        // sending again.
        ASSERT_TRUE(waitUntil([] { return !listed("com.example.fire"); }));
        EXPECT_FALSE(send("com.example.fire")->success);
        // Two requests were heard: the one that succeeded and the one answered with false. The
        // unknown name and the send after the removal did not reach the provider.
        EXPECT_EQ(provider->count(), 2u);
    }
}

// A name refused says why: none given, or one too long for any provider.
TEST_F(UITriggerTest, ARefusedNameIsAnsweredWithItsReason) {
    start(true);
    const struct {
        std::string name;
        const char *said;
    } cases[] = {
        {"", "A UI trigger needs a name"},
        {std::string(kUITriggerNameMax + 1, 'a'), "A UI trigger's name is at most 512 bytes"},
    };
    // A refusal is an answer like any other: the result is present, with success false and the
    // reason as its message. An absent result would mean that no answer came.
    for (const auto &c : cases) {
        auto result = send(c.name);
        ASSERT_TRUE(result) << c.said;
        EXPECT_FALSE(result->success) << c.said;
        EXPECT_EQ(result->message, c.said);
    }
}

TEST_F(UITriggerTest, AProviderGoneOrItsProcessGoneAnswersNoProvider) {
    start(true);
    auto registry = WHLSUITriggerRegistration::sharedInstance();
    auto provider = std::make_shared<Provider>();
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.fire", std::nullopt);
    ASSERT_TRUE(waitUntil([] { return listed("com.example.fire"); }));
    // The registry does not keep the provider alive. The shell may still list the name, but the
    // trigger finds nobody and is answered as for an unknown one.
    provider.reset();
    EXPECT_EQ(send("com.example.fire")->message, "No provider for UI trigger com.example.fire");
    // The registrant's connection ends: the shell forgets its names.
    registry->_reset();
    ASSERT_TRUE(waitUntil([] { return !listed("com.example.fire"); }));
}

TEST_F(UITriggerTest, WithoutTheEntitlementNothingIsRegisteredOrSent) {
    start(false);
    auto registry = WHLSUITriggerRegistration::sharedInstance();
    auto provider = std::make_shared<Provider>();
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.fire", std::nullopt);
    Error error;
    // A refused list is an absent one with an error code, not an empty list, so a caller can tell
    // refusal from having no triggers.
    EXPECT_FALSE(listUITriggers(&error));
    EXPECT_EQ(error.code(), kShellErrorRefused);
    auto result = send("com.example.fire");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->message, std::string("missing entitlement '") + kUITriggerEntitlement + "'");
    // Gives the main queue a moment to deliver a request that should not exist. Without it the
    // zero count could just mean that nothing had run yet.
    dispatch::RunLoop::main().runFor(50ms);
    EXPECT_EQ(provider->count(), 0u);
}

// A shell that drops the registrant at once is told the names again only
// after a pause: a retry interval of none in the shell's defaults is not a
// pause, and the registrant keeps its second.
TEST_F(UITriggerTest, AZeroRetryIntervalStillPausesBeforeTellingTheShellAgain) {
    // Installed before the registry schedules its first retry, so that deadline lies on the test
    // clock and moves when the case advances it.
    auto clock = dispatch::TestClock::install();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), {{kUITriggerEntitlement, true}}}}));
    // An interval of zero would have the registry knock again without end, so it falls back on
    // kUITriggerRetryInterval.
    ASSERT_TRUE(prefs::setValue(kShellServicesDomain, kUITriggerRetryIntervalKey, Value(0.0)));
    corvel::testing::DroppingShell shell;
    ASSERT_TRUE(shell);
    auto provider = std::make_shared<Provider>();
    WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.fire",
                                                                                          std::nullopt);
    // Told once, and the next telling a second away.
    auto retryDue = [&](size_t told) {
        // Connections come and go on other queues in real time, so this polls. The test clock
        // stands still meanwhile, which lets the deadline be compared exactly. Requiring a single
        // pending deadline also catches a second retry running beside the first.
        return waitUntil([&] {
            return shell.arrivals().size() == told && clock->pendingDeadlines() == 1 &&
                   clock->nextDeadline() == clock->now() + kUITriggerRetryInterval;
        });
    };
    ASSERT_TRUE(retryDue(1)) << shell.arrivals().size() << " tellings, " << clock->pendingDeadlines() << " deadlines";
    clock->advance(kUITriggerRetryInterval);
    EXPECT_TRUE(retryDue(2)) << shell.arrivals().size() << " tellings, " << clock->pendingDeadlines() << " deadlines";
    // Reset while the clock is still installed, so no retry is left waiting on it, and before the
    // shell stops listening.
    WHLSUITriggerRegistration::sharedInstance()->_reset();
    shell.cancel();
}

// A reset ends the round of retries under way: the retry it had scheduled
// never tells the shell, and names registered after it keep their own pace,
// one telling an interval.
TEST_F(UITriggerTest, AResetCancelsTheRetryItHadScheduled) {
    auto clock = dispatch::TestClock::install();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), {{kUITriggerEntitlement, true}}}}));
    ASSERT_TRUE(prefs::setValue(kShellServicesDomain, kUITriggerRetryIntervalKey, Value(10.0)));
    // Must equal the preference just set. Ten seconds also differs from the default second, so the
    // check shows that the preference is used.
    constexpr auto interval = 10s;
    corvel::testing::DroppingShell shell;
    ASSERT_TRUE(shell);
    auto registry = WHLSUITriggerRegistration::sharedInstance();
    auto provider = std::make_shared<Provider>();
    // The shell was told `told` times, and only the next retry is due.
    auto retryDue = [&](size_t told) {
        return waitUntil([&] {
            return shell.arrivals().size() == told && clock->pendingDeadlines() == 1 &&
                   clock->nextDeadline() == clock->now() + interval;
        });
    };
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.before", std::nullopt);
    ASSERT_TRUE(retryDue(1));
    registry->_reset();
    // Checked without waiting: the reset itself has to take the scheduled retry off the clock.
    EXPECT_EQ(clock->pendingDeadlines(), 0u);

    // Half an interval sets the two rounds apart. The old retry was due at 10 seconds; the new
    // name is told at 5 and is next due at 15.
    clock->advance(interval / 2);
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.after", std::nullopt);
    ASSERT_TRUE(retryDue(2));
    // Past the moment of the retry before the reset, and on.
    for (size_t told = 3; told <= 4; ++told) {
        clock->advance(interval);
        ASSERT_TRUE(retryDue(told)) << shell.arrivals().size() << " tellings, " << clock->pendingDeadlines()
                                    << " deadlines";
    }
}

TEST_F(UITriggerTest, TheShellsTriggerVerbSendsTypedEntriesAndPrintsTheAnswer) {
    // Both executables need the entitlement: this test registers the provider, and the shell's
    // binary is also run as the tool that sends the trigger.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{kUITriggerEntitlement, true}}}, {CORVEL_SHELLD_PATH, {{kUITriggerEntitlement, true}}}}));
    // Registered before the shell runs: the name reaches it once it does,
    // told again every twentieth of a second here, not every second.
    ASSERT_TRUE(prefs::setValue(kShellServicesDomain, kUITriggerRetryIntervalKey, Value(0.05)));
    auto provider = std::make_shared<Provider>();
    WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(provider, "com.example.fire",
                                                                                          std::nullopt);
    auto shelld = ChildProcess::start(CORVEL_SHELLD_PATH);
    // An accepting socket shows that the shell is up. The name may come later, with the next
    // retry, so it is waited for separately.
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kShellServiceName)); }));
    ASSERT_TRUE(waitUntil([] { return listed("com.example.fire"); }));

    auto tool = [&](std::vector<std::string> args) {
        const std::string out = root_.path() + "/tool.out";
        auto run = ChildProcess::startWithOutputIn(out, CORVEL_SHELLD_PATH, args);
        // The tool ends after this process's provider has answered on the main queue, so the wait
        // for it goes to another thread while the main queue is pumped. pump returns after that
        // wait is over, so the reference to run stays good.
        auto f = std::async(std::launch::async, [&run] { return run.wait(20s); });
        auto status = pump(f);
        EXPECT_TRUE(status && WIFEXITED(*status));
        return std::make_pair(status ? WEXITSTATUS(*status) : -1, readFile(out));
    };
    // An entry is a key, an optional type after a colon, and a value. Without a type it is a
    // string, and the space in "Wake up" is kept.
    auto [code, text] = tool({"trigger", "com.example.fire", "label=Wake up", "count:int=3", "snooze:bool=1",
                              "time:date=1000000000"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "success: heard com.example.fire\n");
    ASSERT_EQ(provider->count(), 1u);
    const Value &d = provider->heard[0].dictionary;
    EXPECT_EQ(d.get("label")->stringValue(), "Wake up");
    EXPECT_EQ(d.get("count")->intValue(), 3);
    // The type is checked as well as the value, so a 1 sent as a number would not pass for a bool.
    EXPECT_TRUE(d.get("snooze")->isBool() && d.get("snooze")->boolValue());
    EXPECT_EQ(*d.get("time")->asDate(), Value::Date::fromUnixTime(1000000000));

    // An exit status of 2 marks an entry that cannot be read as its type, here "three" as an int.
    // A trigger that was sent and failed ends with 1, and one that succeeded with 0.
    EXPECT_EQ(tool({"trigger", "com.example.fire", "count:int=three"}).first, 2);
    auto [missing, said] = tool({"trigger", "com.example.none"});
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(said, "failure: No provider for UI trigger com.example.none\n");
    // Still one request: neither the malformed entry nor the unknown name reached the provider.
    EXPECT_EQ(provider->count(), 1u);
    shelld.signal(SIGTERM);
    auto status = shelld.wait(10s);
    // The shell must end by itself with status 0 when asked to terminate; being killed by the
    // signal would fail WIFEXITED.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace platform::shell
