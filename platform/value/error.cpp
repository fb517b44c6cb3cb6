/*
 * Builds errors, words them for people and turns them into dictionaries and back. An underlying
 * error is stored in the user info in its dictionary form, so a chain of errors nests as plain
 * Values and toValue() carries it whole. Reading goes the other way through fromValue(), which
 * gives nothing for a malformed dictionary.
 */
#include "platform/value/error.h"

#include "platform/base/format.h"

namespace platform {

Error::Error(std::string domain, int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::make(std::string domain, int64_t code, std::string description) {
    Value::Dictionary info;
    info.emplace(kDescriptionKey, std::move(description));
    return Error(std::move(domain), code, std::move(info));
}

Error Error::make(std::string domain, int64_t code, std::string description,
                  const Error &underlying) {
    Error e = make(std::move(domain), code, std::move(description));
    e.userInfo_.emplace(kUnderlyingKey, underlying.toValue());
    return e;
}

std::string Error::localizedDescription() const {
    auto it = userInfo_.find(kDescriptionKey);
    if (it != userInfo_.end()) {
        // A description that is not a string is passed over for the generic text, such as
        // "some.domain error 5".
        if (auto *s = it->second.asString()) return *s;
    }
    return format("%s error %lld", domain_, code_);
}

std::optional<Error> Error::underlying() const {
    auto it = userInfo_.find(kUnderlyingKey);
    if (it == userInfo_.end()) return std::nullopt;
    return fromValue(it->second);
}

std::string Error::description() const {
    // "<domain> error <code>: <description> <other user info>"
    std::string s = format("%s error %lld", domain_, code_);
    // A copy, so that taking the description out leaves the error itself unchanged. A description
    // that is not a string stays in and is printed with the rest.
    Value::Dictionary rest = userInfo_;
    auto it = rest.find(kDescriptionKey);
    if (it != rest.end() && it->second.isString()) {
        s += ": " + *it->second.asString();
        rest.erase(it);
    }
    if (!rest.empty()) s += format(" %@", Value(std::move(rest)));
    return s;
}

Value Error::toValue() const {
    Value::Dictionary d;
    d.emplace("domain", domain_);
    d.emplace("code", code_);
    d.emplace("userInfo", userInfo_);
    return Value(std::move(d));
}

std::optional<Error> Error::fromValue(const Value &v) {
    const Value *domain = v.get("domain");
    const Value *code = v.get("code");
    // Both pointers are tested before use, as either key may be absent.
    if (!domain || !domain->isString() || !code || !code->asInt()) return std::nullopt;
    Value::Dictionary info;
    if (const Value *u = v.get("userInfo"); u && u->isDictionary()) info = *u->asDictionary();
    return Error(*domain->asString(), *code->asInt(), std::move(info));
}

}  // namespace platform
