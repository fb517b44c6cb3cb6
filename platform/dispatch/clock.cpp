#include "platform/dispatch/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/assert.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/runloop.h"

namespace platform::dispatch {

struct TestClock::State {
    // Held across taking an entry and firing it, so entries fire one at a
    // time in deadline order whichever thread moves the clock. Taken before
    // `mutex`, never after it.
    std::mutex fireMutex;
    mutable std::mutex mutex;
    MonotonicTime now;
    MonotonicTime dateAnchorTime;  // `now` when the date was last set
    Date dateAnchor;
    // Equal deadlines fire in the order they were armed.
    std::multimap<MonotonicTime, std::shared_ptr<detail::TimerEntry>> entries;
    uint64_t fires = 0;  // entries fired (or skipped as cancelled), ever
};

namespace {

std::mutex &installMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::shared_ptr<TestClock::State> &installedState() {
    static std::shared_ptr<TestClock::State> *s = new std::shared_ptr<TestClock::State>;
    return *s;
}
TestClock *installedClock = nullptr;  // under installMutex
std::atomic<bool> anyInstalled{false};

std::shared_ptr<TestClock::State> installed() {
    if (!anyInstalled.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(installMutex());
    return installedState();
}

// A deadline armed for a time the clock has already passed is due at once,
// as on a real clock. It cannot fire on the arming thread, which may hold
// locks its own firing takes; this thread fires it.
class DueFirer {
  public:
    static DueFirer &shared() {
        static DueFirer *f = new DueFirer;
        return *f;
    }
    void poke() {
        {
            std::lock_guard lock(mutex_);
            poked_ = true;
            if (!started_ && !startLocked()) return;
        }
        cv_.notify_one();
    }

  private:
    // When the system has no thread to give, the due entries wait on the
    // clock and the start is tried again shortly, on real time: the clock
    // may never move.
    bool startLocked() {
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error &) {
            if (!retryArmed_) {
                try {
                    detail::scheduleRealTimer(std::chrono::steady_clock::now() + kRetry, [this] {
                        {
                            std::lock_guard lock(mutex_);
                            retryArmed_ = false;
                        }
                        poke();
                    });
                    retryArmed_ = true;
                } catch (const std::system_error &) {
                    // No timer thread either: the next due entry or move of the clock fires them.
                }
            }
            return false;
        }
        started_ = true;
        return true;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return poked_; });
            poked_ = false;
            lock.unlock();
            detail::testClockFireDue();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool poked_ = false;
    bool started_ = false;
    bool retryArmed_ = false;
    static constexpr auto kRetry = std::chrono::milliseconds(10);
};

// The wall clock when no test clock is installed: the platform's system
// time, which follows the time the device was set to.
Date systemDate() { return platform::clock::now(); }

}  // namespace

MonotonicTime monotonicNow() {
    if (auto s = installed()) {
        std::lock_guard lock(s->mutex);
        return s->now;
    }
    return std::chrono::steady_clock::now();
}

Date currentDate() {
    if (auto s = installed()) {
        std::lock_guard lock(s->mutex);
        return s->dateAnchor + std::chrono::duration_cast<Date::duration>(s->now - s->dateAnchorTime);
    }
    return systemDate();
}

std::chrono::nanoseconds waitOfSeconds(double seconds) {
    constexpr double kFarthest = 100.0 * 365 * 86400;
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, kFarthest)));
}

double currentDateSinceReferenceDate() {
    // 2001-01-01T00:00:00Z is 978307200 seconds after the epoch.
    std::chrono::duration<double> sinceEpoch = currentDate().time_since_epoch();
    return sinceEpoch.count() - 978307200.0;
}

std::unique_ptr<TestClock> TestClock::install() { return install(systemDate()); }

std::unique_ptr<TestClock> TestClock::install(Date startDate) {
    auto state = std::make_shared<State>();
    state->now = std::chrono::steady_clock::now();
    state->dateAnchorTime = state->now;
    state->dateAnchor = startDate;
    std::unique_ptr<TestClock> clock(new TestClock(state));
    {
        std::lock_guard lock(installMutex());
        PLATFORM_ASSERT(installedClock == nullptr);
        installedState() = state;
        installedClock = clock.get();
        anyInstalled.store(true, std::memory_order_release);
    }
    detail::notifyAllLoops();
    return clock;
}

TestClock *TestClock::current() {
    std::lock_guard lock(installMutex());
    return installedClock;
}

TestClock::TestClock(std::shared_ptr<State> state) : state_(std::move(state)) {}

TestClock::~TestClock() {
    {
        std::lock_guard lock(installMutex());
        installedState() = nullptr;
        installedClock = nullptr;
        anyInstalled.store(false, std::memory_order_release);
    }
    std::multimap<MonotonicTime, std::shared_ptr<detail::TimerEntry>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->entries);
    }
    // A fire another thread is in the middle of ends before the clock does.
    { std::lock_guard fire(state_->fireMutex); }
    detail::notifyAllLoops();
}

