/*
 * Asks the shell over IPC whether a complication is active, sets that state, and wraps a dispatch
 * timer source as a timer that is armed once. The question is asynchronous and opens a connection
 * of its own, which its reply handler cancels; a query installed for tests is taken first and
 * bypasses the connection. Setting blocks the caller through askOnce, for which it allows ten
 * seconds. The installed query is shared by all threads and is read and written under one mutex.
 */
#include "platform/shell/complication_service.h"

#include <cmath>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/shell/app_states.h"

namespace platform::shell {
namespace {

std::mutex &queryMutex() {
    static auto *m = new std::mutex;  // lives through exit
    return *m;
}
WHLSComplicationService::Query &querySlot() {
    static auto *q = new WHLSComplicationService::Query;  // lives through exit
    return *q;
}
// Connection events and replies share this one serial queue, so completions answered by the shell
// run one after another, and a slow one delays the next.
std::shared_ptr<dispatch::Queue> serviceQueue() {
    static auto *q = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("com.ovrin.shell.complications"));
    return *q;
}

// Negative, infinite and NaN values become zero. The cap of 1e9 seconds keeps the product at 1e18,
// inside the int64_t range of about 9.2e18; 2.5 gives 2,500,000,000 ns.
std::chrono::nanoseconds seconds(double s) {
    if (!std::isfinite(s) || s < 0) s = 0;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(s, 1e9) * 1e9));
}

}  // namespace

void WHLSComplicationService::_setQueryForTesting(Query query) {
    std::lock_guard lock(queryMutex());
    querySlot() = std::move(query);
}

void WHLSComplicationService::isComplicationActiveForBundleIdentifier(const std::string &bundleID,
                                                                       Completion completion) {
    if (!completion) return;
    Query query;
    {
        // Only the copy is made under the lock; the query runs after it is released, so it may
        // call _setQueryForTesting itself without a deadlock.
        std::lock_guard lock(queryMutex());
        query = querySlot();
    }
    if (query) {
        query(bundleID, completion);
        return;
    }
    auto c = ipc::Connection::createForService(kShellServiceName, serviceQueue());
    if (!c) return;
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value m = Value::dictionary();
    m.set("requestType", "complicationActive");
    m.set("bundleID", bundleID);
    // The captured c holds the connection until the reply comes. An error event, or an "active"
    // that is absent or not a boolean, leaves the completion uncalled.
    c->sendWithReply(m, serviceQueue(), [c, completion](const Value &reply) {
        c->cancel();
        const Value *active = reply.get("active");
        if (ipc::isErrorEvent(reply) || !active || !active->isBool()) return;
        completion(active->boolValue());
    });
}

bool WHLSComplicationService::setComplicationActive(const std::string &bundleID, bool active, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "setComplicationActive");
    m.set("bundleID", bundleID);
    m.set("active", active);
    std::optional<Value> answer = ipc::askOnce(kShellServiceName, m, std::chrono::seconds(10), error);
    if (!answer) return false;
    Value reply = std::move(*answer);
    const Value *result = reply.get("result");
    if (ipc::isErrorEvent(reply) || !result || !result->boolValue()) {
        const Value *reason = reply.get("reason");
        setError(error, Error::make("com.ovrin.platform.shell", 1,
                                    "The shell refused the complication" +
                                        (reason && reason->asString() ? ": " + *reason->asString() : std::string())));
        return false;
    }
    return true;
}

std::shared_ptr<WHLSPowerEfficientTimer> WHLSPowerEfficientTimer::create(double fireInterval, double leewayInterval,
                                                                         std::string serviceIdentifier,
                                                                         std::shared_ptr<dispatch::Queue> queue,
                                                                         dispatch::Block handler) {
    auto t = std::make_shared<WHLSPowerEfficientTimer>();
    t->fireInterval_ = fireInterval;
    t->leewayInterval_ = leewayInterval;
    t->serviceIdentifier_ = std::move(serviceIdentifier);
    t->source_ = dispatch::TimerSource::create(std::move(queue), std::move(handler));
    return t;
}

void WHLSPowerEfficientTimer::schedule() {
    // fireDate_ doubles as the mark of a scheduled timer. Neither firing nor cancel() clears it,
    // so a second schedule() changes nothing.
    if (!source_ || fireDate_) return;
    fireDate_ = dispatch::currentDateSinceReferenceDate() + fireInterval_;
    source_->schedule(seconds(fireInterval_), std::nullopt, seconds(leewayInterval_));
    source_->resume();
}

void WHLSPowerEfficientTimer::cancel() {
    if (source_) source_->cancel();
}

}  // namespace platform::shell
