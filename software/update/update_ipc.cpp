#include "software/update/update_ipc.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"

namespace software::update {

namespace {

std::mutex &hookMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string &)> &copier() {
    static std::function<void(const std::string &)> c;
    return c;
}
std::function<void(const Error &)> &submitter() {
    static std::function<void(const Error &)> s;
    return s;
}

const platform::log::Handle &updateLog() {
    static const platform::log::Handle handle(kUpdateLogSubsystem, "Info");
    return handle;
}

// How deep marshalled errors may nest before the rest is dropped: a peer's
// dictionary must not recurse without end.
constexpr int kMaxErrorDepth = 32;

std::optional<Value> marshal(const Error &error, int depth) {
    Value::Dictionary out{{"Code", Value(error.code())}, {"Domain", Value(error.domain())}};
    if (!error.userInfo().empty()) {
        Value::Dictionary info = error.userInfo();
        auto it = info.find(Error::kUnderlyingKey);
        if (it != info.end()) {
            if (auto underlying = Error::fromValue(it->second); underlying && depth < kMaxErrorDepth) {
                auto nested = marshal(*underlying, depth + 1);
                if (!nested) return std::nullopt;
                it->second = std::move(*nested);
            } else if (underlying) {
                info.erase(it);
            }
        }
        out["UserInfo"] = Value(std::move(info));
    }
    return Value(std::move(out));
}

std::optional<Error> unmarshal(const Value &marshalled, int depth) {
    if (!marshalled.isDictionary()) {
        log_update_message(true, "marshalled cferror is not a dictionary.\n");
        return std::nullopt;
    }
    const Value *code = marshalled.get("Code");
    if (!code) {
        log_update_message(true, "marshalled cferror is incomplete. missing code.\n");
        return std::nullopt;
    }
    const std::optional<int64_t> number = code->isReal() ? std::nullopt : code->asInt();
    if (!number) {
        log_update_message(true, "code not convert cfnumber code to cfindex\n");
        return std::nullopt;
    }
    const Value *domain = marshalled.get("Domain");
    if (!domain || !domain->isString()) {
        log_update_message(true, "marshalled cferror is incomplete. missing domain.\n");
        return std::nullopt;
    }
    const Value *userInfo = marshalled.get("UserInfo");
    if (!userInfo) {
        log_update_message(true, "marshalled cferror is incomplete. missing \"UserInfo\".\n");
        return std::nullopt;
    }
    if (!userInfo->isDictionary()) {
        log_update_message(true, "code not create mutable copy of userInfo\n");
        return std::nullopt;
    }
    Value::Dictionary info = *userInfo->asDictionary();
    auto it = info.find(Error::kUnderlyingKey);
    if (it != info.end() && it->second.isDictionary() && it->second.get("Code")) {
        std::optional<Error> underlying;
        if (depth < kMaxErrorDepth) underlying = unmarshal(it->second, depth + 1);
        if (underlying)
            it->second = underlying->toValue();
        else
            info.erase(it);
    }
    return Error(*domain->asString(), *number, std::move(info));
}

void sendStatus(const std::shared_ptr<Connection> &connection, const Value *request, const char *status,
                const char *key, std::optional<Value> value) {
    if (!connection) return;
    Value message = request ? platform::ipc::createReply(*request) : Value();
    if (!message.isDictionary()) message = Value(Value::Dictionary{});
    message.set("IPCStatus", Value(status));
    if (value) message.set(key, std::move(*value));
    connection->send(message);
}

}  // namespace

void log_update_text(bool copy, std::string message) {
    const auto thread = static_cast<unsigned>(::syscall(SYS_gettid));
    std::string line = platform::format("%08x %s: %@", thread, "", message);
    updateLog().info("%@", line);
    if (!copy) return;
    std::function<void(const std::string &)> c;
    {
        std::lock_guard lock(hookMutex());
        c = copier();
    }
    if (c) c(line);
}

void set_update_log_copier(std::function<void(const std::string &line)> c) {
    std::lock_guard lock(hookMutex());
    copier() = std::move(c);
}

void set_update_error_submitter(std::function<void(const Error &error)> s) {
    std::lock_guard lock(hookMutex());
    submitter() = std::move(s);
}

