// homesilod: the container manager. Makes, finds and keeps every per-app and
// per-service data container under the data root, and keeps the
// code-signing information of their owners, over "com.ovrin.homesilod".

#include "platform/launch/daemon_frame.h"
#include "software/containers/daemon.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("homesilod");
    frame.setLogHandle("com.ovrin.homesilod", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto started = software::HSMDaemonStart(error);
        if (!started || !started->listener) return false;
        daemon.atStop([started] { started->stop(); });
        return true;
    });
}
