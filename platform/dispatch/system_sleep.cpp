/*
 * Keeps one mutex-guarded record of whether the system sleeps and parks callbacks that come due in
 * sleep until setSystemAsleep(false) releases them. Callbacks and the wake requester are taken out
 * under the lock but called after it is dropped, since std::mutex is not recursive and they may
 * call back into these functions.
 */
#include "platform/dispatch/system_sleep.h"

#include <mutex>
#include <vector>

namespace platform::dispatch {

namespace {

struct SleepState {
    std::mutex mutex;
    bool asleep = false;
    std::function<void()> requester;
    std::vector<std::function<void()>> held;
};

// Reached from timer threads while the process exits: never destroyed.
SleepState &sleepState() {
    static auto *state = new SleepState;
    return *state;
}

}  // namespace

void setSystemAsleep(bool asleep) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(sleepState().mutex);
        sleepState().asleep = asleep;
        // Swapping empties the shared list, so a held fire is delivered by one wake only; with
        // true, or with nothing held, the loop below has nothing to run.
        if (!asleep) due.swap(sleepState().held);
    }
    for (auto &fire : due) fire();
}

bool isSystemAsleep() {
    std::lock_guard lock(sleepState().mutex);
    return sleepState().asleep;
}

void setSystemWakeRequester(std::function<void()> requester) {
    std::lock_guard lock(sleepState().mutex);
    sleepState().requester = std::move(requester);
}

namespace detail {

void runAfterSystemWake(std::function<void()> fire) {
    {
        std::lock_guard lock(sleepState().mutex);
        if (sleepState().asleep) {
            sleepState().held.push_back(std::move(fire));
            return;
        }
    }
    fire();
}

void requestSystemWakeIfAsleep() {
    std::function<void()> requester;
    {
        std::lock_guard lock(sleepState().mutex);
        if (!sleepState().asleep) return;
        requester = sleepState().requester;
    }
    if (requester) requester();
}

}  // namespace detail

}  // namespace platform::dispatch
