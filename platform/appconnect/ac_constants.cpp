/*
 * Builds the errors of the app-connectivity domain from their codes and renders collections as one
 * line of text. The error builders all end in acErrorWithCodeUserInfo, which makes sure a
 * description is present.
 */
#include "platform/appconnect/ac_constants.h"

namespace platform::appconnect {

namespace {
const char *describe(int64_t code) {
    switch (code) {
        case ACErrorGeneric: return "The operation failed.";
        case ACErrorNotReachable: return "The counterpart app is not reachable.";
        case ACErrorPayloadTooLarge: return "The payload is too large.";
        case ACErrorFileAccessDenied: return "The file cannot be accessed.";
        case ACErrorDeliveryFailed: return "Delivery failed.";
        case ACErrorInsufficientSpace: return "Insufficient space.";
        case ACErrorTransferTimedOut: return "The transfer timed out.";
        // A code outside the enum, such as one received from a peer, still gets a readable
        // description.
        default: return "App-connectivity error.";
    }
}
}  // namespace

Error acErrorWithCode(int64_t code) { return acErrorWithCodeUserInfo(code, {}); }

Error acErrorWithCodeUserInfo(int64_t code, Value::Dictionary userInfo) {
    // A description supplied by the caller wins; the one for the code only fills the gap.
    if (!userInfo.count(Error::kDescriptionKey)) userInfo.emplace(Error::kDescriptionKey, Value(describe(code)));
    return Error(ACErrorDomain, code, std::move(userInfo));
}

std::optional<Error> acErrorFromReceivedCode(int64_t code) {
    if (code == 0) return std::nullopt;
    return acErrorWithCode(code);
}

// Strings appear bare, other elements by their description: an array of "a" and "b" gives [a, b],
// a dictionary from "k" to "v" gives {k: v}, and an empty array gives []. A value that is neither
// array nor dictionary is described as a whole.
std::string ACCompactStringFromCollection(const Value &collection) {
    std::string out;
    auto add = [&](const std::string &s) {
        if (!out.empty()) out += ", ";
        out += s;
    };
    if (auto *a = collection.asArray()) {
        for (auto &v : *a) add(v.asString() ? *v.asString() : v.description());
        return "[" + out + "]";
    }
    if (auto *d = collection.asDictionary()) {
        for (auto &[k, v] : *d) add(k + ": " + (v.asString() ? *v.asString() : v.description()));
        return "{" + out + "}";
    }
    return collection.description();
}

}  // namespace platform::appconnect
