#pragma once
// Several keys of a domain changed in one atomic file write, and the
// domain's key list.

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::prefs {

// Removes every key of `remove`, then sets every entry of `set` (a null value
// removes its key), in one write under the domain's lock.
bool setMultiple(std::string_view domain, const Value::Dictionary &set, const std::vector<std::string> &remove,
                 Error *error = nullptr);
std::vector<std::string> copyKeyList(std::string_view domain, Error *error = nullptr);

}  // namespace platform::prefs
