#pragma once
// The communications-filter library: filter items (a blocked sender or
// caller), the names its agent serves under, and its message keys.
//
// An item's dictionary form is {kCMFItemKindKey: kind, kCMFItemValueKey:
// string}. Two items match when their kinds agree and their values name the
// same sender: phone numbers by their digits (and a leading '+'), email
// addresses without regard to case, other kinds exactly.

#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::commfilter {

// The agent's IPC service, and the keys of its messages.
inline constexpr const char *kCMFAgentServiceName = "com.ovrin.communicationsfilter.blocklist";
inline constexpr const char *kCMFEventKey = "CMFEvent";        // Int: the operation
inline constexpr const char *kCMFItemKey = "CMFItem";          // Dictionary: an item's form
inline constexpr const char *kCMFResponseKey = "CMFResponse";  // Dictionary in the reply
inline constexpr const char *kCMFResultKey = "CMFResult";      // in the response
// Distributed notification (no object, no user info): the block list changed.
inline constexpr const char *kCMFBlockListUpdatedNotification = "com.ovrin.communicationsfilter.blocklistupdated";
// What a client of the agent holds.
inline constexpr const char *kCMFPrivateEntitlement = "com.ovrin.private.communicationsfilter";

inline constexpr const char *kCMFItemKindKey = "kind";
inline constexpr const char *kCMFItemValueKey = "value";
inline constexpr const char *kCMFItemKindPhoneNumber = "phoneNumber";
inline constexpr const char *kCMFItemKindEmail = "email";
inline constexpr const char *kCMFItemKindUnformatted = "unformatted";

class CMFItem {
  public:
    // Null for anything but a dictionary with a known kind and a non-empty value.
    static std::shared_ptr<CMFItem> createWithDictionary(const Value &dictionary);
    CMFItem(std::string kind, std::string value) : kind_(std::move(kind)), value_(std::move(value)) {}

    const std::string &kind() const { return kind_; }
    const std::string &value() const { return value_; }
    Value dictionaryRepresentation() const;
    bool matches(const CMFItem &other) const;
    bool operator==(const CMFItem &other) const { return kind_ == other.kind_ && value_ == other.value_; }
    std::string description() const;

  private:
    std::string normalized() const;
    std::string kind_, value_;
};

}  // namespace platform::commfilter
