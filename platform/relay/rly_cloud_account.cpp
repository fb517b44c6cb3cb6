/*
 * Filters a sign-in response down to known, typed fields, renames those fields as account
 * properties, and sends cloud-account requests to the relay daemon. Parsing comes first, since the
 * property mapping reads the parsed dictionary. Each cloud call builds a dictionary with its op
 * and passes it to one shared helper, which connects, waits for the reply and disconnects. No
 * state is kept between calls.
 */
#include "platform/relay/rly_cloud_account.h"

#include <chrono>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"

namespace platform::relay {

namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kMaxHandles = 256;
constexpr auto kTimeout = std::chrono::seconds(20);

// Missing, non-string and over-long values all come back empty, so callers treat them alike. 4096
// bytes pass and 4097 do not; nothing is cut short, because a shortened identifier would be a
// different one.
std::optional<std::string> text(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString() || v->stringValue().size() > kMaxText) return std::nullopt;
    return v->stringValue();
}

// A handle {"uri", "status"?, "is-user-visible"?}; nothing without its uri.
std::optional<Value> handle(const Value &h) {
    if (!h.isDictionary()) return std::nullopt;
    auto uri = text(h, "uri");
    if (!uri) return std::nullopt;
    Value out = Value::dictionary();
    out.set("uri", *uri);
    // An optional field of the wrong type is left out and the handle survives; only a bad uri
    // drops the whole handle.
    if (const Value *s = h.get("status"); s && s->asInt()) out.set("status", *s->asInt());
    if (const Value *v = h.get("is-user-visible"); v && v->isBool()) out.set("is-user-visible", v->boolValue());
    return out;
}

// Uses a connection of its own for one request and blocks the calling thread for the reply, with
// kTimeout as the limit. A value comes back only when the reply's "ok" is true, so callers need
// just has_value().
std::optional<Value> ask(Value request, Error *error) {
    auto c = ipc::Connection::createForService(kRelayServiceName, nullptr);
    if (!c) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorServiceUnavailable, "The relay cannot be reached"));
        return std::nullopt;
    }
    // Only the reply matters here, so events are discarded. The handler is set before activation,
    // so that it is in place once events can arrive.
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value reply = c->sendWithReplySync(request, kTimeout);
    // Cancelling before the reply is examined covers every return below.
    c->cancel();
    // Tested before "ok", so that a broken connection is reported as an unavailable relay and not
    // as a refusal by the daemon.
    if (ipc::isErrorEvent(reply)) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorServiceUnavailable, "The relay cannot be reached"));
        return std::nullopt;
    }
    const Value *ok = reply.get("ok");
    if (!ok || !ok->boolValue()) {
        const Value *e = reply.get("error");
        // The daemon's own error is passed on if it can be decoded; a missing or unreadable one
        // becomes kRLYErrorUnknown.
        setError(error, e ? Error::fromValue(*e).value_or(Error(RLYErrorDomain, kRLYErrorUnknown))
                          : Error(RLYErrorDomain, kRLYErrorUnknown));
        return std::nullopt;
    }
    return reply;
}

Value request(const char *op) {
    Value m = Value::dictionary();
    m.set("op", op);
    return m;
}

}  // namespace

// Each field is checked by itself: a malformed one is absent from the result while the others
// stay. Input that is not a dictionary gives an empty result, with no separate failure signal.
Value::Dictionary RLYParseAuthenticationResponse(const Value &relayPart) {
    Value::Dictionary parsed;
    if (!relayPart.isDictionary()) return parsed;
    for (const char *key : {kRLYServerResponseOvrinIDKey, kRLYServerResponseProfileIDKey,
                            kRLYServerResponseRealmUserIDKey, kRLYServerResponseAuthTokenKey})
        if (auto v = text(relayPart, key)) parsed[key] = Value(*v);
    if (const Value *self = relayPart.get(kRLYServerResponseSelfHandleKey))
        if (auto h = handle(*self)) parsed[kRLYServerResponseSelfHandleKey] = *h;
    if (const Value *list = relayPart.get(kRLYServerResponseHandlesKey); list && list->isArray()) {
        Value::Array handles;
        for (const Value &h : *list->asArray()) {
            // The cap counts accepted handles, not entries read: if the first 50 of 300 entries
            // lack a uri, the other 250 can all be kept. A list with no usable entry still yields
            // an empty array, whereas a value that is not a list leaves the key absent.
            if (handles.size() == kMaxHandles) break;
            if (auto v = handle(h)) handles.push_back(*v);
        }
        parsed[kRLYServerResponseHandlesKey] = Value(std::move(handles));
    }
    if (const Value *info = relayPart.get(kRLYServerResponseAccountInfoKey); info && info->isDictionary())
        parsed[kRLYServerResponseAccountInfoKey] = *info;
    if (const Value *s = relayPart.get(kRLYServerResponseStatusKey); s && s->asInt())
        parsed[kRLYServerResponseStatusKey] = Value(*s->asInt());
    return parsed;
}