Error make_update_error_text(const std::string &domain, int64_t code, const Error *underlying,
                             const Value *targetUpdate, const Value::Dictionary *details, std::string text) {
    Value::Dictionary info = details ? *details : Value::Dictionary{};
    log_update_message(true, "%@ error %ld - %@\n", domain, code, text);
    info[Error::kDescriptionKey] = Value(std::move(text));
    if (underlying) info[Error::kUnderlyingKey] = underlying->toValue();
    if (targetUpdate) info[kTargetUpdateKey] = *targetUpdate;
    return Error(domain, code, std::move(info));
}

std::optional<Value> marshal_update_error(const Error &error) { return marshal(error, 0); }

std::optional<Error> unmarshal_update_error(const Value &marshalled) { return unmarshal(marshalled, 0); }

bool update_client_has_entitlement(const Connection &connection, const std::string &name) {
    if (connection.peer().pid() < 0) {
        log_update_message(true, "Could not create SecTask object\n");
        return false;
    }
    const Value value = connection.entitlement(name);
    if (value.isNull()) {
        log_update_message(true, "Could not get entitlement value for %@: %@\n", name, "(null)");
        return false;
    }
    if (!value.isBool()) {
        log_update_message(true, "Entitlement value for %@ is not CFBoolean: '%@'\n", name, value);
        return false;
    }
    return value.boolValue();
}

void dispatch_update_command(const std::shared_ptr<Connection> &connection, const Value &request,
                             const UpdateCommand *table, size_t count) {
    const Value *command = request.get("Command");
    if (!command || !command->isString()) {
        log_update_message(true, "No command in request\n");
        return;
    }
    const std::string &name = *command->asString();
    const Value *given = request.get("CommandParameters");
    const Value parameters = given && given->isDictionary() ? *given : Value();
    for (size_t i = 0; i < count; ++i) {
        const UpdateCommand &entry = table[i];
        if (!std::string_view(name).starts_with(entry.name)) continue;
        if (entry.entitlement && (!connection || !update_client_has_entitlement(*connection, entry.entitlement))) {
            const Error error = make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr,
                                                  nullptr, "Client does not have entitlement %@",
                                                  std::string(entry.entitlement));
            send_update_error(connection, nullptr, &error, false);
            return;
        }
        platform::ipc::Transaction transaction;
        entry.handler(connection, request, parameters);
        return;
    }
    const Error error = make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr, nullptr,
                                          "Unknown command '%s'", name);
    send_update_error(connection, nullptr, &error, false);
}

void send_update_error(const std::shared_ptr<Connection> &connection, const Value *request, const Error *error,
                       bool submit) {
    std::optional<Value> info;
    if (error) info = marshal_update_error(*error);
    sendStatus(connection, request, "Error", "ErrorInfo", std::move(info));
    if (!submit || !error) return;
    std::function<void(const Error &)> s;
    {
        std::lock_guard lock(hookMutex());
        s = submitter();
    }
    if (s) s(*error);
}

void send_update_results(const std::shared_ptr<Connection> &connection, const Value *request, const Value *results) {
    sendStatus(connection, request, "Complete", "Results", results ? std::optional<Value>(*results) : std::nullopt);
}

void send_update_callback(const std::shared_ptr<Connection> &connection, const Value &status) {
    sendStatus(connection, nullptr, "Callback", "CallbackStatus", status);
}

bool read_update_reply(const Value &reply, Value *results, Value *callbackStatus, std::optional<Error> *error) {
    auto fail = [&](Error e) {
        if (error) *error = std::move(e);
        return false;
    };
    if (!reply.isDictionary() || platform::ipc::isErrorEvent(reply))
        return fail(make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                      "No reply from daemon"));
    const Value *status = reply.get("IPCStatus");
    if (!status || !status->isString())
        return fail(make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                      "No status key in reply from daemon"));
    const std::string &text = *status->asString();
    if (text == "Complete") {
        if (results) {
            const Value *r = reply.get("Results");
            *results = r ? *r : Value();
        }
        return true;
    }
    if (text == "Callback") {
        if (callbackStatus) {
            const Value *c = reply.get("CallbackStatus");
            *callbackStatus = c ? *c : Value();
            if (const Value *stall = callbackStatus->get("StallError")) {
                if (auto e = unmarshal_update_error(*stall))
                    callbackStatus->set("StallError", e->toValue());
                else
                    callbackStatus->remove("StallError");
            }
        }
        return true;
    }
    if (text == "Error") {
        if (error) {
            const Value *info = reply.get("ErrorInfo");
            *error = info ? unmarshal_update_error(*info) : std::nullopt;
        }
        return false;
    }
    return fail(make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                  "Unexpected IPC status %s in reply hander", text));
}

}  // namespace software::update
