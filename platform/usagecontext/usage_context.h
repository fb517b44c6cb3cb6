#pragma once
// The usage-context service: per client number, the bundle identifiers of
// work that is not an app's but counts as in use (a mirrored calendar
// notification on screen ungates the calendar's traffic with the phone).
// The lists live in one property list in the data root's runtime folder,
// written whole; every process sees the same lists.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace platform::usagecontext {

// The notification content client.
inline constexpr int64_t kUSCClientNotificationContent = 16;

class USCClientHandle {
  public:
    static std::shared_ptr<USCClientHandle> sharedHandleForClient(int64_t client);
    int64_t client() const { return client_; }
    // Empty: none.
    bool setNonAppBundleIdentifiers(const std::vector<std::string> &bundleIDs, Error *error = nullptr);
    std::vector<std::string> nonAppBundleIdentifiers() const;

    explicit USCClientHandle(int64_t client) : client_(client) {}

  private:
    int64_t client_;
};

// The control: what a client's list holds now, and how often this process
// set one (tests of who calls the service).
std::vector<std::string> nonAppBundleIdentifiersOfClient(int64_t client);
uint64_t setCallsInProcess();

}  // namespace platform::usagecontext
