#include "platform/urlload/published_paths.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/log/log.h"
#include "platform/sysconfig/dynamic_store.h"
#include "platform/urlload/network_paths.h"

namespace platform::urlload {

namespace {

const log::Handle kLog("com.ovrin.platform.urlload", "paths");

// Whether the process's simulation is the published one: only that one is
// taken away when nothing is published (a process may set its own).
std::mutex gApplying;
bool gApplied = false;

void apply(sysconfig::DynamicStore &store) {
    std::lock_guard lock(gApplying);
    const Value published = store.copyValue(kNetworkPathsStoreKey);
    auto network = published.isNull() ? std::nullopt : simulatedNetworkFromValue(published);
    if (!published.isNull() && !network) kLog.error("The published network is malformed; the kernel's holds");
    if (network) {
        setSimulatedNetwork(std::move(*network));
        gApplied = true;
    } else if (gApplied) {
        clearSimulatedNetwork();
        gApplied = false;
    }
}

}  // namespace

bool followPublishedNetwork() {
    static std::once_flag once;
    static bool following = false;
    std::call_once(once, [] {
        // Kept for the life of the process.
        static auto *session = new std::shared_ptr<sysconfig::DynamicStore>(sysconfig::DynamicStore::create(
            "network paths", [](sysconfig::DynamicStore &store, const std::vector<std::string> &) { apply(store); }));
        if (!*session) return;
        // Kept even when the store is not there yet: the watch is sent again
        // once it is.
        if (!(*session)->setNotificationKeys({kNetworkPathsStoreKey}, {})) return;
        apply(**session);
        following = true;
    });
    return following;
}

}  // namespace platform::urlload
