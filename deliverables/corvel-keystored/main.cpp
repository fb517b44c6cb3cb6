// corvel-keystored: the key store. It holds the key bags while it runs;
// stopping it is a reboot as far as the bags are concerned.

#include "platform/keystore/keystore.h"
#include "platform/keystore/server/service.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-keystored");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto service = platform::keystore::KeyStoreService::create(
            platform::paths::resolve(platform::keystore::kKeyStoreFolder), error);
        if (!service) return false;
        service->activate();
        // It holds no bag yet, also when the launcher starts it again after a crash.
        service->announceStart();
        daemon.atStop([service] { service->cancel(); });
        return true;
    });
}
