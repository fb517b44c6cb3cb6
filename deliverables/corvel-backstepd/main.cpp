// corvel-backstepd: the roll-back daemon, simulated (platform/backstep). It
// keeps its saved state under the data root and answers the single-command
// exchanges of "com.ovrin.mobile.backstepd.nbx".
//
//   corvel-backstepd                  serves the service
//   corvel-backstepd status           prints the status word and migrations
//   corvel-backstepd work             makes the work file (state to migrate)
//   corvel-backstepd callbacks <n>    sends n "Callback" replies before each answer
//   corvel-backstepd reply <status>   answers <status> ("Failed", …) instead of
//                                     "Complete"; "Complete" restores it

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/backstep/backstep.h"
#include "platform/base/parse_number.h"
#include "platform/dispatch/queue.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/prefs.h"

namespace backstep = platform::backstep;
using platform::Value;

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-backstepd");
    frame.addVerb("status", "", 0, 0, [](const auto &) {
        const backstep::State s = backstep::readState();
        std::printf("status 0x%016llx migrations %lld\n", static_cast<unsigned long long>(s.status),
                    static_cast<long long>(s.migrations));
        return 0;
    });
    frame.addVerb("work", "", 0, 0, [](const auto &) { return backstep::makeWork() ? 0 : 1; });
    frame.addVerb("callbacks", "<n>", 1, 1, [](const auto &args) {
        const auto n = platform::parseInteger(args[0], 0, INT64_MAX);
        if (!n) return 2;
        return platform::prefs::setValue(backstep::kControlDomain, backstep::kCallbacksKey, Value(*n)) ? 0 : 1;
    });
    frame.addVerb("reply", "<status>", 1, 1, [](const auto &args) {
        return platform::prefs::setValue(backstep::kControlDomain, backstep::kReplyKey, Value(args[0])) ? 0 : 1;
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(backstep::kServiceName, "com.ovrin.corvel-backstepd.service", error);
        auto server = listener ? backstep::Server::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        daemon.atStop([server] { server->cancel(); });
        daemon.log().notice("Serving %s", std::string(backstep::kServiceName));
        return true;
    });
}
