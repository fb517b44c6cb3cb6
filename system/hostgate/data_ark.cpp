#include "system/hostgate/data_ark.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/safe_file.h"

namespace sys {

using platform::Value;

std::string data_ark_composite_key(const std::string *domain, const std::string *key) {
    return (domain ? *domain : std::string()) + "-" + (key ? *key : std::string());
}

namespace {

bool inSet(const data_ark *s, int set, const std::string &ck) { return s->sets[set] && s->sets[set]->count(ck); }

void postName(data_ark *s, const std::map<std::string, std::string> &table, const std::string &ck) {
    auto it = table.find(ck);
    if (it == table.end()) return;
    if (s->post)
        s->post(it->second);
    else
        platform::notify::post(it->second);
}

}  // namespace

data_ark *data_ark_load(const std::string &path) {
    auto *store = new data_ark;
    store->path = path.empty() ? platform::paths::resolve(kDataArkPath) : path;
    auto dict = _load_dict(store->path);
    if (!dict) {
        LOCKLOG("Could not load %s", store->path);
    } else {
        store->values = std::move(*dict->asDictionary());
    }
    return store;
}

void data_ark_free(data_ark *store) { delete store; }

void data_ark_store(data_ark *store) {
    std::lock_guard lock(store->lock);
    Value::Dictionary saved;
    if (store->values)
        for (const auto &[ck, v] : *store->values)
            if (!inSet(store, kVolatile, ck) && !inSet(store, kUnsaved, ck)) saved.emplace(ck, v);
    if (saved.empty()) {
        if (::unlink(store->path.c_str()) != 0 && errno != ENOENT)
            LOCKLOG("Could not store %s", store->path);
        store->dirtyCount = 0;
        return;
    }
    if (store_dict(store->path, Value(std::move(saved))) != 0) {
        // The count stays, so the next save tries again.
        LOCKLOG("Could not store %s", store->path + ".XXXXXX");
        return;
    }
    LOCKLOG_VERBOSE("saved");
    store->dirtyCount = 0;
}

int data_ark_set(data_ark *store, const std::string *domain, const std::string *key, const Value &value) {
    if (value.isNull()) {
        LOCKLOG("data_ark_set: value is NULL");
        return -1;
    }
    std::lock_guard lock(store->lock);
    if (!store->values) store->values.emplace();
    std::string ck = data_ark_composite_key(domain, key);
    std::string dk = data_ark_composite_key(domain, nullptr);
    auto it = store->values->find(ck);
    bool existed = it != store->values->end();
    bool changed = !existed || !(it->second == value);
    (*store->values)[ck] = value;
    if (key && !existed)
        for (auto &set : store->sets)
            if (set && set->count(dk)) set->insert(ck);
    if (changed) {
        postName(store, store->notifyOnChange, ck);
        postName(store, store->notifyOnChange, dk);
    }
    postName(store, store->notifyOnSet, ck);
    postName(store, store->notifyOnSet, dk);
    if (changed && !inSet(store, kVolatile, ck) && !inSet(store, kChangeNotDirtying, ck) &&
        !inSet(store, kUnsaved, ck)) {
        LOCKLOG_VERBOSE("dirtied by changing %s", ck);
        store->dirtyCount++;
    }
    return 0;
}

int data_ark_set_int(data_ark *store, const std::string *domain, const std::string *key, int32_t value) {
    return data_ark_set(store, domain, key, Value(static_cast<int64_t>(value)));
}

int data_ark_set_int64(data_ark *store, const std::string *domain, const std::string *key, int64_t value) {
    return data_ark_set(store, domain, key, Value(value));
}

int data_ark_remove_extended(data_ark *store, const std::string *domain, const std::string *key,
                             bool clearAttributes) {
    std::lock_guard lock(store->lock);
    if (!store->values) return -1;
    std::string ck = data_ark_composite_key(domain, key);
    auto it = store->values->find(ck);
    if (it == store->values->end()) return 0;
    store->values->erase(it);
    bool dirtying = !inSet(store, kVolatile, ck) && !inSet(store, kUnsaved, ck);
    if (clearAttributes)
        for (auto &set : store->sets)
            if (set) set->erase(ck);
    postName(store, store->notifyOnRemove, ck);
    if (dirtying) {
        LOCKLOG_VERBOSE("dirtied by removing %s", ck);
        store->dirtyCount++;
    }
    return 0;
}

int data_ark_remove(data_ark *store, const std::string *domain, const std::string *key) {
    return data_ark_remove_extended(store, domain, key, true);
}

std::optional<Value> data_ark_copy(lockconn *conn, data_ark *store, const std::string *domain,
                                   const std::string *key) {
    if (store->specialValues) {
        if (auto v = store->specialValues(conn, domain, key)) return v;
    }
    std::lock_guard lock(store->lock);
    if (!store->values) return std::nullopt;
    if (key) {
        auto it = store->values->find(data_ark_composite_key(domain, key));
        if (it == store->values->end()) return std::nullopt;
        return it->second;
    }
    std::string prefix = data_ark_composite_key(domain, nullptr);
    Value::Dictionary out;
    for (auto it = store->values->lower_bound(prefix); it != store->values->end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        out.emplace(it->first.substr(prefix.size()), it->second);
    }
    return Value(std::move(out));
}

std::optional<Value> data_ark_copy_value(data_ark *store, const std::string *domain, const std::string *key) {
    return data_ark_copy(nullptr, store, domain, key);
}

bool data_ark_contains(data_ark *store, const std::string *domain, const std::string *key) {
    std::lock_guard lock(store->lock);
    return store->values && store->values->count(data_ark_composite_key(domain, key));
}

int64_t data_ark_get_int64(data_ark *store, const std::string *domain, const std::string *key) {
    auto v = data_ark_copy_value(store, domain, key);
    if (!v) return 0;
    if (v->isBool()) return v->boolValue() ? 1 : 0;
    if (v->isInt()) return v->intValue();
    if (v->isUInt()) return static_cast<int64_t>(v->uintValue());
    if (v->isReal()) {
        double d = v->realValue();
        if (!(d == d)) return 0;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    if (const std::string *s = v->asString()) {
        errno = 0;
        long long n = std::strtoll(s->c_str(), nullptr, 10);
        return n;
    }
    return 0;
}

int32_t data_ark_get_int(data_ark *store, const std::string *domain, const std::string *key) {
    return static_cast<int32_t>(data_ark_get_int64(store, domain, key));
}

int data_ark_mark(data_ark *store, const std::string *domain, const std::string *key, int set) {
    if (set < 0 || set > 9) return -1;
    std::lock_guard lock(store->lock);
    if (!store->sets[set]) store->sets[set].emplace();
    store->sets[set]->insert(data_ark_composite_key(domain, key));
    return 0;
}

bool data_ark_has_mark(data_ark *store, const std::string *domain, const std::string *key, int set) {
    if (set < 0 || set > 9) return false;
    std::lock_guard lock(store->lock);
    return inSet(store, set, data_ark_composite_key(domain, key));
}

int data_ark_notify_on(data_ark *store, const std::string *domain, const std::string *key, const std::string &name,
                       int kinds) {
    std::lock_guard lock(store->lock);
    std::string ck = data_ark_composite_key(domain, key);
    if (kinds & kDataArkNotifyOnChange)
        store->notifyOnChange[ck] = name;
    else if (kinds & kDataArkNotifyOnSet)
        store->notifyOnSet[ck] = name;
    else if (kinds & kDataArkNotifyOnRemove)
        store->notifyOnRemove[ck] = name;
    else
        return -1;
    return 0;
}

int64_t data_ark_dirty_count(data_ark *store) {
    std::lock_guard lock(store->lock);
    return store->dirtyCount;
}

}  // namespace sys
