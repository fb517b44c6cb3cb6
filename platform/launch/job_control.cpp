#include "platform/launch/job_control.h"

#include <chrono>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/launch_description.h"

namespace platform::launch {

bool stopJob(const std::string &label, bool *wasRunning, Error *error) {
    if (wasRunning) *wasRunning = false;
    auto connection = ipc::Connection::createForService(kLauncherServiceName, nullptr, error);
    if (!connection) return false;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value request = Value::dictionary();
    request.set("requestType", "stopJob");
    request.set("label", label);
    const Value reply = connection->sendWithReplySync(request, std::chrono::seconds(5));
    connection->cancel();
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, Error::make(kErrorDomain, kErrorUnreachable,
                                    "the launcher did not answer: " + ipc::errorDescription(reply)));
        return false;
    }
    const Value *result = reply.get("result");
    if (!result || !result->isBool() || !result->boolValue()) {
        const Value *code = reply.get("code");
        const Value *reason = reply.get("reason");
        setError(error, Error::make(kErrorDomain, code && code->isNumber() ? code->intValue() : kErrorRefused,
                                    reason && reason->isString() ? reason->stringValue() : "refused"));
        return false;
    }
    const Value *running = reply.get("wasRunning");
    if (wasRunning) *wasRunning = running && running->isBool() && running->boolValue();
    return true;
}

int removeExternalServices(const std::string &bundleIdentifier, const std::string &version, Error *error) {
    auto connection = ipc::Connection::createForService(kLauncherServiceName, nullptr, error);
    if (!connection) return -1;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value request = Value::dictionary();
    request.set("requestType", "removeExternalServices");
    request.set("bundleIdentifier", bundleIdentifier);
    request.set("version", version);
    const Value reply = connection->sendWithReplySync(request, std::chrono::seconds(5));
    connection->cancel();
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, Error::make(kErrorDomain, kErrorUnreachable,
                                    "the launcher did not answer: " + ipc::errorDescription(reply)));
        return -1;
    }
    const Value *result = reply.get("result");
    const Value *status = reply.get("status");
    if (!result || !result->boolValue() || !status || !status->isNumber()) {
        const Value *reason = reply.get("reason");
        setError(error, Error::make(kErrorDomain, kErrorRefused,
                                    reason && reason->isString() ? reason->stringValue() : "refused"));
        return -1;
    }
    return static_cast<int>(status->intValue());
}

}  // namespace platform::launch
