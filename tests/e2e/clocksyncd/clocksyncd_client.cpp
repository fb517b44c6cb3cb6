// A client of the time daemon that holds no entitlement, as an app would.
// It gives its commands in order on one connection and prints a line for
// each: "sent", "reply <dictionary>" or "no reply".
//   clocksyncd_client claim:<seconds ahead> TMIsAutomaticTimeEnabled TMGetReferenceTime
// A claim is an NTP time that far ahead of the system time.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock/clock.h"
#include "platform/time/time_client.h"

int main(int argc, char **argv) {
    auto client = platform::time::TimeClient::create();
    if (!client) return 1;
    for (int i = 1; i < argc; ++i) {
        const std::string what = argv[i];
        platform::Value command;
        if (what.rfind("claim:", 0) == 0) {
            command = platform::time::sourceTimeCommand("NTP", platform::clock::absoluteTime() + std::atof(what.c_str() + 6),
                                                        0.005, platform::clock::machAbsoluteTime());
        } else {
            command = platform::time::plainCommand(what);
        }
        const bool answers = platform::time::commandAnswers(command.get("TMCommand")->stringValue());
        auto reply = client->sendCommand(command, std::chrono::milliseconds(1000));
        if (!reply) std::printf("no reply\n");
        else if (answers) std::printf("reply %s\n", reply->description().c_str());
        else std::printf("sent\n");
        std::fflush(stdout);
    }
    return 0;
}
