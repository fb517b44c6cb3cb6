/*
 * Indexes each registration three ways, tied together by an order number that is never reused.
 * byOrder_ holds it by age, byName_ groups it for matching, and byToken_ leads from a token to its
 * orders. add and removeToken must keep all three in step; match and enumerate only read them,
 * walking oldest first.
 */
#include "platform/notify/registrar.h"

#include <algorithm>

namespace platform::notify {

_CFXNotificationTokenRegistration::_CFXNotificationTokenRegistration(uint64_t token, uint32_t options,
                                                                     std::shared_ptr<dispatch::Queue> queue,
                                                                     Handler handler)
    : token_(token), options_(options), queue_(std::move(queue)), handler_(std::move(handler)) {}

void _CFXNotificationRegistrar::add(const std::string &name, const std::string &object, const std::string &observer,
                                    Registration registration) {
    if (!registration) return;
    // removeToken finds the bucket through this stored name, so it must stay equal to the byName_
    // key used below.
    registration->name_ = name;
    registration->object_ = object;
    registration->observer_ = observer;
    // Orders only grow, so appending keeps each bucket sorted, which the merge in match relies on.
    const uint64_t order = nextOrder_++;
    byName_[name].push_back({order, registration});
    byToken_.emplace(registration->token(), order);
    byOrder_.emplace(order, std::move(registration));
}

// A token may stand for several registrations: if 7 was added with orders 0 and 3, both go.
bool _CFXNotificationRegistrar::removeToken(uint64_t token) {
    auto [first, last] = byToken_.equal_range(token);
    if (first == last) return false;
    for (auto it = first; it != last; ++it) {
        auto reg = byOrder_.find(it->second);
        if (reg == byOrder_.end()) continue;
        auto bucket = byName_.find(reg->second->name());
        if (bucket != byName_.end()) {
            const uint64_t order = it->second;
            std::erase_if(bucket->second, [order](const Entry &e) { return e.order == order; });
            // Dropping empty buckets keeps the map from growing with every name ever used.
            if (bucket->second.empty()) byName_.erase(bucket);
        }
        byOrder_.erase(reg);
    }
    byToken_.erase(first, last);
    return true;
}

// Walks the buckets in place, so visit must not add to or remove from this registrar.
void _CFXNotificationRegistrar::match(const std::string &name, const std::string &object,
                                      const std::string &observer, const Visitor &visit) const {
    // The observer wildcard works from either side, the object wildcard only from the
    // registration's.
    auto matches = [&](const Entry &e) {
        const auto &r = *e.registration;
        return (r.object_ == kNotificationAnyObject || r.object_ == object) &&
               (observer == kNotificationAnyObserver || r.observer_ == kNotificationAnyObserver ||
                r.observer_ == observer);
    };
    const std::vector<Entry> *named = nullptr, *any = nullptr;
    if (auto it = byName_.find(name); it != byName_.end()) named = &it->second;
    // When the wildcard name itself is asked for, its bucket is already in named; looking it up
    // again would visit each entry twice.
    if (name != kNotificationAnyName)
        if (auto it = byName_.find(kNotificationAnyName); it != byName_.end()) any = &it->second;
    if (!any) {
        if (named)
            for (const Entry &e : *named)
                if (matches(e)) visit(e.registration);
        return;
    }
    // Both buckets are in insertion order: merge them.
    static const std::vector<Entry> none;
    const std::vector<Entry> &a = named ? *named : none, &b = *any;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Takes the older head of the two: named orders 0 and 3 with any-name order 1 are visited
        // as 0, 1, 3. An exhausted bucket yields to the other.
        const Entry &e = (j >= b.size() || (i < a.size() && a[i].order < b[j].order)) ? a[i++] : b[j++];
        if (matches(e)) visit(e.registration);
    }
}

void _CFXNotificationRegistrar::enumerate(const Visitor &visit) const {
    for (const auto &[order, registration] : byOrder_) visit(registration);
}

}  // namespace platform::notify
