/*
 * Decides whether a registry entry satisfies a matching dictionary. isValidMatching first checks
 * the form of the values, and matches then reads them without further type checks, so the two must
 * handle the same keys. Keys combine as "and": the first one that fails ends the test. Arrays of
 * names or property dictionaries combine as "or".
 */
#include "platform/devreg/matching.h"

#include <algorithm>

#include "platform/devreg/io_types.h"

namespace platform::devreg {
namespace {

// An empty array is refused, since no name could equal one of its elements.
bool isStringOrStrings(const Value &v) {
    if (v.isString()) return true;
    const auto *array = v.asArray();
    return array && !array->empty() &&
           std::all_of(array->begin(), array->end(), [](const Value &e) { return e.isString(); });
}

// A one-way test: extra properties of the entry do not matter. Wanted {a: 1} holds for {a: 1, b:
// 2} but not for {b: 2}, and an empty wanted dictionary always holds.
bool propertiesHold(const Value::Dictionary &wanted, const Value::Dictionary &have) {
    for (const auto &[key, value] : wanted) {
        auto it = have.find(key);
        if (it == have.end() || !(it->second == value)) return false;
    }
    return true;
}

}  // namespace

// Compares names exactly; inheritance works only because the list also carries the superclasses.
bool conformsTo(const std::vector<std::string> &classes, std::string_view className) {
    return std::find(classes.begin(), classes.end(), className) != classes.end();
}

bool isValidMatching(const Value &matching) {
    const auto *dict = matching.asDictionary();
    if (!dict) return false;
    // Keys without a branch here pass with any value, because matches compares them as plain
    // properties.
    for (const auto &[key, value] : *dict) {
        if (key == kIOProviderClassKey || key == kIOResourceMatchKey) {
            if (!value.isString()) return false;
        } else if (key == kIONameMatchKey) {
            if (!isStringOrStrings(value)) return false;
        } else if (key == kIOPropertyMatchKey) {
            if (value.isDictionary()) continue;
            const auto *array = value.asArray();
            if (!array || array->empty()) return false;
            for (const auto &e : *array)
                if (!e.isDictionary()) return false;
        } else if (key == kIORegistryEntryIDKey) {
            if (!value.asUInt()) return false;
        }
    }
    return true;
}

bool matches(const Value &matching, const MatchView &entry) {
    // Must come first: the dereferences below rely on the types checked here.
    if (!isValidMatching(matching)) return false;
    static const std::vector<std::string> kNoClasses;
    static const Value::Dictionary kNoProperties;
    // A null list counts as empty, so such an entry fails every class key but can still match by
    // name or ID.
    const auto &classes = entry.classes ? *entry.classes : kNoClasses;
    const auto &properties = entry.properties ? *entry.properties : kNoProperties;
    for (const auto &[key, value] : *matching.asDictionary()) {
        if (key == kIOProviderClassKey) {
            if (!conformsTo(classes, *value.asString())) return false;
        } else if (key == kIONameMatchKey) {
            if (value.isString()) {
                if (*value.asString() != entry.name) return false;
            } else {
                const auto &names = *value.asArray();
                if (std::none_of(names.begin(), names.end(),
                                 [&](const Value &n) { return *n.asString() == entry.name; }))
                    return false;
            }
        } else if (key == kIOPropertyMatchKey) {
            if (const auto *one = value.asDictionary()) {
                if (!propertiesHold(*one, properties)) return false;
            } else {
                const auto &any = *value.asArray();
                if (std::none_of(any.begin(), any.end(),
                                 [&](const Value &d) { return propertiesHold(*d.asDictionary(), properties); }))
                    return false;
            }
        } else if (key == kIOResourceMatchKey) {
            // Only the presence of the resource's key counts, not its value.
            if (!conformsTo(classes, kIOResourcesClass) || !properties.count(*value.asString())) return false;
        } else if (key == kIORegistryEntryIDKey) {
            if (*value.asUInt() != entry.id) return false;
        } else {
            auto it = properties.find(key);
            if (it == properties.end() || !(it->second == value)) return false;
        }
    }
    return true;
}

}  // namespace platform::devreg
