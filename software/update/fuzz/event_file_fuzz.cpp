// An event file of any bytes: the upload's checks either refuse it or give
// an event whose body is JSON naming its install, and whose back-off is a
// number of seconds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/update/event_recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    if (size > 65536) return 0;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!parsed) return 0;
    auto event = software::update::update_event_from_file(*parsed, "fuzz.plist");
    if (!event) return 0;
    if (std::isnan(software::update::update_event_retry_interval(*event, 0))) __builtin_trap();
    auto body = software::update::update_events_submission_body({*event, *event});
    if (!body) return 0;
    auto json = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
    if (json.is_discarded() || json["events"].size() != 2) __builtin_trap();
    if (json["clientId"] != event->at("Install Id").stringValue()) __builtin_trap();
    return 0;
}
