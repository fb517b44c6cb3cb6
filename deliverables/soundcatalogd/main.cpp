// soundcatalogd: the tone and vibration service, started by the launcher at
// a client's first request and living until it is stopped.

#include "media/soundcatalogd/service_agent.h"
#include "platform/launch/daemon_frame.h"
#include "platform/proxy/listener.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("soundcatalogd");
    frame.setLogHandle("com.ovrin.SoundCatalog", "General");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto source = daemon.listen(media::TLServiceAgentIdentifier, "com.ovrin.soundcatalogd.listener", error);
        if (!source) return false;
        auto listener = platform::proxy::Listener::createWithIpcListener(source->listener());
        auto agent = std::make_shared<media::TLServiceAgent>();
        listener->setDelegate(agent);
        listener->resume();
        daemon.log().notice("soundcatalogd listening on %@", std::string(media::TLServiceAgentIdentifier));
        daemon.atStop([listener, agent] { listener->invalidate(); });
        return true;
    });
}
