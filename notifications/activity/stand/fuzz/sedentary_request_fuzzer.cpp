// A stand reminder as the coaching service hands it over: any property list
// must be read as a request or refused, round-trip unchanged when read, and
// give the alert's texts for any user info, without crashing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/activity/stand/stand_alert.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    if (auto r = platform::health::VKSedentaryAlertRequest::decode(*value)) {
        auto again = platform::health::VKSedentaryAlertRequest::decode(r->encode());
        if (!again || again->activeHourCount != r->activeHourCount || again->alertType != r->alertType) __builtin_trap();
    }
    const platform::Value *info = value->get("userInfo");
    for (int64_t type = 0; type <= 3; ++type)
        (void)notifications::FLActivityAlertTextColorAndLocalizationEntity::
            localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(type, info ? *info : *value, type == 2);
    return 0;
}
