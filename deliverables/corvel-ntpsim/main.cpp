// corvel-ntpsim: the network's NTP server for the running system. It
// answers NTP requests on 127.0.0.1 with the device clock's time (moved by
// --offset seconds when given), so clocksyncd's fetches never leave the
// machine. At start it points the time daemon's server setting at itself
// unless a server off this machine is configured. When its port is taken
// (another running system) it answers on a free one.
//
//   corvel-ntpsim [--port N] [--offset SECONDS]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/prefs/prefs.h"
#include "tests/support/ntp_test_server.h"

namespace {

constexpr uint16_t kDefaultPort = 11123;
constexpr const char *kTimeDaemonDomain = "com.ovrin.clocksyncd";

bool parse(int argc, char **argv, uint16_t *port, double *offset) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        char *end = nullptr;
        if (arg == "--port") {
            const long p = std::strtol(argv[++i], &end, 10);
            if (*end || p < 1 || p > 65535) return false;
            *port = static_cast<uint16_t>(p);
        } else if (arg == "--offset") {
            *offset = std::strtod(argv[++i], &end);
            if (*end || !(*offset > -1e9 && *offset < 1e9)) return false;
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
    if (!parse(argc, argv, &port, &offset)) {
        std::fprintf(stderr, "usage: corvel-ntpsim [--port N] [--offset SECONDS]\n");
        return 2;
    }
    // Before the server's thread starts, so that it inherits the blocked
    // stop signals.
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    auto deviceClock = [] {
        struct timeval tv {};
        platform::clock::getTimeOfDay(&tv);
        return tv;
    };
    auto server = corvel::testing::NtpTestServer::start(port, false, deviceClock);
    if (!server) server = corvel::testing::NtpTestServer::start(0, false, deviceClock);
    if (!server) {
        std::fprintf(stderr, "corvel-ntpsim: cannot listen on 127.0.0.1\n");
        return 1;
    }
    port = server->port();
    corvel::testing::NtpReplySettings settings;
    settings.offset = offset;
    server->setSettings(settings);

    const platform::Value configured = platform::prefs::copyValue(kTimeDaemonDomain, "NtpTimeServer");
    if (configured.isNull() || configured.stringValue() == "127.0.0.1") {
        platform::prefs::setValue(kTimeDaemonDomain, "NtpTimeServer", platform::Value("127.0.0.1"));
        platform::prefs::setValue(kTimeDaemonDomain, "NtpTimeServerPort", platform::Value(std::to_string(port)));
        // The service port needs privileges the running system lacks.
        platform::prefs::setValue(kTimeDaemonDomain, "NtpUseServicePort", platform::Value(false));
        std::fprintf(stderr, "corvel-ntpsim: clocksyncd now asks 127.0.0.1:%u\n", port);
    }
    std::fprintf(stderr, "corvel-ntpsim: answering on 127.0.0.1:%u\n", port);

    platform::dispatch::RunLoop::main().run();
    return 0;
}
