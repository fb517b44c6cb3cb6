#pragma once
// Several keys of a domain changed in one atomic file write, a value made
// once for all processes, a value changed from what is stored, and the
// domain's key list.

#include <functional>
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
// The value of key when `keep` accepts it; otherwise the value `make` gives
// is stored and returned. The read and the write are one step under the
// domain's lock, so processes racing to create a value all get the one
// stored first. A null value when the domain cannot be read or written.
Value copyOrSetValue(std::string_view domain, std::string_view key, const std::function<bool(const Value &)> &keep,
                     const std::function<Value()> &make, Error *error = nullptr);
// Hands `change` the key's stored value (null when there is none) and, when
// it answers true, stores what it left there (null removes the key). The
// read and the write are one step under the domain's lock, so processes
// changing the value at once never lose each other's change. False only
// when the domain cannot be read or written.
bool changeValue(std::string_view domain, std::string_view key, const std::function<bool(Value &)> &change,
                 Error *error = nullptr);
std::vector<std::string> copyKeyList(std::string_view domain, Error *error = nullptr);

}  // namespace platform::prefs
