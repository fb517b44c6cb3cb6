// webcached: the single writer of every app's persistent URL cache, and the
// keeper of the top-level-domain data file. The launcher starts it at a
// client's first request; it stays while requests come and ends once it has
// been idle.

#include <chrono>

#include "network/tlddata/tld_asset_manager.h"
#include "network/urlcache/cache_service.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/urlload/daemon.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("webcached").refuseArguments(argc, argv)) return *status;
    static const platform::log::Handle log("com.ovrin.webcached", "main");
    platform::Error error;
    auto service = network::initNetworkStorageCacheNBXServiceObjects(&error);
    if (!service) {
        log.error("Cannot listen on %s: %@", std::string(network::kNetworkStorageCacheServiceName), error);
        return 1;
    }
    network::startTLDAssetManagement();
    log.notice("Serving %s", std::string(network::kNetworkStorageCacheServiceName));
    // The handlers hold a transaction until 5 seconds after the last request.
    platform::launch::exitWhenIdle(std::chrono::seconds(20));
    const int status = platform::urlload::daemonMain(argc, argv);
    service->listener->invalidate();
    return status;
}
