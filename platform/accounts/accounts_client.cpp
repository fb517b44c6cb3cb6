#include "platform/accounts/accounts_client.h"

#include <chrono>
#include <mutex>

#include "platform/accounts/account_types.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"

namespace platform::accounts {

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
// A verification or renewal may wait on the servers and on the paired phone.
constexpr auto kLoginTimeout = std::chrono::minutes(10);

// One connection per process, made again when the data root moves or the
// service went away. Never destroyed: callers may ask while the process exits.
struct Shared {
    std::mutex mutex;
    std::shared_ptr<ipc::Connection> connection;
    std::string runtimeDir;
};

std::optional<Value> ask(const Value &message, Error *error, std::chrono::seconds timeout = kTimeout) {
    static Shared *shared = new Shared;
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->connection && shared->runtimeDir != paths::runtimeDir()) {
            shared->connection->cancel();
            shared->connection.reset();
        }
        if (!shared->connection) {
            shared->runtimeDir = paths::runtimeDir();
            shared->connection = ipc::Connection::createForService(kAccountsServiceName, nullptr);
            if (shared->connection) {
                shared->connection->setEventHandler([](const Value &) {});
                shared->connection->activate();
            }
        }
        c = shared->connection;
    }
    Value reply = c ? c->sendWithReplySync(message, timeout) : Value();
    if (!c || ipc::isErrorEvent(reply)) {
        if (c && reply == ipc::kErrorConnectionInvalid) {
            std::lock_guard lock(shared->mutex);
            if (shared->connection == c) shared->connection.reset();
        }
        // A request that could not be sent at all (past the message size
        // limit) is no service that is away: told so, a caller does not
        // retry what can never go.
        setError(error, Error::make(kAccountsErrorDomain, kAccountsErrorUnavailable,
                                    reply == ipc::kErrorMessageInvalid
                                        ? "The request is too large to send to the accounts service"
                                        : "The accounts service cannot be reached"));
        return std::nullopt;
    }
    if (const Value *e = reply.get("error")) {
        setError(error, Error::fromValue(*e).value_or(Error(kAccountsErrorDomain, kAccountsErrorUnavailable)));
        return std::nullopt;
    }
    return reply;
}

}  // namespace

std::optional<AccountCredential> requestCredentialForAccount(const std::string &accountIdentifier, Error *error) {
    if (error) *error = Error();
    Value m = Value::dictionary();
    m.set("request", "credential");
    m.set("accountIdentifier", accountIdentifier);
    auto reply = ask(m, error);
    const Value *c = reply ? reply->get("credential") : nullptr;
    return c ? AccountCredential::fromValue(*c) : std::nullopt;
}

std::optional<Account> verifyCredentialsThroughService(const std::string &accountIdentifier,
                                                       const Value::Dictionary &options, Error *error) {
    if (error) *error = Error();
    Value m = Value::dictionary();
    m.set("request", "verify");
    m.set("accountIdentifier", accountIdentifier);
    m.set("options", Value(options));
    auto reply = ask(m, error, kLoginTimeout);
    const Value *a = reply ? reply->get("account") : nullptr;
    return a ? Account::fromDictionary(*a) : std::nullopt;
}

int renewCredentialsThroughService(const std::string &accountIdentifier, const Value::Dictionary &options,
                                   Error *error) {
    if (error) *error = Error();
    Value m = Value::dictionary();
    m.set("request", "renew");
    m.set("accountIdentifier", accountIdentifier);
    m.set("options", Value(options));
    // A failed renewal answers its result beside its error.
    Error failure;
    auto reply = ask(m, &failure, kLoginTimeout);
    setError(error, failure);
    const Value *r = reply ? reply->get("result") : nullptr;
    return r && r->asInt() ? int(*r->asInt()) : 2;
}

bool signInThroughService(const std::string &service, const std::string &username, const std::string &password,
                          Error *error) {
    Value m = Value::dictionary();
    m.set("request", "signIn");
    m.set("service", service);
    m.set("username", username);
    m.set("password", password);
    return ask(m, error, kLoginTimeout).has_value();
}

bool addAccountThroughService(const Account &account, const std::optional<AccountCredential> &credential,
                              Error *error) {
    Value m = Value::dictionary();
    m.set("request", "addAccount");
    m.set("account", account.dictionaryRepresentation());
    if (credential) m.set("credential", credential->toValue());
    return ask(m, error).has_value();
}

bool removeAccountThroughService(const std::string &accountIdentifier, Error *error) {
    Value m = Value::dictionary();
    m.set("request", "removeAccount");
    m.set("accountIdentifier", accountIdentifier);
    return ask(m, error).has_value();
}

std::optional<std::vector<AccountDataclassAction>> dataclassActionsThroughService(const std::string &accountIdentifier,
                                                                                  const std::string &dataclass,
                                                                                  const std::string &change,
                                                                                  Error *error) {
    Value m = Value::dictionary();
    m.set("request", "dataclassActions");
    m.set("accountIdentifier", accountIdentifier);
    m.set("dataclass", dataclass);
    m.set("change", change);
    auto reply = ask(m, error);
    const Value *list = reply ? reply->get("actions") : nullptr;
    if (!list || !list->isArray()) return std::nullopt;
    std::vector<AccountDataclassAction> actions;
    for (const Value &a : *list->asArray()) {
        const Value *type = a.get("type");
        const Value *destructive = a.get("destructive");
        if (type && type->asInt()) actions.push_back({int(*type->asInt()), destructive && destructive->boolValue()});
    }
    return actions;
}

std::optional<bool> performDataclassActionThroughService(const std::string &accountIdentifier,
                                                         const std::string &dataclass,
                                                         const AccountDataclassAction &action, Error *error) {
    Value m = Value::dictionary();
    m.set("request", "performDataclassAction");
    m.set("accountIdentifier", accountIdentifier);
    m.set("dataclass", dataclass);
    m.set("type", int64_t(action.type));
    m.set("destructive", action.destructive);
    auto reply = ask(m, error);
    const Value *result = reply ? reply->get("result") : nullptr;
    if (!result) return std::nullopt;
    return result->boolValue();
}

}  // namespace platform::accounts
