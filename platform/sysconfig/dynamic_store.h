#pragma once
// The network-configuration store: the system's current network state as
// keys ("State:/Network/Global/IPv4", "State:/Network/Interface/en0/LinkQuality")
// holding property-list values, kept by corvel-networkd and shared by every
// process. A session watches keys and key patterns (POSIX extended regular
// expressions, matched against the whole key) and hears, on its queue, the
// keys that changed. Reading needs nothing; writing needs
// kDynamicStoreWriteEntitlement.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::sysconfig {

inline constexpr const char *kDynamicStoreService = "com.ovrin.corvel-networkd.store";
inline constexpr const char *kDynamicStoreWriteEntitlement = "com.ovrin.corvel-networkd.store-write";

// Domains, entities and properties of the network keys.
inline constexpr const char *kSCDynamicStoreDomainState = "State:";
inline constexpr const char *kSCDynamicStoreDomainSetup = "Setup:";
inline constexpr const char *kSCCompAnyRegex = "[^/]+";
inline constexpr const char *kSCEntNetIPv4 = "IPv4";
inline constexpr const char *kSCEntNetIPv6 = "IPv6";
inline constexpr const char *kSCEntNetLinkQuality = "LinkQuality";
inline constexpr const char *kSCEntNetCellular = "Cellular";
inline constexpr const char *kSCDynamicStorePropNetPrimaryInterface = "PrimaryInterface";
inline constexpr const char *kSCDynamicStorePropNetPrimaryService = "PrimaryService";
inline constexpr const char *kSCPropNetLinkQuality = "LinkQuality";

// "<domain>/Network/Global/<entity>", "<domain>/Network/Interface/<ifname>/<entity>",
// "<domain>/Network/Service/<serviceID>/<entity>". A pattern passes
// kSCCompAnyRegex as the interface or service.
std::string SCDynamicStoreKeyCreateNetworkGlobalEntity(const std::string &domain, const std::string &entity);
std::string SCDynamicStoreKeyCreateNetworkInterfaceEntity(const std::string &domain, const std::string &ifname,
                                                          const std::string &entity);
std::string SCDynamicStoreKeyCreateNetworkServiceEntity(const std::string &domain, const std::string &serviceID,
                                                        const std::string &entity);

// Bounds the store keeps to (longer keys and patterns, and longer lists,
// are refused).
inline constexpr size_t kMaxKeyLength = 512;
inline constexpr size_t kMaxWatchedKeys = 256;
inline constexpr size_t kMaxWatchedPatterns = 64;
inline constexpr size_t kMaxStoreKeys = 4096;

class DynamicStore : public std::enable_shared_from_this<DynamicStore> {
  public:
    // The keys that changed since the last call, on the session's queue.
    using Callback = std::function<void(DynamicStore &store, const std::vector<std::string> &changedKeys)>;

    // A session named for logs; callback may be empty. Calls are answered
    // by corvel-networkd (started on demand); null only for a bad name.
    static std::shared_ptr<DynamicStore> create(const std::string &name, Callback callback);
    ~DynamicStore();
    DynamicStore(const DynamicStore &) = delete;
    DynamicStore &operator=(const DynamicStore &) = delete;

    // Replaces what the session watches. False when the store refused or
    // could not be reached.
    bool setNotificationKeys(const std::vector<std::string> &keys, const std::vector<std::string> &patterns);
    // Where the callback runs (a new serial queue until set).
    void setDispatchQueue(std::shared_ptr<dispatch::Queue> queue);

    // The key's value; null when absent or the store cannot be reached.
    Value copyValue(const std::string &key);
    // The values of the keys and of every key a pattern matches, present ones only.
    Value::Dictionary copyMultiple(const std::vector<std::string> &keys, const std::vector<std::string> &patterns);
    std::vector<std::string> copyKeyList(const std::string &pattern);

    // Writes (kDynamicStoreWriteEntitlement). A value that did not change
    // is not announced; notifyValue announces the key anyway.
    bool setValue(const std::string &key, const Value &value);
    bool removeValue(const std::string &key);
    bool notifyValue(const std::string &key);

    // Ends the session: no callback runs once it returns on the session's queue.
    void invalidate();

    struct State;
    explicit DynamicStore(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::sysconfig
