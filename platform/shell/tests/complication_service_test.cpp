// The power-efficient timer runs on the dispatch clock: it fires once after
// its interval, and never once cancelled. The face's complications, set on
// the real corvel-shelld, are still on after it starts again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/ipc/service_address.h"
#include "platform/shell/app_states.h"
#include "platform/shell/complication_service.h"
#include "tests/support/test_support.h"

namespace {

using platform::shell::WHLSComplicationService;
using platform::shell::WHLSPowerEfficientTimer;
using namespace std::chrono_literals;

// Both timers share one serial queue and a test clock that moves only on advance(), so the test
// decides exactly when each falls due.
TEST(PowerEfficientTimer, FiresOnceAfterItsIntervalUnlessCancelled) {
    auto clock = platform::dispatch::TestClock::install();
    auto queue = platform::dispatch::Queue::createSerial("test.timer");
    std::atomic<int> fired{0}, cancelledFired{0};
    auto timer = WHLSPowerEfficientTimer::create(60, 5, "com.ovrin.test.timer", queue, [&] { ++fired; });
    auto cancelled = WHLSPowerEfficientTimer::create(60, 0, "com.ovrin.test.cancelled", queue, [&] { ++cancelledFired; });
    EXPECT_FALSE(timer->fireDate());
    timer->schedule();
    cancelled->schedule();
    ASSERT_TRUE(timer->fireDate());
    // The fire date is the 60-second interval alone, without the 5 passed beside it. Exact
    // equality works because the test clock has not moved since schedule().
    EXPECT_EQ(*timer->fireDate(), platform::dispatch::currentDateSinceReferenceDate() + 60);
    // Cancelling inside sync() means it has finished on the timers' own queue before the clock
    // moves.
    queue->sync([&] { cancelled->cancel(); });
    clock->advance(std::chrono::seconds(59));
    // An empty block on a serial queue returns only after the blocks queued before it, so a
    // handler wrongly queued at 59 seconds would already be counted.
    queue->sync([] {});
    EXPECT_EQ(fired, 0);
    // 59 + 7 = 66 seconds, past both the 60-second interval and 60 + 5.
    clock->advance(std::chrono::seconds(7));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return fired == 1; }));
    // Ten more intervals pass, which would expose a timer that repeats or a cancelled one that
    // still fires.
    clock->advance(std::chrono::seconds(600));
    queue->sync([] {});
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
    EXPECT_EQ(timer->serviceIdentifier(), "com.ovrin.test.timer");
}

// The shell's answer as a daemon hears it; nothing when it does not answer.
std::optional<bool> askActive(const std::string &bundleID) {
    std::mutex mutex;
    std::optional<bool> answer;
    // The reply may arrive on another thread, so the mutex guards the answer here, in the polling
    // below and in the final read.
    WHLSComplicationService::isComplicationActiveForBundleIdentifier(bundleID, [&](bool active) {
        std::lock_guard lock(mutex);
        answer = active;
    });
    // The wait's result is ignored: on a timeout the answer stays empty, and an empty optional
    // equals neither true nor false, so the callers' EXPECT_EQ fails.
    corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    });
    std::lock_guard lock(mutex);
    return answer;
}

TEST(ComplicationServiceDaemonTest, TheFacesComplicationsOutlastARestartOfTheShell) {
    corvel::testing::TempRoot root;
    // The policy grants this test's own executable the control entitlement, and is written before
    // the shell first starts.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{corvel::testing::selfPath(), {{platform::shell::kControlEntitlement, true}}}}));
    const std::string socket = platform::ipc::serviceSocketPath(platform::shell::kShellServiceName);
    auto startShell = [&] {
        auto shelld = corvel::testing::ChildProcess::start(CORVEL_SHELLD_PATH);
        // Waiting for the socket keeps later calls from racing the shell's startup. ASSERT_TRUE
        // cannot be used in a lambda that returns a value.
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::socketAccepting(socket); }));
        return shelld;
    };
    auto stopShell = [](corvel::testing::ChildProcess &shelld) {
        shelld.signal(SIGTERM);
        const auto status = shelld.wait(30s);
        ASSERT_TRUE(status);
        // WIFEXITED is false for a process killed by the signal, so the shell must handle SIGTERM
        // and exit with 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    };
    auto shelld = startShell();
    platform::Error error;
    // One app is switched on and then off, so the restart must preserve a removal as well as an
    // addition.
    for (const auto &[bundleID, active] : {std::pair{"com.example.kept", true}, std::pair{"com.example.dropped", true},
                                           std::pair{"com.example.dropped", false}})
        ASSERT_TRUE(WHLSComplicationService::setComplicationActive(bundleID, active, &error)) << error.description();
    EXPECT_EQ(askActive("com.example.kept"), true);
    // An empty identifier is no app's, and is refused.
    platform::Error refused;
    EXPECT_FALSE(WHLSComplicationService::setComplicationActive("", true, &refused));
    EXPECT_NE(refused.localizedDescription().find("bundleID and active needed"), std::string::npos)
        << refused.localizedDescription();
    // The shell still answers a query for the empty identifier, with false rather than silence.
    EXPECT_EQ(askActive(""), false);
    stopShell(shelld);

    // The first shell has already been waited for, so these answers come from a new process that
    // was told nothing since it started.
    shelld = startShell();
    EXPECT_EQ(askActive("com.example.kept"), true);
    EXPECT_EQ(askActive("com.example.dropped"), false);
    // An app that was never set reads the same as one switched off.
    EXPECT_EQ(askActive("com.example.never"), false);
    stopShell(shelld);
}

}  // namespace
