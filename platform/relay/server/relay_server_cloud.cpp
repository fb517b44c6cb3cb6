// The relay's cloud services as the accounts see them: sign-in, modify,
// update and sign-out are taken from holders of the cloud-accounts
// entitlement and recorded (there is no cloud here). A token or password is
// kept only as its presence, and nothing of an account is logged.

#include "platform/relay/relay_errors.h"
#include "platform/relay/rly_cloud_account.h"
#include "platform/relay/server/relay_server_impl.h"

namespace platform::relay::server {

namespace {

constexpr size_t kMaxRecordedCalls = 1000;

const std::string *text(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

}  // namespace

void RelayServer::Impl::handleCloudAccountMessage(const std::shared_ptr<ipc::Connection> &peer, const std::string &op,
                                                  const Value &message) {
    if (!peer->hasEntitlement(kRLYCloudAccountsEntitlement)) {
        serverLog().error("Refusing %@ the request %s: not entitled", peer->peer(), op);
        return replyTo(peer, message, relayError(kRLYErrorNotEntitled, "not entitled to " + op));
    }
    if (op == "cloudCalls") return replyTo(peer, message, std::nullopt, {{"calls", Value(cloudCalls)}});
    Value call = Value::dictionary();
    call.set("op", op);
    if (op == "cloudSignIn" || op == "cloudModify") {
        const std::string *username = text(message, "username");
        if (!username) return replyTo(peer, message, relayError(kRLYErrorInvalidArguments, "a user name is needed"));
        call.set("username", *username);
        if (op == "cloudSignIn") {
            const std::string *token = text(message, "token");
            call.set("hasToken", token && !token->empty());
            call.set("hasPassword", text(message, "password") != nullptr);
            for (const char *key : {"accountInfo", "status", "handles"})
                if (const Value *v = message.get(key)) call.set(key, *v);
        }
    } else if (op == "cloudUpdate") {
        const std::string *account = text(message, "accountID");
        const Value *defaults = message.get("defaults");
        if (!account || !defaults || !defaults->isDictionary())
            return replyTo(peer, message, relayError(kRLYErrorInvalidArguments, "an account and defaults are needed"));
        call.set("accountID", *account);
        call.set("defaults", *defaults);
    } else if (op != "cloudSignOut") {
        return replyTo(peer, message, relayError(kRLYErrorInvalidArguments, "unknown op " + op));
    }
    serverLog().info("The cloud services: %s", op);
    if (cloudCalls.size() == kMaxRecordedCalls) cloudCalls.erase(cloudCalls.begin());
    cloudCalls.push_back(std::move(call));
    replyTo(peer, message, std::nullopt);
}

}  // namespace platform::relay::server
