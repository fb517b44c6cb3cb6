#pragma once
// The cache-delete service: a daemon registers under a name with two
// callbacks — how many bytes it could give back at an urgency (1 low to 4
// very high; 3 is critical), and to give back a number of bytes at an
// urgency, answering how many it freed. Whoever needs space (the control
// tool corvel-cachedeletectl, tests) asks a registered daemon by name.
//
// A registration serves the IPC service of its own name (under the
// launcher, a service of the daemon's launch description, so an ask starts
// the daemon). Callbacks run one at a time on the registration's serial
// queue and block it until they answer. Askers must hold
// kControlEntitlement; others are answered with an error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/error.h"

namespace platform::launch {
class ServiceListener;
}

namespace platform::cachedelete {

inline constexpr const char *kControlEntitlement = "com.ovrin.cache-delete.control";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.cachedelete";
enum ErrorCode : int64_t {
    kErrorRegistration = 1,  // the service cannot be served
    kErrorUnreachable = 2,   // no daemon answers under the name (or too late)
    kErrorRefused = 3,       // the asker lacks the control entitlement, or the request is malformed
};

using PurgeableCallback = std::function<int64_t(int urgency)>;
using PurgeCallback = std::function<int64_t(int64_t bytes, int urgency)>;

class Registration {
  public:
    ~Registration();
    const std::string &name() const { return name_; }
    void cancel();

    struct Private {};
    Registration(Private, std::string name, std::shared_ptr<launch::ServiceListener> listener);

  private:
    std::string name_;
    std::shared_ptr<launch::ServiceListener> listener_;
};

// Null, with error, when the name's service cannot be served.
std::shared_ptr<Registration> registerService(const std::string &name, PurgeableCallback purgeable,
                                              PurgeCallback purge, Error *error = nullptr);

// Asking a registered daemon, waiting at most timeout.
std::optional<int64_t> copyPurgeableSpace(const std::string &name, int urgency, std::chrono::milliseconds timeout,
                                          Error *error = nullptr);
std::optional<int64_t> purge(const std::string &name, int64_t bytes, int urgency, std::chrono::milliseconds timeout,
                             Error *error = nullptr);

}  // namespace platform::cachedelete
