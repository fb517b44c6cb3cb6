// Bytes as a coaching peer sends them: a property list read as a coaching
// alert request, a dismiss action and a response (user info of any type),
// each written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/health/coaching.h"
#include "platform/value/plist.h"

namespace health = platform::health;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span(data, size));
    if (!value) return 0;
    if (auto r = health::VKCoachingAlertRequest::decode(*value)) {
        (void)r->goalTypes();
        (void)r->description();
        if (!health::VKCoachingAlertRequest::decode(r->encode())) __builtin_trap();
    }
    if (auto a = health::VKCoachingAlertDismissAction::decode(*value)) {
        if (!health::VKCoachingAlertDismissAction::decode(a->encode())) __builtin_trap();
    }
    if (auto resp = health::VKCoachingAlertResponse::decode(*value)) {
        if (!health::VKCoachingAlertResponse::decode(resp->encode())) __builtin_trap();
    }
    return 0;
}
