// startupshotd: renders apps' launch screens in windows the shell hosts,
// for the shell to capture as launch images; started on demand by the
// launcher at the shell's first connection.

#include "platform/ipc/error_event.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "system/services/startupshotd/launch_image_provider.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("startupshotd");
    frame.setLogHandle("com.ovrin.Gleamdeck", "Common");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(sys::kGDApplicationLaunchImageServiceName, "com.ovrin.startupshotd.server", error);
        if (!listener) return false;
        auto server = sys::GDLaunchImageProviderServer::sharedInstance();
        listener->setEventHandler([server, &daemon](const platform::ipc::ListenerEvent &event) {
            const auto &peer = event.peer;
            if (!peer) return;
            if (!peer->hasEntitlement(sys::kGDLaunchImageClientEntitlement)) {
                if (peer->mayLogRefusal())
                    daemon.log().error("Refusing %@: missing entitlement '%s'", peer->peer(),
                                       sys::kGDLaunchImageClientEntitlement);
                peer->cancel();
                return;
            }
            server->queue_clientAdded(peer);
            std::weak_ptr<platform::ipc::Connection> weak = peer;
            const platform::ipc::Connection *key = peer.get();
            peer->setEventHandler([server, weak, key](const platform::Value &message) {
                if (platform::ipc::isErrorEvent(message)) {
                    if (message == platform::ipc::kErrorConnectionInvalid) server->queue_clientRemoved(key);
                    return;
                }
                if (auto client = weak.lock()) server->queue_handleMessageClient(message, client);
            });
            peer->activate();
        });
        listener->activate();
        daemon.atStop([server] { server->invalidateAll(); });
        return true;
    });
}
