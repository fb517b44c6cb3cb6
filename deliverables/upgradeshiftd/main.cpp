// upgradeshiftd: migrates the device's data after an upgrade or a restore,
// at the request of the migration framework's clients. Started on demand by
// the launcher; ends once no request is open.

#include "deliverables/upgradeshiftd/key_bag_services.h"
#include "deliverables/upgradeshiftd/progress_window.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "software/migration/dm_log.h"
#include "software/migration/dm_migrator_proxy.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("upgradeshiftd");
    frame.setLogHandle("com.ovrin.upgradeshiftd", "migration");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        software::DMLog(software::kDMLogNotice, "Upgradeshiftd service starting...");
        upgradeshiftd::installBootProgressWindow();
        software::DMMigratorProxy::setExitWhenCleanHandler([] { platform::launch::exitWhenClean(); });
        upgradeshiftd::installKeyBagServices();
        auto listener = daemon.listen(software::kDMServiceName, "com.ovrin.upgradeshiftd.listener", error);
        if (!listener) return false;
        listener->setEventHandler([](const platform::ipc::ListenerEvent &event) {
            if (event.peer) software::DMServeConnection(event.peer);
        });
        listener->activate();
        return true;
    });
}
