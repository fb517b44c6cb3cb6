#pragma once
// What every usage bundle's principal class shares: the usage dictionary it
// answers and the strings of its own bundle.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"

namespace companion {

inline constexpr const char *kTUSUsageBundleProtocol = "TSSUsageBundleProtocol";

// A QFDictionary of category name to QFNumber of bytes.
platform::runtime::Id TUSUsageDictionary(const std::vector<std::pair<std::string, uint64_t>> &categories);
// The localized text of key in the table (empty: the default table) of the
// bundle holding the class, with an empty default value.
std::string TUSLocalizedString(const platform::runtime::Class *cls, std::string_view key, std::string_view table = {});

}  // namespace companion
