#include "accounts/agent/relaunch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "accounts/agent/agent_log.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/job_control.h"

namespace accounts {
namespace {

using platform::Value;

// Taken before main, from the wall clock itself (no test clock runs yet).
const double gLaunchTime = Value::Date::fromUnixTime(std::chrono::duration<double>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())
                               .secondsSinceReference;

std::mutex gRelaunchMutex;
std::optional<Value::Date> gNextRelaunch;

}  // namespace

double launchTime() { return gLaunchTime; }

std::optional<Value::Date> nextRelaunchTime() {
    std::lock_guard lock(gRelaunchMutex);
    return gNextRelaunch;
}

void scheduleNextLaunch(std::optional<Value::Date> date, bool /*replace*/) {
    // Every call replaces the schedule; the transaction keeps the launcher
    // from ending the agent before the launcher has it.
    double t = date ? date->secondsSinceReference : 0;
    platform::ipc::beginTransaction();
    platform::dispatch::Queue::main()->async([t]() mutable {
        const double now = platform::dispatch::currentDateSinceReferenceDate();
        if (!(t > 0) || !std::isfinite(t)) t = now + kRelaunchNeverOffset;
        const double delta = t - now;
        {
            std::lock_guard lock(gRelaunchMutex);
            gNextRelaunch.reset();
            if (delta >= 0) gNextRelaunch = Value::Date{now + delta};
        }
        if (delta >= 0) {
            const auto seconds = static_cast<uint64_t>(
                std::min(delta, static_cast<double>(platform::launch::kMaxStartInterval)));
            platform::Error error;
            if (!platform::launch::setStartInterval(seconds, &error))
                __OvrinIDLogHandle().info("relaunch in %llu s not handed to the launcher: %s\n",
                                          static_cast<unsigned long long>(seconds), error.localizedDescription());
        }
        platform::ipc::endTransaction();
    });
}

}  // namespace accounts