void TestClock::advance(std::chrono::nanoseconds duration) {
    if (duration < std::chrono::nanoseconds::zero()) duration = std::chrono::nanoseconds::zero();
    if (detail::onMainThread()) {
        MonotonicTime target = now() + duration;
        if (RunLoop::main().runFor(duration) == RunLoop::RunResult::Stopped) {
            // A stop meant for someone's run: time still moves, and the stop
            // stays for that run.
            RunLoop::main().stop();
            detail::testClockAdvanceTo(target);
        }
        return;
    }
    detail::testClockAdvanceTo(now() + duration);
}

void TestClock::setCurrentDate(Date date) {
    std::lock_guard lock(state_->mutex);
    state_->dateAnchor = date;
    state_->dateAnchorTime = state_->now;
}

MonotonicTime TestClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

Date TestClock::date() const {
    std::lock_guard lock(state_->mutex);
    return state_->dateAnchor + std::chrono::duration_cast<Date::duration>(state_->now - state_->dateAnchorTime);
}

std::optional<MonotonicTime> TestClock::nextDeadline() const {
    std::lock_guard lock(state_->mutex);
    for (const auto &[deadline, entry] : state_->entries)
        if (!entry->cancelled.load(std::memory_order_acquire)) return deadline;
    return std::nullopt;
}

size_t TestClock::pendingDeadlines() const {
    std::lock_guard lock(state_->mutex);
    size_t n = 0;
    for (const auto &[deadline, entry] : state_->entries)
        if (!entry->cancelled.load(std::memory_order_acquire)) ++n;
    return n;
}

namespace detail {

bool testClockInstalled() { return anyInstalled.load(std::memory_order_acquire); }

bool testClockSchedule(MonotonicTime deadline, const std::shared_ptr<TimerEntry> &entry) {
    auto s = installed();
    if (!s) return false;
    bool due = false;
    {
        std::lock_guard lock(s->mutex);
        s->entries.emplace(deadline, entry);
        due = deadline <= s->now;
    }
    // Kept in order with the others, so a move of the clock racing the firer
    // still fires everything in deadline order.
    if (due) DueFirer::shared().poke();
    // A loop waiting for the clock's next deadline recomputes it.
    notifyAllLoops();
    return true;
}

std::optional<MonotonicTime> testClockNextDeadline() {
    TestClock *clock = nullptr;
    {
        std::lock_guard lock(installMutex());
        clock = installedClock;
    }
    // The clock is only destroyed by its owner, who is not racing this call.
    return clock ? clock->nextDeadline() : std::nullopt;
}

namespace {

// Fires the entries due by target in order (the clock standing at each),
// then moves the clock to target unless it is past it already. With
// `unlessFiredSince`, nothing moves if any entry fired after that count was
// read: the caller decided on what was ready then.
bool fireThrough(const std::shared_ptr<TestClock::State> &s, std::optional<MonotonicTime> target,
                 std::optional<uint64_t> unlessFiredSince = std::nullopt) {
    for (;;) {
        std::lock_guard fire(s->fireMutex);
        std::shared_ptr<TimerEntry> entry;
        {
            std::lock_guard lock(s->mutex);
            if (unlessFiredSince) {
                if (s->fires != *unlessFiredSince) return false;
                unlessFiredSince.reset();
            }
            MonotonicTime through = target ? *target : s->now;
            auto it = s->entries.begin();
            if (it == s->entries.end() || it->first > through) {
                if (s->now < through) s->now = through;
                break;
            }
            if (s->now < it->first) s->now = it->first;
            entry = std::move(it->second);
            s->entries.erase(it);
        }
        std::function<void()> fn = std::move(entry->fn);
        if (fn && !entry->cancelled.load(std::memory_order_acquire)) fn();
        {
            // Counted once what it handed over is in place.
            std::lock_guard lock(s->mutex);
            ++s->fires;
        }
        notifyAllLoops();
    }
    notifyAllLoops();
    return true;
}

}  // namespace

void testClockAdvanceTo(MonotonicTime target) {
    if (auto s = installed()) fireThrough(s, target);
}

uint64_t testClockFires() {
    auto s = installed();
    if (!s) return 0;
    std::lock_guard lock(s->mutex);
    return s->fires;
}

bool testClockAdvanceToUnlessFiredSince(MonotonicTime target, uint64_t fires) {
    auto s = installed();
    return !s || fireThrough(s, target, fires);
}

void testClockFireDue() {
    if (auto s = installed()) fireThrough(s, std::nullopt);
}

}  // namespace detail
}  // namespace platform::dispatch
