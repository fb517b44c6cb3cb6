// A developer image's service agent for hostgated's end-to-end test. Started
// as a one-shot launcher job, it checks in under the service its job names
// (HOSTGATE_MACH_SERVICE), answers each message of the host it is handed
// with {"Agent": its service, "Echo": the message, "HostSideClientName":
// from the check-in} and exits when that host closes.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/devservices/devservices.h"
#include "platform/launch/daemon_frame.h"

int main(int argc, char **argv) {
    static std::string service = std::getenv("HOSTGATE_MACH_SERVICE") ? std::getenv("HOSTGATE_MACH_SERVICE") : "";
    platform::launch::DaemonFrame frame("hostgate_e2e_agent");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &, platform::Error *error) {
        if (service.empty()) return false;
        auto serve = [](const std::shared_ptr<platform::devservices::Connection> &host, const platform::Value &info) {
            platform::Value message;
            while (host->receiveMessage(&message) == platform::devservices::kHostgateE_Success) {
                platform::Value reply = platform::Value::dictionary();
                reply.set("Agent", platform::Value(service));
                reply.set("Echo", message);
                if (const platform::Value *name = info.get("HostSideClientName")) reply.set("HostSideClientName", *name);
                host->sendMessage(reply);
            }
            // Its one run is over.
            ::_exit(0);
        };
        return platform::devservices::checkIn(service, serve, error) == platform::devservices::kHostgateE_Success;
    });
}
