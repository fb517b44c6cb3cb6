// corvel-timeappsctl: drives the time-app service by hand.
//
//   corvel-timeappsctl stopwatch            the stopwatch, as a property list
//   corvel-timeappsctl stopwatch <command>  start, stop, lap or reset it
//
// Exits 1 on failure, 2 on bad use.

#include <cstdio>
#include <string>

#include "platform/ipc/peer_set.h"
#include "platform/timeapps/service.h"
#include "platform/value/plist.h"

int main(int argc, char **argv) {
    namespace timeapps = platform::timeapps;
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "stopwatch" && (argc == 2 || argc == 3)) {
        std::string command = argc == 3 ? argv[2] : "get";
        if (command != "get" && !timeapps::stopwatchCommandNamed(command)) goto usage;
        platform::Value reply = platform::ipc::requestOnce(
            "corvel-timeappsctl", timeapps::kServiceName,
            platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Stopwatch")},
                                                        {"Command", platform::Value(command)}}));
        if (reply.isNull()) return 1;
        if (const platform::Value *e = reply.get("Error")) {
            std::fprintf(stderr, "corvel-timeappsctl: %s\n", e->stringValue().c_str());
            return 1;
        }
        const platform::Value *sw = reply.get("Stopwatch");
        platform::Error error;
        auto xml = sw ? platform::plist::serialize(*sw, platform::plist::Format::Xml, &error) : std::nullopt;
        if (!xml) return 1;
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
usage:
    std::fprintf(stderr, "usage: corvel-timeappsctl stopwatch [start|stop|lap|reset]\n");
    return 2;
}
