#pragma once
// The messaging relay's server bag: the settings the relay's servers hand
// out, by bag type (kRLYServerBagTypeMessaging 0, kRLYServerBagTypeRelay 1).
// Each bag is a property-list dictionary at pathForBagType under the data
// root ("/var/mobile/Library/Caches/com.ovrin.relay/ServerBag-<type>.plist"),
// written by whoever fetched it (the relay, a test, a person). It is read
// again whenever the file changes, so a new bag needs no restart; a missing
// or unreadable file is an empty bag.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace platform::relay {

inline constexpr int64_t kRLYServerBagTypeMessaging = 0;
inline constexpr int64_t kRLYServerBagTypeRelay = 1;

class RLYServerBag {
  public:
    // Null for a bag type other than 0 and 1.
    static std::shared_ptr<RLYServerBag> sharedInstanceForBagType(int64_t type);
    static std::string pathForBagType(int64_t type);

    int64_t bagType() const { return type_; }
    // The value under key, or a null value when the bag has none.
    Value objectForKey(std::string_view key) const;
    // Absent or of another type: false, 0.
    bool boolForKey(std::string_view key) const;
    int64_t integerForKey(std::string_view key) const;
    // Whether the bag has a readable file.
    bool isLoaded() const;

    std::string description() const;

    explicit RLYServerBag(int64_t type) : type_(type) {}

  private:
    Value current() const;

    const int64_t type_;
    mutable std::mutex mutex_;
    mutable std::string path_;
    mutable int64_t stamp_[4] = {-1, -1, -1, -1};  // device, inode, size, mtime (ns)
    mutable Value bag_ = Value::dictionary();
    mutable bool loaded_ = false;
};

}  // namespace platform::relay
