#pragma once
// Entries of an app's IPC request, as both request tables read them. A
// missing entry, or one of another kind, reads as zero or empty.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accessory/session/connection_impl.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace accessory::request {

inline uint64_t uintEntry(const platform::Value &m, std::string_view key) {
    const platform::Value *v = m.get(key);
    return v ? v->uintValue() : 0;
}

// The connection the request names by "connectionID", while it exists.
inline std::shared_ptr<Acp2ConnectionImpl> connectionEntry(const platform::Value &m) {
    return Acp2ConnectionImpl::ConnectionFromID(static_cast<uint32_t>(uintEntry(m, "connectionID")));
}

// A property-list entry: the value itself, or its serialised form as data.
inline platform::Value plistEntry(const platform::Value &m, std::string_view key) {
    const platform::Value *v = m.get(key);
    if (!v) return {};
    if (const platform::Bytes *data = v->asData()) return platform::plist::parse(*data).value_or(platform::Value());
    return *v;
}

// The texts of a property-list entry that is a list; other members are passed over.
inline std::vector<std::string> stringListEntry(const platform::Value &m, std::string_view key) {
    std::vector<std::string> out;
    const platform::Value list = plistEntry(m, key);
    if (const auto *array = list.asArray())
        for (const platform::Value &v : *array)
            if (const std::string *s = v.asString()) out.push_back(*s);
    return out;
}

}  // namespace accessory::request
