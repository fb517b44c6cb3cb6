#include "platform/accounts/login_delegates.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/urlload/configuration.h"
#include "platform/urlload/session.h"
#include "platform/value/plist.h"

namespace platform::accounts {

namespace {

struct Settings {
    std::mutex mutex;
    std::optional<std::string> url;
    std::atomic<int64_t> timeoutMillis{60000};
};

Settings &settings() {
    static auto *s = new Settings;
    return *s;
}

std::optional<std::string> stringEntry(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

}  // namespace

const Value::Dictionary *LoginDelegatesResponse::responseParametersForServiceIdentifier(
    const std::string &service) const {
    auto it = responseParameters.find(service);
    return it == responseParameters.end() ? nullptr : it->second.asDictionary();
}

std::optional<LoginDelegatesResponse> LoginDelegatesResponse::fromValue(const Value &value) {
    const Value *status = value.isDictionary() ? value.get("status") : nullptr;
    if (!status || !status->asInt()) return std::nullopt;
    LoginDelegatesResponse r;
    r.status = *status->asInt();
    r.statusMessage = stringEntry(value, "status-message");
    r.qvid = stringEntry(value, "qvid");
    if (const Value *d = value.get("delegates"); d && d->isDictionary())
        for (const auto &[service, entry] : *d->asDictionary())
            if (entry.isDictionary()) r.responseParameters[service] = entry;
    return r;
}

LoginDelegatesRequest::LoginDelegatesRequest(Account account, Value::Dictionary parameters)
    : account_(std::move(account)), parameters_(std::move(parameters)) {}

void LoginDelegatesRequest::setServerURL(std::optional<std::string> url) {
    std::lock_guard lock(settings().mutex);
    settings().url = std::move(url);
}

std::optional<std::string> LoginDelegatesRequest::serverURL() {
    {
        std::lock_guard lock(settings().mutex);
        if (settings().url) return settings().url;
    }
    auto file = plist::readFile(paths::resolve(kIdentityServersPath));
    return file ? stringEntry(*file, "LoginDelegatesURL") : std::nullopt;
}

void LoginDelegatesRequest::setTimeout(std::chrono::milliseconds timeout) { settings().timeoutMillis = timeout.count(); }

void LoginDelegatesRequest::performRequestWithHandler(Handler handler) const {
    auto fail = [handler](int code, const std::string &why) {
        std::thread([handler, code, why] { handler(std::nullopt, Error::make(kLoginDelegatesErrorDomain, code, why)); })
            .detach();
    };
    const auto address = serverURL();
    auto url = address ? urlload::URL::fromString(*address) : std::nullopt;
    if (!url) return fail(kLoginDelegatesErrorNoServer, "No identity server is configured");
    Value::Dictionary body{{"account-name", Value(account_.username)}, {"delegates", Value(parameters_)}};
    if (account_.credential && account_.credential->password)
        body["password"] = Value(*account_.credential->password);
    if (account_.personID) body["qvid"] = Value(*account_.personID);
    if (!provisioning_.empty()) body["provisioning"] = Value(provisioning_);
    auto bytes = plist::serialize(Value(std::move(body)), plist::Format::Binary);
    if (!bytes) return fail(kLoginDelegatesErrorBadAnswer, "The request could not be encoded");

    urlload::URLRequest request(*url);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("application/x-plist", "Content-Type");
    const double seconds = double(settings().timeoutMillis.load()) / 1000.0;
    request.setTimeoutInterval(seconds);
    request.setHTTPBody(std::move(*bytes));
    auto session = urlload::URLSession::sessionWithConfiguration(
        urlload::URLSessionConfiguration::ephemeralSessionConfiguration());
    auto task = session->dataTaskWithRequestCompletionHandler(
        request, [session, handler](std::optional<Bytes> data, std::optional<urlload::URLResponse> response,
                                    std::optional<Error> error) {
            session->finishTasksAndInvalidate();
            if (error) return handler(std::nullopt, *error);
            if (!response || response->statusCode() >= 400 || !data)
                return handler(std::nullopt, Error::make(kLoginDelegatesErrorDomain, kLoginDelegatesErrorBadAnswer,
                                                         "The identity server refused the request"));
            auto value = plist::parse(*data);
            auto parsed = value ? LoginDelegatesResponse::fromValue(*value) : std::nullopt;
            if (!parsed)
                return handler(std::nullopt, Error::make(kLoginDelegatesErrorDomain, kLoginDelegatesErrorBadAnswer,
                                                         "The identity server's answer is malformed"));
            handler(std::move(parsed), Error());
        });
    if (!task) return fail(kLoginDelegatesErrorNoServer, "The request could not be sent");
    task->setTimeoutIntervalForResource(seconds);
    task->resume();
}

}  // namespace platform::accounts
