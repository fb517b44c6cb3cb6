#pragma once
// osrefreshd's service "com.ovrin.mobile.osrefreshd": the command table and
// the listener that hands each peer's dictionaries to it.

#include <functional>
#include <memory>
#include <vector>

#include "platform/launch/check_in.h"
#include "software/update/update_ipc.h"

namespace software::update {

inline constexpr const char *kOsRefreshServiceName = "com.ovrin.mobile.osrefreshd";
inline constexpr const char *kOsRefreshEntitlement = "allow-osrefreshd";
inline constexpr const char *kOsRefreshHelpersEntitlement = "com.ovrin.private.osrefreshd-helpers";
inline constexpr const char *kOsRefreshToolsEntitlement = "com.ovrin.private.mobile.zarezirarirude-tools";

// The commands osrefreshd serves, in the order they are matched.
const std::vector<UpdateCommand> &osrefreshd_commands();

class OsRefreshService {
  public:
    // Serves the service; onListenerError (default: end the process with
    // status 0) runs when the listener fails.
    static std::shared_ptr<OsRefreshService> start(Error *error, std::function<void()> onListenerError = nullptr);
    void cancel();

  private:
    std::shared_ptr<platform::launch::ServiceListener> listener_;
};

}  // namespace software::update
