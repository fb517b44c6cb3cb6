// CallLedgerMirror: keeps the wrist's call history in step with the paired
// phone and (with an account) the cloud, and serves SyncProtocol on
// com.ovrin.CallHistorySyncHelper to entitled clients. Stops on SIGTERM
// with status 0.

#include "platform/callhistory/call_history.h"
#include "platform/launch/daemon_frame.h"
#include "platform/proxy/listener.h"
#include "telephony/calllog/sync_server.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("CallLedgerMirror");
    frame.setLogHandle(platform::callhistory::kCallHistoryLogSubsystem, "SignalHandler");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        daemon.log().notice("Call history framework version %s", platform::callhistory::kCallHistoryFrameworkVersion);
        platform::callhistory::GateKeeper::watchForFirstUnlock();
        auto server = telephony::SyncNBXServer::init({});
        auto service = daemon.listen(platform::callhistory::kCallHistorySyncHelperServiceName,
                                     "com.ovrin.CallLedgerMirror.listener", error);
        if (!service) return false;
        server->listenOn(platform::proxy::Listener::createWithIpcListener(service->listener()));
        server->announceReady();
        daemon.atStop([server, &daemon] {
            daemon.log().notice("Received TERM signal, exiting");
            // Nothing of the sync may still run while the process ends.
            server->invalidate();
        });
        return true;
    });
}
