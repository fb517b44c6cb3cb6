// corvel-mediad: the media library service. It alone opens the media
// library store under the root and serves "com.ovrin.corvel-mediad"
// (platform/medialib/media_server.h has the protocol and who may do what).
// Started on demand by its first client; it stops on SIGTERM or SIGINT.

#include "platform/launch/daemon_frame.h"
#include "platform/medialib/media_server.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-mediad");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        namespace media = platform::medialib;
        auto listener = daemon.listen(media::kServiceName, "com.ovrin.corvel-mediad.store", error);
        auto server = listener ? media::MediaLibraryServer::createWithListener(listener->listener(), error) : nullptr;
        if (!server) return false;
        daemon.log().notice("Serving %s", media::kServiceName);
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
