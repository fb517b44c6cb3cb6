#pragma once
// The telephony service's carrier-bundle install, as an installer calls it:
// a connection to the service, then the install of a carrier bundle folder
// by file URL. There is no radio; an install is checked (a folder ending in
// ".bundle" with an Info.plist) and recorded in kCarrierBundleRecord.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::telephony {

inline constexpr const char *kCarrierBundleRecord = "/var/mobile/Library/Carrier Bundles/installed.plist";

// A domain of 0 is success.
struct CTError {
    int32_t domain = 0;
    int32_t error = 0;
};
inline constexpr int32_t kCTErrorDomainPOSIX = 1;

struct CTServerConnection {
    std::string name;
    std::function<void()> callback;
};
using CTServerConnectionRef = std::shared_ptr<CTServerConnection>;

CTServerConnectionRef _CTServerConnectionCreate(const std::string &name, std::function<void()> callback);
CTError _CTServerConnectionInstallCarrierBundle(const CTServerConnectionRef &connection, const std::string &fileURL,
                                                const Value &options);
// The device paths of the bundles installed so far, oldest first.
std::vector<std::string> installedCarrierBundles();

}  // namespace platform::telephony
