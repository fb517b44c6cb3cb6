// prefsteward: hostgated's preference helper, serving
// "com.ovrin.mobile.prefsteward" to entitled clients.

#include "platform/launch/daemon_frame.h"
#include "system/services/prefsteward/prefsteward.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("prefsteward");
    frame.setLogHandle("com.ovrin.mobile.prefsteward", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(sys::kPrefstewardServiceName, "com.ovrin.mobile.prefsteward.listener", error);
        if (!listener) {
            sys::stewardlog("main", "Could not create NBX listener");
            return false;
        }
        sys::prefsteward_serve(listener->listener());
        return true;
    });
}
