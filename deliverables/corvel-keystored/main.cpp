// corvel-keystored: the key store. It holds the key bags while it runs;
// stopping it is a reboot as far as the bags are concerned.

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/keystore/keystore.h"
#include "platform/keystore/server/service.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

int main() {
    static const platform::log::Handle logger("com.ovrin.corvel-keystored", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    platform::Error error;
    auto service = platform::keystore::KeyStoreService::create(
        platform::paths::resolve(platform::keystore::kKeyStoreFolder), &error);
    if (!service) {
        logger.error("the key store cannot start: %@", error);
        return 1;
    }
    service->activate();
    platform::dispatch::RunLoop::main().run();
    service->cancel();
    return 0;
}
