// accylinkd: the accessory protocol daemon. It runs the link and the
// control-message layer of every accessory transport that accycarrierd
// relays, and serves "com.ovrin.accylinkd.nbx".

#include "accessory/features/now_playing_media_service.h"
#include "accessory/session/acp2_logging.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/server.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/locale/locale_preferences.h"
#include "platform/timezone/timezone.h"
#include "platform/urlload/system_network.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("accylinkd").refuseArguments(argc, argv)) return *status;
    // SIGINT and SIGTERM become a stop on the main queue, so the run loop
    // brings the platform down in order.
    // The main queue only turns once the server runs, so the shared server
    // is there by then.
    platform::dispatch::handleStopSignals([](int) {
        platform::dispatch::Queue::main()->async([] { accessory::ACP2Server::sharedACP2Server()->stopServer(0); });
    });

    // The device's language and the alerts' texts follow the user's
    // language list, read at each start: a change of language ends the
    // daemon, which the next start then speaks.
    platform::bundle::setPreferredLanguages(platform::locale::preferredLanguages());
    // The time accessories are told is in the device's zone, not the host's.
    platform::timezone::useSystemTimeZone();
    accessory::Acp2LoggingSetUpCategories();
    // The voice assistant's availability follows the device's network.
    platform::urlload::followSystemNetwork();
    accessory::Acp2Platform::GetInstance();
    accessory::Acp2Logging::GetSharedInstance();
    // Now playing follows what the media store plays.
    accessory::Acp2NowPlayingPlatform::setShared(accessory::Acp2MakeMediaStoreNowPlayingPlatform());
    accessory::ACP2Server::sharedACP2Server()->run();
    return 0;
}
