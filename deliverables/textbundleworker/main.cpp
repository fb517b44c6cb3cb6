// textbundleworker: app extensions' localized Info.plist values and their
// containing apps' photo consent for the text frameworks, started on demand
// by the launcher at a client's first connection.

#include "platform/launch/daemon_frame.h"
#include "platform/proxy/listener.h"
#include "system/services/textbundleworker/text_bundle_worker.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("textbundleworker");
    frame.setLogHandle("com.ovrin.textbundleworker", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto source = daemon.listen(sys::kTextbundleworkerServiceName, "com.ovrin.textbundleworker.listener", error);
        if (!source) return false;
        auto listener = platform::proxy::Listener::createWithIpcListener(source->listener());
        auto worker = sys::TextBundleWorker::sharedInstance();
        listener->setDelegate(worker);
        listener->resume();
        daemon.log().notice("textbundleworker listening on %@", std::string(sys::kTextbundleworkerServiceName));
        daemon.atStop([listener, worker] { listener->invalidate(); });
        return true;
    });
}
