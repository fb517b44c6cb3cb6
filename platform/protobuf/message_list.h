#pragma once
// A repeated embedded-message field kept as a list of shared messages, an
// entry of which may be null: its hash, equality and log form, for any
// message class with hash(), isEqual() and dictionaryRepresentation().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/value/value.h"

namespace platform::protobuf {

// Order counts; a null entry adds 0.
template <class T>
uint64_t messageListHash(const std::vector<std::shared_ptr<T>> &list) {
    uint64_t h = 0;
    for (const auto &e : list) h = h * 31 + (e ? e->hash() : 0);
    return h;
}

// Entry by entry; a null entry equals only a null one.
template <class T>
bool messageListsEqual(const std::vector<std::shared_ptr<T>> &a, const std::vector<std::shared_ptr<T>> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) {
            if (a[i] != b[i]) return false;
        } else if (!a[i]->isEqual(*b[i])) {
            return false;
        }
    }
    return true;
}

// The entries' dictionaries, null entries left out.
template <class T>
Value messageListValue(const std::vector<std::shared_ptr<T>> &list) {
    Value::Array a;
    for (const auto &e : list)
        if (e) a.push_back(e->dictionaryRepresentation());
    return Value(std::move(a));
}

}  // namespace platform::protobuf
