#include "heartrate/plugin/playback/ae_testing_service.h"

#include "heartrate/plugin/link/hl_protocols.h"
#include "heartrate/plugin/link/log_channels.h"

namespace heartrate {

AETestingService::AETestingService() { ae_get_log().info("AETestingService init"); }

AETestingService::~AETestingService() { ae_get_log().info("AETestingService dealloc"); }

bool AETestingService::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                         const std::shared_ptr<platform::proxy::Connection> &connection) {
    if (!connection->hasEntitlement(kPlaybackEntitlement)) {
        ae_get_log().error("refusing a testing client without the playback entitlement: %@", connection->peer());
        return false;
    }
    ae_get_log().error("refusing a testing client: playback is not available");
    return false;
}

}  // namespace heartrate
