#pragma once
// The notification registrar: registrations kept by name and object, found
// again by a posted name and object, removed by token. Distributed
// notifications' relay keeps one per client process.
//
// A registration under kNotificationAnyName matches every name, one under
// kNotificationAnyObject every object; a posted object equal to
// kNotificationAnyObject is "no object", which only any-object
// registrations match. Not thread-safe: its owner keeps it on one queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::notify {

// The wire texts of "any" in distributed notifications.
inline constexpr const char *kNotificationAnyName = "com.ovrin.notify.any-name";
inline constexpr const char *kNotificationAnyObject = "com.ovrin.notify.any-object";
inline constexpr const char *kNotificationAnyObserver = "com.ovrin.notify.any-observer";

// One registration under a token the registering client chose.
class _CFXNotificationTokenRegistration {
  public:
    using Handler = std::function<void(const std::string &name, const std::string &object)>;

    _CFXNotificationTokenRegistration(uint64_t token, uint32_t options, std::shared_ptr<dispatch::Queue> queue,
                                      Handler handler);

    uint64_t token() const { return token_; }
    uint32_t options() const { return options_; }
    // Set when the registration is added to a registrar.
    const std::string &name() const { return name_; }
    const std::string &object() const { return object_; }
    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }
    const Handler &handler() const { return handler_; }

  private:
    friend class _CFXNotificationRegistrar;
    uint64_t token_;
    uint32_t options_;
    std::shared_ptr<dispatch::Queue> queue_;
    Handler handler_;
    std::string name_, object_, observer_;
};

class _CFXNotificationRegistrar {
  public:
    using Registration = std::shared_ptr<_CFXNotificationTokenRegistration>;
    using Visitor = std::function<void(const Registration &registration)>;

    explicit _CFXNotificationRegistrar(uint32_t options = 0) : options_(options) {}

    uint32_t options() const { return options_; }
    size_t count() const { return byToken_.size(); }

    void add(const std::string &name, const std::string &object, const std::string &observer,
             Registration registration);
    // Every registration with the token; false when there was none.
    bool removeToken(uint64_t token);
    // The registrations matching a post, oldest first.
    void match(const std::string &name, const std::string &object, const std::string &observer,
               const Visitor &visit) const;
    // Every registration, oldest first.
    void enumerate(const Visitor &visit) const;

  private:
    struct Entry {
        uint64_t order;
        Registration registration;
    };
    uint32_t options_;
    uint64_t nextOrder_ = 0;
    // name (or kNotificationAnyName) → entries under it
    std::unordered_map<std::string, std::vector<Entry>> byName_;
    std::multimap<uint64_t, uint64_t> byToken_;  // token → order
    std::map<uint64_t, Registration> byOrder_;
};

}  // namespace platform::notify
