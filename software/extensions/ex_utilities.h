#pragma once
// Small helpers every part of the extension registry uses: mapping a
// collection, changing one key of a dictionary, comparing versions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace software {

// The closure's results in order; a result of none is dropped.
platform::Value::Array arrayWithValuesInBlock(const platform::Value::Array &values,
                                              const std::function<std::optional<platform::Value>(const platform::Value &)> &block);

// A copy of the dictionary with the key set to the value.
platform::Value::Dictionary dictionaryChangingTo(const platform::Value::Dictionary &dictionary, const std::string &key,
                                                 platform::Value value);

// Orders two version strings: runs of digits compare by their numeric value
// ("1.10" after "1.9", "10.0" after "2.0"), everything else character by
// character, case-sensitively; a string that is a prefix of the other comes
// first ("1.2" before "1.2.1"). Negative, zero or positive.
int compareVersionString(std::string_view version, std::string_view other);

// Whether path is folder or lies inside it, by whole path components
// ("/A/App.app" holds "/A/App.app/x" but not "/A/App.appx").
bool EXPathIsWithin(std::string_view path, std::string_view folder);
// The path without its last component ("/" for a top-level entry).
std::string EXParentPath(std::string_view path);

}  // namespace software
