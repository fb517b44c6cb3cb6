#pragma once
// HSMCodeSigningEntry: what is kept for one code-signing identifier: its
// registered information (whose "com.ovrin.HomeSiloManager.Entitlements"
// holds its entitlements), its child bundles, three flags and the class of
// its data container. The identifier is the key it is stored under.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace software {

class HSMCodeSigningEntry {
  public:
    HSMCodeSigningEntry() = default;
    HSMCodeSigningEntry(std::optional<platform::Value::Dictionary> info, uint64_t dataContainerClass)
        : codeSigningInfo(std::move(info)), dataContainerClass(dataContainerClass) {}
    explicit HSMCodeSigningEntry(std::optional<platform::Value::Dictionary> info)
        : HSMCodeSigningEntry(std::move(info), 0) {}
    // From the dictionary form ("CodeSigningInfo", "ChildBundleIds",
    // "Invalid", "Placeholder", "RegisteredByCaller", "DataContainerClass");
    // values of another type read as their field's default.
    static HSMCodeSigningEntry initWithSerializedDictionary(const platform::Value &dictionary);

    std::optional<platform::Value::Dictionary> codeSigningInfo;
    std::optional<std::vector<std::string>> childBundleIdentifiers;
    bool invalid = false;
    bool placeholder = false;
    bool registeredByCaller = false;
    uint64_t dataContainerClass = 0;

    bool isInvalid() const { return invalid; }
    bool isPlaceholder() const { return placeholder; }
    bool isRegisteredByCaller() const { return registeredByCaller; }

    bool isEqual(const HSMCodeSigningEntry &other) const;
    bool operator==(const HSMCodeSigningEntry &other) const { return isEqual(other); }
    size_t hash() const;
    std::string description() const;
};

}  // namespace software
