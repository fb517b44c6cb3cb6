#include "accounts/agent/check_loop.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_operations.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/scheduler.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"

namespace accounts {

namespace {

using platform::Value;

std::once_flag gStartOnce;
std::shared_ptr<SchedulerSemaphore> gCheckSemaphore;
int gLockToken = -1;
std::mutex gLockTokenMutex;

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

double relaunchInterval() {
    auto value = __OvrinIDDBCopyPreference(std::nullopt, nullptr, "DefaultRelaunchInterval");
    if (!value || !value->isNumber()) return kDefaultRelaunchInterval;
    return value->realValue(0);
}

void accountCheckLoop(std::shared_ptr<SchedulerSemaphore> semaphore) {
    if (!deviceUnlockedSinceBoot()) {
        platform::ipc::Transaction scope;
        {
            std::lock_guard lock(gLockTokenMutex);
            platform::notify::registerDispatch(platform::keystore::kLockStatusNotification, &gLockToken,
                                               platform::dispatch::Queue::main(), [](int) { lockStatusChanged(); });
        }
        while (!deviceUnlockedSinceBoot()) {
            scheduleNextLaunch(Value::Date{now() + kFirstUnlockWaitSeconds}, true);
            platform::ipc::endTransaction();
            (void)semaphore->try_acquire_for(std::chrono::seconds(static_cast<int64_t>(kFirstUnlockWaitSeconds)));
            platform::ipc::beginTransaction();
        }
    }
    platform::ipc::beginTransaction();
    for (;;) {
        __OvrinIDDBCopyDirtyOvrinIDs(true, true);
        scheduleNextLaunch(Value::Date{now() + relaunchInterval()}, true);
        platform::ipc::endTransaction();
        semaphore->acquire();
        platform::ipc::beginTransaction();
        __OvrinIDCleanupAccountsAndCertificates(nullptr, nullptr);
    }
}

}  // namespace

bool deviceUnlockedSinceBoot() {
    if (platform::keystore::deviceLockState() < 0) return true;
    return platform::keystore::deviceHasBeenUnlockedSinceBoot();
}

NameList copyAccountsWithNextAction(std::optional<Value::Date> *earliest) {
    if (earliest) earliest->reset();
    NameList names, out;
    if (!__OvrinIDDBCopyOvrinIDs(&names, nullptr)) return out;
    std::optional<double> best;
    for (const std::string &name : names) {
        std::optional<Value::Date> date;
        if (!copyNextActionTimeForAccount(name, &date) || !date) continue;
        out.push_back(name);
        // Equal times keep the one found first.
        if (!best || date->secondsSinceReference < *best) best = date->secondsSinceReference;
    }
    if (earliest && best) *earliest = Value::Date{*best};
    return out;
}

void scheduleNextLaunchFromAccounts() {
    std::optional<Value::Date> earliest;
    if (!copyAccountsWithNextAction(&earliest).empty() && earliest) scheduleNextLaunch(earliest, true);
    __OvrinIDDBFlush();
}

void startAccountCheckLoop(double initialDelaySeconds) {
    std::call_once(gStartOnce, [initialDelaySeconds] {
        gCheckSemaphore = std::make_shared<SchedulerSemaphore>(0);
        setSchedulerSemaphore(gCheckSemaphore);
        __OvrinIDDBSetChangeSemaphore(gCheckSemaphore);
        // The loop waits without end between passes: a thread of its own,
        // not one of the shared pool's workers, living as long as the process.
        auto semaphore = gCheckSemaphore;
        const auto delay = std::chrono::milliseconds(static_cast<int64_t>(std::max(initialDelaySeconds, 0.0) * 1000));
        std::thread([semaphore, delay] {
            ::pthread_setname_np(::pthread_self(), kAccountCheckQueueLabel);
            std::this_thread::sleep_for(delay);
            accountCheckLoop(semaphore);
        }).detach();
    });
}

void wakeAccountCheckLoop() { signalSchedulerSemaphore(); }

void lockStatusChanged() {
    signalSchedulerSemaphore();
    std::lock_guard lock(gLockTokenMutex);
    if (gLockToken >= 0) {
        platform::notify::cancel(gLockToken);
        gLockToken = -1;
    }
}

}  // namespace accounts
