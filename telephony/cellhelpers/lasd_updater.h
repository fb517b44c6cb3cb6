#pragma once
// The LASD databases, one per radio technology: a check fetches the version
// list from the update server, downloads every database whose version
// differs from the one installed, installs it under
// "/var/mobile/Library/LASD", remembers its version in the preference
// domain "com.ovrin.lasd" and tells the telephony daemon on the message
// port "com.ovrin.Telvane.lasd". Checks run one at a time on the updater's
// queue.
//
// The update server is the setting "LasdServer" of the domain
// "com.ovrin.cellsidecar" (an https address without a path). A database is
// taken only from that server, over https, under a plain file name.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace telephony {

struct CellHelperServer;

inline constexpr const char *kLasdDomain = "com.ovrin.lasd";
inline constexpr const char *kLasdDirectory = "/var/mobile/Library/LASD";
inline constexpr const char *kLasdVersionListPath = "/1/v3/lasd.plist";
inline constexpr const char *kLasdMessagePort = "com.ovrin.Telvane.lasd";
inline constexpr const char *kLasdServerKey = "LasdServer";
inline constexpr const char *kLasdDefaultServer = "https://updates.ovrin.com";
inline constexpr const char *kLasdUpdateAvailable = "com.ovrin.lasd.UpdateAvailable";
inline constexpr const char *kLasdNoUpdateRequired = "com.ovrin.lasd.NoUpdateRequired";
inline constexpr const char *kLasdUpdateFailed = "com.ovrin.lasd.UpdateFailed";

enum LasdTechnology : uint32_t { kLasdUmts = 1, kLasdCdma = 2, kLasdLte = 4, kLasdGsm = 8, kLasdScdma = 16 };

// "umts", "cdma", "lte", "gsm", "scdma", or "unknown".
const char *LasdTechnologyName(uint32_t bit);
// Case-insensitive, runs of digits by their value: 0 when equal.
int CompareVersionStrings(const std::string &a, const std::string &b);
// The installed name for a download address: its last component cut at
// ".gz"; none when that is not a plain file name.
std::optional<std::string> LasdFileNameForURL(const std::string &url);

class LASDUpdater : public std::enable_shared_from_this<LASDUpdater> {
  public:
    static std::shared_ptr<LASDUpdater> shared();
    // Queues a check for the technologies of the mask; the server's
    // keep-alive token (0 for none) is released when it ends.
    void checkForUpdates(uint32_t mask, CellHelperServer *server, uint32_t token);
    // Waits for the checks queued so far (tests).
    void waitForChecks();

    LASDUpdater();

  private:
    void check(uint32_t mask, CellHelperServer *server);
    bool updateRequired(uint32_t bit, const platform::Value &serverList);
    bool install(uint32_t bit);
    void notify(const char *notification, const char *technology);

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::map<uint32_t, std::optional<platform::Value>> versions_;
    std::shared_ptr<platform::ipc::Connection> port_;
};

}  // namespace telephony
