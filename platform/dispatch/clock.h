#pragma once
// The time the dispatch library runs on, and the current date.
//
// Deadlines (`after`, timer sources, run-loop timers) are measured on a
// monotonic clock; the current date is the wall clock. Both come from the
// system unless a test clock is installed: then they stand still until the
// test moves them, and moving them delivers every deadline that falls in
// between, in deadline order, without waiting.
//
// Under a test clock the main run loop does not wait for time to pass: a run
// that has nothing ready moves the clock to its next deadline (or to the end
// of the run), so RunLoop::main().runFor(30s) delivers 30 seconds of timers,
// `after` blocks and animations at once. Other run loops see time move when
// the clock moves and otherwise wait as usual.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace platform::dispatch {

using MonotonicTime = std::chrono::steady_clock::time_point;
using Date = std::chrono::system_clock::time_point;

// Now on the clock deadlines are measured on.
MonotonicTime monotonicNow();
// The current date: the system's wall clock, or the test clock's date.
Date currentDate();
// The current date in seconds since 2001-01-01T00:00:00Z (the reference
// date the runtime's dates count from).
double currentDateSinceReferenceDate();

// Seconds (a setting, a peer's figure) as a wait: none for one that is not
// positive or not a number, and a century, the farthest any wait here
// needs, for one past it, so that converting it never leaves the
// nanoseconds' range and a wait of ages never wraps into the past.
std::chrono::nanoseconds waitOfSeconds(double seconds);

class TestClock {
  public:
    // Installs a test clock for the whole process, starting at the given date
    // (default: the wall clock now), until the object is destroyed. Only one
    // may be installed at a time. Deadlines armed before it keep running on
    // the system clock; those still pending under it when it goes are dropped.
    static std::unique_ptr<TestClock> install();
    static std::unique_ptr<TestClock> install(Date startDate);
    // The installed clock, or null.
    static TestClock *current();

    ~TestClock();
    TestClock(const TestClock &) = delete;
    TestClock &operator=(const TestClock &) = delete;

    // Moves time forward, delivering every deadline up to the new time in
    // order. On the main thread this runs the main run loop through that
    // time, so main-queue work, run-loop timers and their consequences happen
    // at their own moments; on any other thread it only moves the clock and
    // hands due work to its queues and loops.
    void advance(std::chrono::nanoseconds duration);
    // Sets the date (a clock change): deadlines do not move.
    void setCurrentDate(Date date);

    MonotonicTime now() const;
    Date date() const;
    // The earliest pending deadline of `after` and timer sources.
    std::optional<MonotonicTime> nextDeadline() const;
    size_t pendingDeadlines() const;

    struct State;

  private:
    explicit TestClock(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
