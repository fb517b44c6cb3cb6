/*
 * Turns a record into JSON text, wraps that text in a binary property list and hands the bytes to
 * the analytics store; dashboardRecords goes the other way and parses the stored texts back into
 * Values. A reporter either lets logJSON find the payload in a small cache keyed by text, or holds
 * one from preparedPayload and passes it to logPrepared. Both sending calls return false until
 * activate has run. The cache is touched only under mutex_, while serializing and sending happen
 * outside it.
 */
#include "platform/analytics/usage_dashboard.h"

#include <nlohmann/json.hpp>

#include "platform/analytics/analytics.h"
#include "platform/value/plist.h"

namespace platform::analytics {
namespace {

using nlohmann::json;

// The 65th distinct text pushes out the one inserted first; a cache hit does not renew an entry's
// place.
constexpr size_t kKeptPayloads = 64;

// An empty result means "leave this out", not JSON null, so an array closes up: three elements
// with an unsupported one in the middle become two. The record is depth 0; values at depth 32 are
// still converted, those at 33 are dropped from their container.
std::optional<json> toJSON(const Value &value, int depth) {
    if (depth > 32) return std::nullopt;
    switch (value.type()) {
    case Value::Type::Bool:
        return json(value.boolValue());
    case Value::Type::Int:
        return json(value.intValue());
    case Value::Type::UInt:
        return json(value.uintValue());
    case Value::Type::Real:
        return json(value.realValue());
    case Value::Type::String:
        return json(*value.asString());
    case Value::Type::Date:
        return json(value.asDate()->unixTime());
    case Value::Type::Array: {
        json out = json::array();
        for (const Value &v : *value.asArray())
            if (auto j = toJSON(v, depth + 1)) out.push_back(std::move(*j));
        return out;
    }
    case Value::Type::Dictionary: {
        json out = json::object();
        for (const auto &[key, v] : *value.asDictionary())
            if (auto j = toJSON(v, depth + 1)) out[key] = std::move(*j);
        return out;
    }
    default:
        return std::nullopt;
    }
}

// The unsigned test must precede the integer one, because is_number_integer also holds for
// unsigned numbers and a value above the int64_t range would be misread. An Int 5 is written as 5
// and so comes back as UInt, while -5 comes back as Int.
Value fromJSON(const json &j) {
    if (j.is_boolean()) return Value(j.get<bool>());
    if (j.is_number_unsigned()) return Value(j.get<uint64_t>());
    if (j.is_number_integer()) return Value(j.get<int64_t>());
    if (j.is_number_float()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    if (j.is_array()) {
        Value::Array out;
        for (const json &e : j) out.push_back(fromJSON(e));
        return Value(std::move(out));
    }
    if (j.is_object()) {
        Value::Dictionary out;
        for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = fromJSON(it.value());
        return Value(std::move(out));
    }
    return Value();
}

}  // namespace

std::shared_ptr<UsageDashboardClient> UsageDashboardClient::create() { return std::make_shared<UsageDashboardClient>(); }

void UsageDashboardClient::activate() { active_ = true; }

std::optional<std::string> dashboardJSON(const Value &record) {
    if (!record.isDictionary()) return std::nullopt;
    auto j = toJSON(record, 0);
    if (!j) return std::nullopt;
    // With the replace handler, invalid UTF-8 becomes a replacement character instead of an
    // exception. Object keys are kept sorted, so equal records give equal text, which the cache
    // relies on.
    return j->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool UsageDashboardClient::logJSON(const Value &record) {
    if (!active_) return false;
    auto text = dashboardJSON(record);
    if (!text) return false;
    std::optional<Bytes> payload;
    {
        // The payload is copied out under the lock, so another thread evicting the entry cannot
        // pull it away before it is sent.
        std::lock_guard lock(mutex_);
        if (auto it = payloads_.find(*text); it != payloads_.end()) payload = it->second;
    }
    if (!payload) {
        payload = plist::serialize(Value(*text), plist::Format::Binary);
        if (!payload) {
            sendEvent(kUsageDashboardEvent, Value(std::move(*text)));  // says why it is dropped
            return true;
        }
        std::lock_guard lock(mutex_);
        // Another thread may have inserted the same text since the lookup. Queueing it a second
        // time would make a later eviction erase the entry too early, so the queue grows only when
        // the map did.
        if (payloads_.emplace(*text, *payload).second) {
            payloadOrder_.push_back(*text);
            if (payloadOrder_.size() > kKeptPayloads) {
                payloads_.erase(payloadOrder_.front());
                payloadOrder_.pop_front();
            }
        }
    }
    sendSerializedEvent(kUsageDashboardEvent, std::move(*payload));
    return true;
}

std::optional<Bytes> UsageDashboardClient::preparedPayload(const Value &record) {
    auto text = dashboardJSON(record);
    if (!text) return std::nullopt;
    return plist::serialize(Value(std::move(*text)), plist::Format::Binary);
}

bool UsageDashboardClient::logPrepared(const Bytes &payload) {
    if (!active_) return false;
    sendSerializedEvent(kUsageDashboardEvent, payload);
    return true;
}

std::vector<Value> dashboardRecords() {
    std::vector<Value> out;
    for (const Value &event : events(kUsageDashboardEvent)) {
        if (!event.isString()) continue;
        // Exceptions are turned off here: text that does not parse yields a discarded value and is
        // skipped.
        json j = json::parse(*event.asString(), nullptr, false);
        if (!j.is_discarded()) out.push_back(fromJSON(j));
    }
    return out;
}

}  // namespace platform::analytics
