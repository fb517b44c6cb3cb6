#include "accounts/agent/validated_items.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/agent/agent_services.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"

namespace accounts {

using platform::Value;

namespace {

struct Entry {
    Value::Dictionary record;
    double validDate = 0;
    double interval = kOvrinIDValidatedItemDefaultInterval;
    uint64_t sequence = 0;  // storing order, for records of one date
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
    uint64_t sequence = 0;
};

Cache &cache() {
    static auto *c = new Cache;  // lives until the process ends
    return *c;
}

std::string keyFor(const std::string &kind, const std::string &value) { return kind + "-" + value; }

double intervalOf(const Value::Dictionary &record) {
    return getDoubleValue(&record, "ValidInterval", kOvrinIDValidatedItemDefaultInterval);
}

size_t limit() {
    Value setting = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, kOvrinIDValidatedItemsLimitKey);
    if (auto n = setting.asInt(); n && *n > 0) return static_cast<size_t>(*n);
    return kOvrinIDValidatedItemsDefaultLimit;
}

}  // namespace

bool __OvrinIDDBStoreValidatedItems(const Value::Array *items) {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    const size_t cap = limit();
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    // Records past their time are never returned again: they go now.
    std::erase_if(c.entries, [&](const auto &item) { return now > item.second.validDate + item.second.interval; });
    if (items) {
        for (const Value &item : *items) {
            const Value::Dictionary *dict = item.asDictionary();
            if (!dict) continue;
            Value::Dictionary record = *dict;
            record["ValidDate"] = Value(Value::Date{now});
            const Value *kind = dict->count("matched") ? &dict->at("matched") : nullptr;
            const Value *value = dict->count("value") ? &dict->at("value") : nullptr;
            if (!kind || !value || !kind->isString() || !value->isString()) continue;
            Entry entry{record, now, intervalOf(record), ++c.sequence};
            c.entries[keyFor(*kind->asString(), *value->asString())] = std::move(entry);
        }
    }
    if (c.entries.size() > cap) {
        std::vector<std::map<std::string, Entry, std::less<>>::iterator> order;
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) order.push_back(it);
        std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
            if (a->second.validDate != b->second.validDate) return a->second.validDate < b->second.validDate;
            return a->second.sequence < b->second.sequence;
        });
        size_t excess = c.entries.size() - cap;
        for (size_t i = 0; i < excess; ++i) c.entries.erase(order[i]);
    }
    return true;
}

std::optional<Value::Array> __OvrinIDDBCopyValidatedItems(const Value::Dictionary *request) {
    if (!request) return std::nullopt;
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    Value::Array result;
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    for (const auto &[kind, values] : *request) {
        const Value::Array *list = values.asArray();
        if (!list) continue;
        for (const Value &value : *list) {
            const std::string *text = value.asString();
            if (!text) continue;
            auto it = c.entries.find(keyFor(kind, *text));
            if (it == c.entries.end()) continue;
            const Value::Dictionary &record = it->second.record;
            auto date = record.find("ValidDate");
            if (date == record.end() || !date->second.isDate()) continue;
            double from = date->second.asDate()->secondsSinceReference;
            if (from <= now && now <= from + intervalOf(record)) result.push_back(Value(record));
        }
    }
    if (result.empty()) return std::nullopt;
    return result;
}

size_t __OvrinIDDBValidatedItemsCount() {
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

void __OvrinIDDBRemoveValidatedItemsForTesting() {
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

}  // namespace accounts
