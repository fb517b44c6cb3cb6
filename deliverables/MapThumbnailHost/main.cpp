// MapThumbnailHost: apps' map snapshots and icons, started on demand by the
// launcher at a client's first connection. Every connection is served.

#include "platform/launch/daemon_frame.h"
#include "platform/maps/snapshot_objects.h"
#include "platform/proxy/listener.h"
#include "system/services/mapthumbnailhost/snapshot_service.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("MapThumbnailHost");
    frame.setLogHandle("com.ovrin.MapThumbnailHost", "SnapshotService");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto source = daemon.listen(platform::maps::kMJSnapshotServiceName, "com.ovrin.MapThumbnailHost.listener", error);
        if (!source) return false;
        auto listener = platform::proxy::Listener::createWithIpcListener(source->listener());
        auto delegate = std::make_shared<sys::ServiceDelegate>();
        listener->setDelegate(delegate);
        listener->resume();
        daemon.log().notice("MapThumbnailHost listening on %@", std::string(platform::maps::kMJSnapshotServiceName));
        daemon.atStop([listener, delegate] { listener->invalidate(); });
        return true;
    });
}