Value::Dictionary RLYAccountPropertiesFromParsedResponse(const Value::Dictionary &parsed) {
    // Parsed fields without a row here, the auth token and the realm user ID, do not reach the
    // account properties.
    static const std::pair<const char *, const char *> kMap[] = {
        {kRLYServerResponseOvrinIDKey, kRLYAuthOvrinIDKey},
        {kRLYServerResponseProfileIDKey, kRLYAuthProfileIDKey},
        {kRLYServerResponseSelfHandleKey, kRLYAuthSelfHandleKey},
        {kRLYServerResponseHandlesKey, kRLYAuthHandlesKey},
        {kRLYServerResponseAccountInfoKey, kRLYAuthAccountInfoKey},
        {kRLYServerResponseStatusKey, kRLYAuthStatusKey},
    };
    Value::Dictionary properties;
    for (const auto &[from, to] : kMap)
        if (auto it = parsed.find(from); it != parsed.end()) properties[to] = it->second;
    return properties;
}

// A key with no renaming comes back unchanged, so the result does not tell whether the key was
// known.
std::string RLYAccountPropertyKeyForServerResponseKey(const std::string &key) {
    if (key == kRLYServerResponseOvrinIDKey) return kRLYAuthOvrinIDKey;
    if (key == kRLYServerResponseProfileIDKey) return kRLYAuthProfileIDKey;
    if (key == kRLYServerResponseSelfHandleKey) return kRLYAuthSelfHandleKey;
    if (key == kRLYServerResponseHandlesKey) return kRLYAuthHandlesKey;
    if (key == kRLYServerResponseAccountInfoKey) return kRLYAuthAccountInfoKey;
    // Account existence, status and alert are kept under their own names.
    return key;
}

bool RLYCloudSignIn(const std::string &username, const std::optional<std::string> &token,
                    const std::optional<std::string> &password, const Value &accountInfo, const Value &status,
                    const Value &handles, Error *error) {
    Value m = request("cloudSignIn");
    m.set("username", username);
    // Absent optionals and null values are left out of the request altogether, while an empty
    // string is still sent.
    if (token) m.set("token", *token);
    if (password) m.set("password", *password);
    if (!accountInfo.isNull()) m.set("accountInfo", accountInfo);
    if (!status.isNull()) m.set("status", status);
    if (!handles.isNull()) m.set("handles", handles);
    return ask(std::move(m), error).has_value();
}

bool RLYCloudModify(const std::string &username, Error *error) {
    Value m = request("cloudModify");
    m.set("username", username);
    return ask(std::move(m), error).has_value();
}

bool RLYCloudUpdate(const std::string &accountID, const Value::Dictionary &defaults, Error *error) {
    Value m = request("cloudUpdate");
    m.set("accountID", accountID);
    // The defaults are nested under one key, so their names cannot collide with "op" or
    // "accountID".
    m.set("defaults", Value(defaults));
    return ask(std::move(m), error).has_value();
}

bool RLYCloudSignOut(Error *error) { return ask(request("cloudSignOut"), error).has_value(); }

std::optional<Value::Array> RLYRecordedCloudCalls(Error *error) {
    auto reply = ask(request("cloudCalls"), error);
    const Value *calls = reply ? reply->get("calls") : nullptr;
    // Empty means the request failed; a successful reply without a "calls" array counts as no
    // calls and gives an empty array.
    if (!calls || !calls->isArray()) return reply ? std::optional<Value::Array>(Value::Array{}) : std::nullopt;
    return *calls->asArray();
}

}  // namespace platform::relay
