#pragma once
// The relay's service defaults from a relay account's properties: the
// account and authorization identifiers, the self handle, and the aliases
// the user does not see and the ones the server vetted, each without the
// relay's identifier prefix. An entry is there only when it has a value.
// Shared by RelaySigninDelegate and the icon-layout setup step.

#include <string>

#include "platform/relay/rly_cloud_account.h"
#include "platform/value/value.h"

namespace accounts {

inline std::string withoutRelayPrefix(const std::string &uri) {
    const std::string prefix = platform::relay::kRLYIdentifierPrefix;
    return uri.compare(0, prefix.size(), prefix) == 0 ? uri.substr(prefix.size()) : uri;
}

inline platform::Value::Dictionary relayServiceDefaults(const platform::Value::Dictionary &properties,
                                                        const platform::Value *authorizationID) {
    namespace rly = platform::relay;
    using platform::Value;
    Value::Dictionary defaults;
    auto entry = [&](const char *key) -> const Value * {
        auto it = properties.find(key);
        return it == properties.end() ? nullptr : &it->second;
    };
    if (const Value *id = entry(rly::kRLYAuthOvrinIDKey); id && id->isString())
        defaults[rly::kRLYServiceDefaultsAccountIDKey] = *id;
    if (authorizationID && authorizationID->isString())
        defaults[rly::kRLYServiceDefaultsAuthorizationIDKey] = *authorizationID;
    if (const Value *self = entry(rly::kRLYAuthSelfHandleKey))
        if (const Value *uri = self->get("uri"); uri && uri->isString() && !uri->stringValue().empty())
            defaults[rly::kRLYServiceDefaultsSelfHandleKey] = *uri;
    Value::Array invisible, vetted;
    if (const Value *handles = entry(rly::kRLYAuthHandlesKey); handles && handles->isArray())
        for (const Value &h : *handles->asArray()) {
            const Value *uri = h.get("uri");
            if (!uri || !uri->isString()) continue;
            const std::string alias = withoutRelayPrefix(uri->stringValue());
            if (const Value *status = h.get("status"); status && status->asInt() == rly::kRLYHandleStatusVetted)
                vetted.push_back(Value(alias));
            if (const Value *visible = h.get("is-user-visible"); visible && visible->isBool() && !visible->boolValue())
                invisible.push_back(Value(alias));
        }
    if (!invisible.empty()) defaults[rly::kRLYServiceDefaultsInvisibleAliasesKey] = Value(std::move(invisible));
    if (!vetted.empty()) defaults[rly::kRLYServiceDefaultsVettedAliasesKey] = Value(std::move(vetted));
    return defaults;
}

}  // namespace accounts
