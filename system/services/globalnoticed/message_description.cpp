/*
 * Renders a relay message as one short line for the trace points. The method string picks the
 * layout, and a message without a known method falls back to the value's own description. Nothing
 * here rejects a message: missing fields get placeholders, so it can be used on requests not yet
 * checked.
 */
#include "system/services/globalnoticed/message_description.h"

#include "platform/base/format.h"
#include "platform/notify/distributed_protocol.h"

namespace sys {
namespace {

using platform::Value;
namespace notify = platform::notify;

// A missing key and a value of another type both print as (null).
std::string text(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string("(null)");
}

// A missing or non-numeric field reads as 0, so a printed v0 or token 0 may mean the field was
// absent.
uint64_t number(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asUInt().value_or(0) : 0;
}

}  // namespace

// Tests two independent bits and ignores others; with neither set the result is empty.
std::string postOptionsDescription(uint64_t options) {
    const bool immediately = options & notify::kPostDeliverImmediately, all = options & notify::kPostToAllSessions;
    if (immediately && all) return "DeliverImmediately|PostToAllSessions";
    if (immediately) return "DeliverImmediately";
    if (all) return "PostToAllSessions";
    return {};
}

// Matches whole values, not bits, so a combination such as 3 gives an empty string.
std::string registrationOptionsDescription(uint64_t options) {
    switch (options) {
        case 1: return "Immediate";
        case 2: return "Drop";
        case 4: return "Coalesce";
        case 8: return "Hold";
        default: return {};
    }
}

std::string messageDescription(const Value &message) {
    // The dictionary test comes first so that keys are looked up only in a dictionary.
    const Value *methodValue = message.isDictionary() ? message.get(notify::kDistributedKeyMethod) : nullptr;
    if (!methodValue || !methodValue->isString()) {
        std::string printed = message.description();
        return printed.empty() ? "[ ??? ]" : printed;
    }
    const std::string &method = methodValue->stringValue();
    const unsigned long long version = number(message, notify::kDistributedKeyVersion);
    const uint64_t options = number(message, notify::kDistributedKeyOptions);
    // Empty options leave two spaces before the bracket: version 1, name a and object b give [
    // post v1 'a' 'b'  ].
    if (method == "post" || method == "post_all")
        return platform::format("[ %s v%llu '%s' '%s' %s ]", method, version,
                                text(message, notify::kDistributedKeyName), text(message, notify::kDistributedKeyObject),
                                postOptionsDescription(options));
    // Both carry a token but read the options differently. A register with options 8 and token 7
    // prints as [ register v1 'a' 'b' Hold 7 ].
    if (method == "register" || method == "post_token")
        return platform::format("[ %s v%llu '%s' '%s' %s %llu ]", method, version,
                                text(message, notify::kDistributedKeyName), text(message, notify::kDistributedKeyObject),
                                method == "register" ? registrationOptionsDescription(options)
                                                     : postOptionsDescription(options),
                                static_cast<unsigned long long>(number(message, notify::kDistributedKeyToken)));
    if (method == "unregister") {
        const Value *tokens = message.get(notify::kDistributedKeyTokens);
        return platform::format("[ %s v%llu %s ]", method, version, tokens ? tokens->description() : "(null)");
    }
    if (method == "ping" || method == "suspend" || method == "unsuspend")
        return platform::format("[ %s v%llu ]", method, version);
    // An unknown method prints the whole message, so nothing about it is lost from the trace.
    std::string printed = message.description();
    return printed.empty() ? "[ ??? ]" : printed;
}

}  // namespace sys
