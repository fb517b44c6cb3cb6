/*
 * Installs a simulated kernel and a test dispatch clock for the whole process, then builds the
 * preferences, the monotonic clock and, on request, a core on top of them. environment() hands the
 * code under test callbacks that write into the fixture's members instead of reaching the system,
 * and the collecting ones share one mutex with the counting helpers. Objects bound to the serial
 * queue are reached through sync blocks on it. A test drives them with execute, run or onQueue,
 * settles so that queued work has run, and then reads what was collected.
 */
#pragma once
// A daemon core over simulated counters, on a queue of its own, under the
// dispatch test clock (so its delayed work waits for the test), with what
// it posts, records and shows collected.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/tm_simulated_kernel.h"
#include "system/time/daemon/daemon_core.h"
#include "tests/support/test_support.h"

namespace sys::testing {

// A derived fixture calls this SetUp before its own work and this TearDown after it, as
// NtpSourceTest does, because its objects use the kernel, queue and clock made here.
class CoreFixture : public ::testing::Test {
  protected:
    // The test clock and the kernel go in first, so that whatever the preferences and the
    // monotonic clock read or schedule while being created already meets the simulated ones.
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        testClock = platform::dispatch::TestClock::install();
        kernel = std::make_shared<TMSimulatedKernel>(kernelOptions());
        TMCommonSetKernel(kernel);
        // The sink captures the fixture, so TearDown takes it out again before the members it
        // writes to are destroyed.
        TMSetRecordSink([this](const platform::Value::Dictionary &r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        });
        queue = platform::dispatch::Queue::createSerial("com.ovrin.test.core");
        // Stored before the preferences object is made, so the value is already in the domain when
        // that object is created.
        setPreference("TMCommandHistorySize", platform::Value(int64_t{100}));
        prefs = TMPreferences::initWithDefaults(kTMPreferencesDomain, queue);
        clock = TMMonotonicClock::initWithSyncInterval(5.0);
    }
    void TearDown() override {
        if (core) {
            settle();
            // Released on its own queue, so that if this is the last reference the destructor runs
            // there and not beside a block that still uses the core.
            queue->sync([this] { core.reset(); });
        }
        // Waits for blocks already queued on the clock's queue, which could otherwise still run
        // after the sink and the kernel are gone.
        clock->workQ()->sync([] {});
        TMSetRecordSink(nullptr);
        TMCommonSetKernel(nullptr);
        testClock.reset();
        platform::log::setStderrEnabled(true);
    }
    // Called from SetUp before the kernel exists, so an override can't use the kernel, queue or
    // clock.
    virtual TMSimulatedKernel::Options kernelOptions() { return {}; }

    // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
    // prefix ends in a dot, so the bare assertion name "com.ovrin.clocksyncd.ntp" is not a job.
    static bool isNtpJob(const std::string &identifier) { return identifier.rfind("com.ovrin.clocksyncd.ntp.", 0) == 0; }

    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper but not
    // the test that called it.
    static void setPreference(const char *key, platform::Value value) {
        ASSERT_TRUE(platform::prefs::setValue(kTMPreferencesDomain, key, std::move(value)));
    }

