// soundprintsvc: acoustic signatures of the audio an entitled client streams
// in, one extractor per connection. The launcher starts it at the first
// connection; it keeps nothing between connections and writes nothing.

#include <memory>

#include "assistant/services/soundprint/asx_service.h"
#include "platform/launch/daemon_frame.h"
#include "platform/proxy/listener.h"

int main(int argc, char **argv) {
    namespace soundprint = assistant::soundprint;
    platform::launch::DaemonFrame frame("soundprintsvc");
    frame.setLogHandle("com.ovrin.veyra.soundprintsvc", "default");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto source = daemon.listen(soundprint::kSoundprintServiceName, "com.ovrin.veyra.soundprintsvc.listener", error);
        if (!source) return false;
        auto ipc = source->listener();
        ipc->setLimits(soundprint::soundprintListenerLimits(ipc->limits()));
        auto listener = platform::proxy::Listener::createWithIpcListener(ipc);
        auto delegate = std::make_shared<soundprint::ASXListenerDelegate>();
        listener->setDelegate(delegate);
        listener->resume();
        daemon.log().notice("soundprintsvc listening on %@", std::string(soundprint::kSoundprintServiceName));
        daemon.atStop([listener, delegate] { listener->invalidate(); });
        return true;
    });
}
