// corvel-ntpsim: the network's NTP server for the running system. It
// answers NTP requests on 127.0.0.1 with the device clock's time (moved by
// --offset seconds when given), so clocksyncd's fetches never leave the
// machine; with an offset, it keeps that far from the device clock as it
// read at start, as a network's server would. At start it points the time
// daemon's server setting at itself unless a server off this machine is
// configured. When its port is taken (another running system) it answers
// on a free one.
//
//   corvel-ntpsim [--port N] [--offset SECONDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/clock/clock.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/prefs.h"
#include "tests/support/ntp_test_server.h"

namespace {

constexpr uint16_t kDefaultPort = 11123;
constexpr const char *kTimeDaemonDomain = "com.ovrin.clocksyncd";

bool parse(const std::vector<std::string> &words, uint16_t *port, double *offset) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &arg = words[i];
        if (i + 1 >= words.size()) return false;
        const std::string &value = words[++i];
        if (arg == "--port") {
            const auto p = platform::parseInteger(value, 1, 65535);
            if (!p) return false;
            *port = static_cast<uint16_t>(*p);
        } else if (arg == "--offset") {
            const auto o = platform::parseReal(value);
            if (!o || !(*o > -1e9 && *o < 1e9)) return false;
            *offset = *o;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    uint16_t port = kDefaultPort;
    double offset = 0;
    platform::launch::DaemonFrame frame("corvel-ntpsim");
    frame.setOptions("[--port N] [--offset SECONDS]", [&](const auto &words) { return parse(words, &port, &offset); });
    // The frame takes the stop signals before start, so the server's thread
    // inherits them blocked.
    return frame.serve(argc, argv, [&](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        struct timeval started {};
        platform::clock::getTimeOfDay(&started);
        const auto startedTicks = std::chrono::steady_clock::now();
        // Ahead or behind, it keeps to the device clock as it read at start:
        // read now, a device that took its time would be moved on by the
        // offset again at each fetch.
        auto deviceClock = [started, startedTicks, moved = offset != 0] {
            struct timeval tv {};
            if (!moved) {
                platform::clock::getTimeOfDay(&tv);
                return tv;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - startedTicks)
                                     .count();
            const int64_t micros = static_cast<int64_t>(started.tv_usec) + elapsed;
            tv.tv_sec = started.tv_sec + static_cast<time_t>(micros / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
            return tv;
        };
        std::shared_ptr<corvel::testing::NtpTestServer> server =
            corvel::testing::NtpTestServer::start(port, false, deviceClock);
        if (!server) server = corvel::testing::NtpTestServer::start(0, false, deviceClock);
        if (!server) {
            *error = platform::Error::make("com.ovrin.corvel-ntpsim", 1, "cannot listen on 127.0.0.1");
            return false;
        }
        port = server->port();
        corvel::testing::NtpReplySettings settings;
        settings.offset = offset;
        server->setSettings(settings);

        const platform::Value configured = platform::prefs::copyValue(kTimeDaemonDomain, "NtpTimeServer");
        const std::string ownPort = std::to_string(port);
        platform::Value previousPort;
        if (configured.isNull() || configured.stringValue() == "127.0.0.1") {
            if (!configured.isNull()) previousPort = platform::prefs::copyValue(kTimeDaemonDomain, "NtpTimeServerPort");
            platform::prefs::setValue(kTimeDaemonDomain, "NtpTimeServer", platform::Value("127.0.0.1"));
            platform::prefs::setValue(kTimeDaemonDomain, "NtpTimeServerPort", platform::Value(ownPort));
            // The service port needs privileges the running system lacks.
            platform::prefs::setValue(kTimeDaemonDomain, "NtpUseServicePort", platform::Value(false));
            std::fprintf(stderr, "corvel-ntpsim: clocksyncd now asks 127.0.0.1:%u\n", port);
        }
        std::fprintf(stderr, "corvel-ntpsim: answering on 127.0.0.1:%u\n", port);
        // It answers until the process ends. Stopped, it points the daemon
        // back at the simulator it asked before (a second one run by hand
        // beside the system's), unless someone has set another since; with
        // none before, the setting stays, so no query leaves the machine.
        daemon.atStop([server, previousPort, ownPort] {
            if (previousPort.isNull() ||
                platform::prefs::copyValue(kTimeDaemonDomain, "NtpTimeServerPort").stringValue() != ownPort ||
                platform::prefs::copyValue(kTimeDaemonDomain, "NtpTimeServer").stringValue() != "127.0.0.1")
                return;
            platform::prefs::setValue(kTimeDaemonDomain, "NtpTimeServerPort", previousPort);
        });
        return true;
    });
}