    // Each call builds a new set of callbacks over the same members, so two users of it collect
    // into the same lists. The callbacks capture the fixture and must not be called after it is
    // destroyed.
    TMDaemonEnvironment environment() {
        TMDaemonEnvironment env;
        env.postSystemNotification = [this](const std::string &name) {
            std::lock_guard lock(mutex);
            posted.push_back(name);
        };
        env.takePowerAssertion = [this](const std::string &, const std::string &name, double timeout,
                                        const std::string &) -> std::optional<uint32_t> {
            std::lock_guard lock(mutex);
            // The NTP assertion gets id 8 and the others get 7, which is how the release callback
            // tells them apart. A refused request is counted too, so the counter gives the
            // requests made and not the assertions granted.
            if (name == "com.ovrin.clocksyncd.ntp") {
                ++ntpAssertions;
                if (refuseNtpAssertions) return std::nullopt;
                return 8;
            }
            // The cast drops the fraction of the timeout: a request "x" for 30.9 s is stored as
            // "x/30".
            assertions.push_back(name + "/" + std::to_string(static_cast<int>(timeout)));
            if (refuseAssertions) return std::nullopt;
            return 7;
        };
        env.releasePowerAssertion = [this](uint32_t id) {
            std::lock_guard lock(mutex);
            if (id == 8) ++releasedNtpAssertions;
            else ++releasedAssertions;
        };
        env.displayNotice = [this](const std::string &title, const std::string &) {
            std::lock_guard lock(mutex);
            notices.push_back(title);
        };
        // The NTP source's jobs and power assertions are kept apart from the
        // core's own.
        env.scheduleActivity = [this](const std::string &identifier, int64_t delay, int64_t grace,
                                      std::function<void(bool, uint64_t)> handler) {
            std::lock_guard lock(mutex);
            if (isNtpJob(identifier)) {
                // Keyed by identifier, so scheduling a job again replaces its delay and handler,
                // and the map shows the jobs as they stand now. The core's own requests are
                // instead appended in order below.
                ntpJobs[identifier] = {identifier, delay, grace};
                ntpJobHandlers[identifier] = std::move(handler);
                return;
            }
            scheduled.push_back({identifier, delay, grace});
            // Holds the handler of the latest request outside the NTP jobs; an earlier one is
            // overwritten.
            activityHandler = std::move(handler);
        };
        env.unregisterActivity = [this](const std::string &identifier) {
            std::lock_guard lock(mutex);
            if (isNtpJob(identifier)) {
                ntpJobs.erase(identifier);
                ntpJobHandlers.erase(identifier);
                return;
            }
            // Recorded without touching scheduled or activityHandler, so a test can still look at
            // the request and call its handler after the core has withdrawn it.
            unregistered.push_back(identifier);
        };
        // Nothing is delivered from here; the handler waits until a test calls postSystem with the
        // same name.
        env.observeSystemNotificationOnce = [this](const std::string &name,
                                                   std::shared_ptr<platform::dispatch::Queue> q,
                                                   std::function<void()> handler) {
            std::lock_guard lock(mutex);
            systemObservers.push_back({name, std::move(q), std::move(handler)});
        };
        // Stores the status and returns, so unlike after a real exit the caller runs on past this
        // call.
        env.exitProcess = [this](int status) {
            std::lock_guard lock(mutex);
            exitStatus = status;
        };
        env.hostUUID = [this] { return hostUUID; };
        // Answers the same for whatever host is asked, and reads the member at each call, so a
        // test can change the network while the code under test runs.
        env.reachabilityFlags = [this](const std::string &) -> std::optional<uint32_t> {
            std::lock_guard lock(mutex);
            return reachabilityFlags;
        };
        env.watchReachability = [this](const std::string &, std::shared_ptr<platform::dispatch::Queue> q,
                                       std::function<void(uint32_t)> handler) -> std::optional<uint64_t> {
            std::lock_guard lock(mutex);
            // There is room for one watcher: a second registration replaces the first, and
            // stopping clears it whatever handle is passed.
            reachabilityWatcher = {std::move(q), std::move(handler)};
            return uint64_t{42};
        };
        env.stopWatchingReachability = [this](uint64_t) {
            std::lock_guard lock(mutex);
            reachabilityWatcher = {};
        };
        // The fetch is kept and not answered. A test plays the server by calling the stored
        // handler, and the timing arguments are dropped.
        env.fetchNtpTime = [this](const std::string &host, const std::string &port, bool servicePort, int32_t attempts,
                                  double, long, long, NtpHandler handler) {
            std::lock_guard lock(mutex);
            ntpFetches.push_back({host, port, servicePort, attempts, std::move(handler)});
        };
        return env;
    }

