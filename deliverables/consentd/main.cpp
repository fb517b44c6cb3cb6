// consentd: keeps the privacy consent records, answers whether a process
// may use a protected service, and lets managers read the records.

#include "platform/launch/daemon_frame.h"
#include "system/consent/consentd.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("consentd");
    frame.setLogHandle("com.ovrin.CNS", "access");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &f, platform::Error *error) {
        return sys::consentd_start(f, error);
    });
}
