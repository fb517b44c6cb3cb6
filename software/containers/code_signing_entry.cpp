/*
 * Builds an entry from its dictionary form, compares and hashes entries, and prints them for logs.
 * HSMCodeSigningMapping uses the comparison to skip writes that would change nothing, so a new
 * field belongs in isEqual too, or a change to that field alone would never be stored.
 */
#include "software/containers/code_signing_entry.h"

#include <functional>

#include "platform/base/format.h"

namespace software {

using platform::Value;

HSMCodeSigningEntry HSMCodeSigningEntry::initWithSerializedDictionary(const Value &d) {
    HSMCodeSigningEntry e;
    if (const Value *info = d.get("CodeSigningInfo"); info && info->isDictionary()) e.codeSigningInfo = *info->asDictionary();
    // A value that is no array leaves the list absent, while an array without strings gives an
    // empty list, and isEqual tells the two apart. Example: ["a", 7] reads as the single id "a".
    if (const Value *children = d.get("ChildBundleIds"); children && children->isArray()) {
        std::vector<std::string> ids;
        for (const auto &c : *children->asArray())
            if (c.isString()) ids.push_back(*c.asString());
        e.childBundleIdentifiers = std::move(ids);
    }
    if (const Value *v = d.get("Invalid")) e.invalid = v->boolValue();
    if (const Value *v = d.get("Placeholder")) e.placeholder = v->boolValue();
    if (const Value *v = d.get("RegisteredByCaller")) e.registeredByCaller = v->boolValue();
    if (const Value *v = d.get("DataContainerClass")) e.dataContainerClass = v->uintValue();
    return e;
}

bool HSMCodeSigningEntry::isEqual(const HSMCodeSigningEntry &o) const {
    if (this == &o) return true;
    if (codeSigningInfo.has_value() != o.codeSigningInfo.has_value()) return false;
    if (codeSigningInfo && Value(*codeSigningInfo) != Value(*o.codeSigningInfo)) return false;
    if (childBundleIdentifiers.has_value() != o.childBundleIdentifiers.has_value()) return false;
    if (childBundleIdentifiers && *childBundleIdentifiers != *o.childBundleIdentifiers) return false;
    return invalid == o.invalid && placeholder == o.placeholder && registeredByCaller == o.registeredByCaller &&
           dataContainerClass == o.dataContainerClass;
}

// Equal entries hash alike, but unequal ones may collide: XOR ignores the order of the children,
// and an id listed twice cancels out. Without info and children, invalid plus registeredByCaller
// gives 2 + 8 = 10; a non-zero class adds 16 whatever its value.
size_t HSMCodeSigningEntry::hash() const {
    size_t h = codeSigningInfo ? std::hash<std::string>{}(Value(*codeSigningInfo).description()) : 0;
    if (childBundleIdentifiers)
        for (const auto &c : *childBundleIdentifiers) h ^= std::hash<std::string>{}(c);
    if (invalid) h += 2;
    if (placeholder) h += 4;
    if (registeredByCaller) h += 8;
    if (dataContainerClass != 0) h += 16;
    return h;
}

std::string HSMCodeSigningEntry::description() const {
    std::string children = "(null)";
    if (childBundleIdentifiers) {
        children = "(";
        // The separator goes before each id but the first: a and b give "(a, b)", an empty list
        // "()".
        for (size_t i = 0; i < childBundleIdentifiers->size(); ++i)
            children += (i ? ", " : "") + (*childBundleIdentifiers)[i];
        children += ")";
    }
    return platform::format("<%@ invalid: %c, placeholder: %c, regByCaller: %c, dataClass: %llu, childBundles: %@, CSinfo: %@>",
                            std::string("HSMCodeSigningEntry"), invalid ? 'Y' : 'N', placeholder ? 'Y' : 'N',
                            registeredByCaller ? 'Y' : 'N', dataContainerClass, children,
                            codeSigningInfo ? Value(*codeSigningInfo).description() : std::string("(null)"));
}

}  // namespace software