    // Delivers a system-wide post to the observers waiting for it, on their
    // queues.
    void postSystem(const std::string &name) {
        // The due observers are moved out under the mutex and called after it is released. A
        // handler may well enter a callback of environment(), which locks the same non-recursive
        // mutex and would deadlock.
        std::vector<SystemObserver> due;
        {
            std::lock_guard lock(mutex);
            for (auto it = systemObservers.begin(); it != systemObservers.end();) {
                if (it->name == name) {
                    // Taken out of the list before it is called, so an observer fires once and has
                    // to register again for a further post.
                    due.push_back(std::move(*it));
                    it = systemObservers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // sync waits for the handler, so its direct effects are in place when this returns; work
        // it queues elsewhere still needs settle().
        for (auto &o : due) o.queue->sync(o.handler);
    }

    // Builds the core on its queue and settles, so a test starts with the start-up work behind it.
    // Records and posts made during start-up are already in the lists.
    void makeCore(platform::Value systemRules = defaultRules(),
                  platform::Value zoneRules = platform::Value::dictionary()) {
        TMDaemonCore::Options options;
        options.queue = queue;
        options.environment = environment();
        options.localCenter = &localCenter;
        queue->sync([&] {
            core = TMDaemonCore::initWithSystemRulesTimeZoneRulesMonotonicClockPreferences(
                systemRules, zoneRules, clock, prefs, options);
        });
        settle();
    }

    // Rules where every source counts, NTP best after the filter.
    static platform::Value defaultRules() {
        auto rule = [](int64_t available, int64_t unavailable, double initial) {
            return platform::Value(platform::Value::Dictionary{{"AvailableReliability", platform::Value(available)},
                                                               {"UnavailableReliability", platform::Value(unavailable)},
                                                               {"InitialUncertainty", platform::Value(initial)}});
        };
        // Lower numbers rank first: the synthesizer at 1 comes before NTP at 3, and NTP falls to
        // 13 when unavailable, still ahead of a source under Default at 40.
        return platform::Value(platform::Value::Dictionary{{"Default", rule(40, 60, 1.0)},
                                                           {"TMTimeSynthesizer", rule(1, 1, 0)},
                                                           {"NTP", rule(3, 13, 0.001)}});
    }

    // Until the work the core handed to the clock and to itself has run.
    void settle() {
        // Work can hop between the two queues, and one round sees a hop from the clock's queue to
        // the core's but not the way back. Repeating it lets long chains run out, without a test
        // for idleness. The test clock is not moved, so delayed work keeps waiting.
        for (int i = 0; i < 64; ++i) {
            clock->workQ()->sync([] {});
            queue->sync([] {});
        }
    }

    // The result is default constructed and then assigned inside the block, so f must return a
    // default-constructible value; run() serves for functions that return nothing.
    template <class F>
    auto onQueue(F f) {
        decltype(f()) result;
        queue->sync([&] { result = f(); });
        return result;
    }
    void run(const std::function<void()> &f) { queue->sync(f); }

    struct Execution {
        // Kept apart from result because the handler may be called with no value: completed with
        // an empty result is an answer, not completed means the handler has not run.
        bool completed = false;
        std::optional<platform::Value> result;
    };
    // Executes a command through the entry and lets it settle.
    std::shared_ptr<Execution> execute(const platform::Value &command) {
        // The handler shares ownership, so a reply that arrives after this function returned still
        // writes to a live object.
        auto e = std::make_shared<Execution>();
        queue->sync([&] {
            core->executeCommandWithHandler(command, [e](const std::optional<platform::Value> &result) {
                e->completed = true;
                e->result = result;
            });
        });
        settle();
        return e;
    }

    // The claim is dated by the clock at the moment of the call, so advancing the kernel
    // afterwards ages it. Error and offset are independent: ntpClaim(0.01, 0.5) claims 10 ms while
    // being half a second off.
    platform::Value ntpClaim(double error = 0.01, double offset = 0) {
        return platform::Value(platform::Value::Dictionary{{"TMCommand", platform::Value("TMSetSourceTime")},
                                                           {"TMSource", platform::Value("NTP")},
                                                           {"TMCurrentTime", platform::Value(kernel->trueTime() + offset)},
                                                           {"TMTimeError", platform::Value(error)},
                                                           {"TMMachTime", platform::Value(clock->machTime())}});
    }

    // Takes the mutex itself, as postedCount does, so it must not be called by a test that already
    // holds it.
    size_t recordCount(int64_t type) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto &r : records)
            if (r.at("type").intValue() == type) ++n;
        return n;
    }
    size_t postedCount(const std::string &name) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto &p : posted)
            if (p == name) ++n;
        return n;
    }

    using NtpHandler = std::function<bool(int32_t, uint64_t, struct timeval, double, double, bool,
                                          const std::string &, const std::string &, int32_t)>;
    struct NtpFetch {
        std::string host, port;
        bool servicePort;
        int32_t attempts;
        // Its return value tells the fetch whether to go on to a further address.
        NtpHandler handler;
    };
    struct ReachabilityWatcher {
        std::shared_ptr<platform::dispatch::Queue> queue;
        // Empty while nobody watches, which is what tests check to see that watching has stopped.
        std::function<void(uint32_t)> handler;
    };
    struct SystemObserver {
        std::string name;
        std::shared_ptr<platform::dispatch::Queue> queue;
        std::function<void()> handler;
    };
    struct Scheduled {
        std::string identifier;
        // The delay is in seconds.
        int64_t delay, grace;
    };

    corvel::testing::TempRoot root;
    std::unique_ptr<platform::dispatch::TestClock> testClock;
    std::shared_ptr<TMSimulatedKernel> kernel;
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::shared_ptr<TMPreferences> prefs;
    std::shared_ptr<TMMonotonicClock> clock;
    // TearDown resets this explicitly. Left to the destructor it would be released after
    // localCenter, which is declared later and so destroyed earlier, although the core was given a
    // pointer to it.
    std::shared_ptr<TMDaemonCore> core;
    platform::notify::Center localCenter;
    platform::log::MemorySink sink;

    // Guards what the callbacks collect. It must not be held across a sync on the queue: a block
    // there that enters a callback would wait for the mutex while its holder waits for the block.
    std::mutex mutex;
    std::vector<platform::Value::Dictionary> records;
    std::vector<std::string> posted, assertions, notices, unregistered;
    std::vector<Scheduled> scheduled;
    std::function<void(bool, uint64_t)> activityHandler;
    std::vector<SystemObserver> systemObservers;
    std::vector<NtpFetch> ntpFetches;
    std::map<std::string, struct Scheduled> ntpJobs;
    std::map<std::string, std::function<void(bool, uint64_t)>> ntpJobHandlers;
    int ntpAssertions = 0, releasedNtpAssertions = 0;
    bool refuseNtpAssertions = false;
    uint32_t reachabilityFlags = 0x2;
    ReachabilityWatcher reachabilityWatcher;
    // Empty until an exit is asked for, so a status of 0 can be told from no exit.
    std::optional<int> exitStatus;
    std::vector<uint8_t> hostUUID = std::vector<uint8_t>(16, 0x5a);
    int releasedAssertions = 0;
    bool refuseAssertions = false;
};

}  // namespace sys::testing
