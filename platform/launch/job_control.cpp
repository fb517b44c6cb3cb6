#include "platform/launch/job_control.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/base/format.h"
#include "platform/launch/launch_description.h"

namespace platform::launch {
namespace {

// The launcher's status in a reply of {"result", "status"}; -1, with error,
// when it did not answer or refused.
int askStatus(Value request, Error *error) {
    std::optional<Value> answer = ipc::askOnce(kLauncherServiceName, request, std::chrono::seconds(5), error);
    if (!answer) return -1;
    const Value reply = std::move(*answer);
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

}  // namespace

bool stopJob(const std::string &label, bool *wasRunning, Error *error) {
    if (wasRunning) *wasRunning = false;
    Value request = Value::dictionary();
    request.set("requestType", "stopJob");
    request.set("label", label);
    std::optional<Value> answer = ipc::askOnce(kLauncherServiceName, request, std::chrono::seconds(5), error);
    if (!answer) return false;
    const Value reply = std::move(*answer);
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

int submitJob(const Value &job, Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "submitJob");
    request.set("job", job);
    return askStatus(std::move(request), error);
}

int withdrawOneShotService(const std::string &service, Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "withdrawOneShotService");
    request.set("service", service);
    return askStatus(std::move(request), error);
}

std::string instanceServiceName(const std::string &service, const std::string &instance) {
    return service + ".instance-" + instance;
}

std::optional<std::string> serviceInstance(const std::string &service, const Value::Uuid &instance, Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "serviceInstance");
    request.set("service", service);
    request.set("instance", instance.string());
    std::optional<Value> answer = ipc::askOnce(kLauncherServiceName, request, std::chrono::seconds(5), error);
    if (!answer) return std::nullopt;
    const Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, Error::make(kErrorDomain, kErrorUnreachable,
                                    "the launcher did not answer: " + ipc::errorDescription(reply)));
        return std::nullopt;
    }
    const Value *result = reply.get("result");
    const Value *status = reply.get("status");
    const Value *name = reply.get("service");
    if (!result || !result->boolValue() || !status || !status->isNumber()) {
        const Value *reason = reply.get("reason");
        setError(error, Error::make(kErrorDomain, kErrorRefused,
                                    reason && reason->isString() ? reason->stringValue() : "refused"));
        return std::nullopt;
    }
    if (status->intValue() != 0 || !name || !name->isString()) {
        setError(error, Error::make(kErrorDomain, status->intValue() == ESRCH ? kErrorNoSuchJob : kErrorInvalidDescription,
                                    format("no instance of %s: %s", service, std::strerror(static_cast<int>(status->intValue())))));
        return std::nullopt;
    }
    return name->stringValue();
}

int removeExternalServices(const std::string &bundleIdentifier, const std::string &version, Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "removeExternalServices");
    request.set("bundleIdentifier", bundleIdentifier);
    request.set("version", version);
    return askStatus(std::move(request), error);
}

int addExternalService(const codesign::AuditToken &host, const std::string &executablePath, const Value &overlay,
                       Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "addExternalService");
    request.set("host", Value(host.data()));
    request.set("executable", executablePath);
    request.set("overlay", overlay);
    return askStatus(std::move(request), error);
}

namespace {
std::atomic<uint64_t> gRequestedInterval{0};
std::atomic<bool> gRequested{false};
}  // namespace

bool setStartInterval(uint64_t seconds, Error *error) {
    seconds = std::min(seconds, kMaxStartInterval);
    gRequestedInterval = seconds;
    gRequested = true;
    Value request = Value::dictionary();
    request.set("requestType", "setStartInterval");
    request.set("seconds", Value(seconds));
    return askStatus(std::move(request), error) == 0;
}

std::optional<uint64_t> requestedStartInterval() {
    if (!gRequested) return std::nullopt;
    return gRequestedInterval.load();
}

std::string externalServiceName(const std::string &bundleIdentifier, pid_t host) {
    return format("%s.host-%d", bundleIdentifier, static_cast<int>(host));
}

std::shared_ptr<ipc::Connection> connectToExternalService(const std::string &bundleIdentifier,
                                                          std::function<void(const Value &)> handler,
                                                          std::shared_ptr<dispatch::Queue> queue, Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "startExternalService");
    request.set("bundleIdentifier", bundleIdentifier);
    const int status = askStatus(std::move(request), error);
    if (status < 0) return nullptr;
    if (status != 0) {
        setError(error, Error::make(kErrorDomain, kErrorSpawn,
                                    format("the external service %s was not started for this process (%d)",
                                           bundleIdentifier, status)));
        return nullptr;
    }
    auto connection = ipc::Connection::createForService(externalServiceName(bundleIdentifier, ::getpid()),
                                                        std::move(queue), error);
    if (!connection) return nullptr;
    connection->setEventHandler(handler ? std::move(handler) : [](const Value &) {});
    connection->activate();
    return connection;
}

}  // namespace platform::launch
