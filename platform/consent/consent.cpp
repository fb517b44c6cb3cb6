/*
 * Asks consentd for one bundle's stored decisions and turns the reply into records. A failed
 * request and a reply without a services array both give nullopt, while an empty array gives an
 * empty vector, so a caller can tell no answer from no decisions.
 */
#include "platform/consent/consent.h"

#include <chrono>

#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace platform::consent {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.consent";

std::optional<std::vector<ConsentRecord>> accessCopyInformationForBundle(const std::string &bundleIdentifier,
                                                                         Error *error) {
    Value request = Value::dictionary();
    request.set("function", "CNSAccessCopyInformationForBundle");
    request.set("client_type", "bundle");
    request.set("client", bundleIdentifier);
    std::optional<Value> answer = ipc::askOnce(kConsentServiceName, request, std::chrono::seconds(10), error);
    // askOnce was handed the caller's error, so this return adds none of its own.
    if (!answer) return std::nullopt;
    const Value reply = std::move(*answer);
    const Value *services = reply.isDictionary() ? reply.get("services") : nullptr;
    if (!services || !services->asArray()) {
        setError(error, Error::make(kErrorDomain, 1,
                                    ipc::isErrorEvent(reply) ? "consentd did not answer: " + ipc::errorDescription(reply)
                                                             : std::string("consentd gave no records")));
        return std::nullopt;
    }
    std::vector<ConsentRecord> records;
    for (const Value &entry : *services->asArray()) {
        const Value *service = entry.get("service");
        // An entry without a string service is dropped and the rest are kept. A missing or
        // non-boolean granted is recorded as not granted.
        if (!service || !service->isString()) continue;
        const Value *granted = entry.get("granted");
        records.push_back({service->stringValue(), granted && granted->isBool() && granted->boolValue()});
    }
    return records;
}

}  // namespace platform::consent
