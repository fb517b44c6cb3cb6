#include "platform/shell/snapshot_service.h"

#include <chrono>

#include "platform/dispatch/queue.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"

namespace platform::shell {
namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform.shell", "snapshots");
    return *h;
}

// One queue keeps the calls in order.
const std::shared_ptr<dispatch::Queue> &serviceQueue() {
    static auto *q = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("com.ovrin.shell.snapshots"));
    return *q;
}

// On the service queue: the shell's answer, or an error event.
Value ask(const Value &request) {
    std::optional<Value> answer = ipc::askOnce(kShellServiceName, request, std::chrono::seconds(10));
    if (!answer) return ipc::kErrorConnectionInvalid.value();
    Value reply = std::move(*answer);
    return reply;
}

std::optional<Error> refusal(const Value &reply, const char *what) {
    const Value *result = reply.get("result");
    if (!ipc::isErrorEvent(reply) && result && result->boolValue()) return std::nullopt;
    const Value *reason = reply.get("reason");
    return Error::make("com.ovrin.platform.shell", 1,
                       std::string("The shell did not ") + what +
                           (reason && reason->asString() ? ": " + *reason->asString() : std::string()));
}

Value list(const char *type, const char *key) {
    Value r = Value::dictionary();
    r.set("requestType", type);
    Value reply = ask(r);
    const Value *records = ipc::isErrorEvent(reply) ? nullptr : reply.get(key);
    return records && records->asArray() ? *records : Value();
}

}  // namespace

WHLSSnapshotService &WHLSSnapshotService::sharedInstance() {
    static auto *s = new WHLSSnapshotService;
    return *s;
}

void WHLSSnapshotService::setSnapshotContextForBundleID(const WHLSSnapshotContext &context,
                                                        const std::string &bundleID) {
    Value r = Value::dictionary();
    r.set("requestType", "setSnapshotContext");
    r.set("bundleID", bundleID);
    r.set("context", context.name());
    serviceQueue()->async([r, bundleID] {
        if (auto error = refusal(ask(r), "take the snapshot context"))
            logger().error("Setting the snapshot context of %s failed: %@", bundleID, error->localizedDescription());
    });
}

void WHLSSnapshotService::registerPrivilegedBackgroundClientWithPriorityLeewayUsesBudgetCompletion(
    const std::string &bundleID, int64_t priority, double leeway, bool usesBudget, Completion completion) {
    Value r = Value::dictionary();
    r.set("requestType", "registerPrivilegedBackgroundClient");
    r.set("bundleID", bundleID);
    r.set("priority", Value(priority));
    r.set("leeway", Value(leeway));
    r.set("usesBudget", usesBudget);
    serviceQueue()->async([r, completion = std::move(completion)] {
        auto error = refusal(ask(r), "register the background client");
        if (completion) completion(error);
    });
}

Value WHLSSnapshotService::recordedSnapshotContexts() { return list("snapshotContexts", "snapshotContexts"); }

Value WHLSSnapshotService::recordedPrivilegedBackgroundClients() {
    return list("privilegedBackgroundClients", "privilegedBackgroundClients");
}

}  // namespace platform::shell
