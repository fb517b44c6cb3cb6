// corvel-shelld: the shell's application states and launches across
// processes (platform/shell/app_states.h has the protocol). Apps report
// their own states; a test or a person drives the rest.
//
//   corvel-shelld                          serves "com.ovrin.corvel-shelld"
//   corvel-shelld set <bundle ID> <state> [pid]
//                                          sets an app's state as the user would
//   corvel-shelld launches                 prints the launches asked for
//   corvel-shelld lock | unlock            locks or unlocks the device
//
// It stops on SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"

namespace shell = platform::shell;

namespace {

bool number(const std::string &text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    *out = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && *out <= max;
}

int set(int argc, char **argv) {
    unsigned long state = 0, pid = 0;
    if (!number(argv[3], 32, &state) || (argc == 5 && !number(argv[4], INT32_MAX, &pid))) {
        std::fprintf(stderr, "corvel-shelld: the state is 0, 1, 2, 4, 8 or 32; the pid a number\n");
        return 2;
    }
    platform::Error error;
    if (shell::setApplicationState({argv[2], static_cast<uint32_t>(state), static_cast<int32_t>(pid)}, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

int launches() {
    platform::Error error;
    auto list = shell::launches(&error);
    if (!error.domain().empty()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &l : list)
        std::printf("%s%s%s  for pid %lld\n", l.bundleID.c_str(), l.options.activateSuspended ? " (background)" : "",
                    l.options.unlockDevice ? " (unlock)" : "", static_cast<long long>(l.requesterPid));
    return 0;
}

int lock(bool locked) {
    platform::Error error;
    if (shell::setDeviceLocked(locked, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "set") return set(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "launches") return launches();
    if (argc == 2 && (std::string(argv[1]) == "lock" || std::string(argv[1]) == "unlock"))
        return lock(std::string(argv[1]) == "lock");
    if (argc != 1) {
        std::fprintf(stderr, "usage: corvel-shelld [set <bundle ID> <state> [pid] | launches | lock | unlock]\n");
        return 2;
    }

    platform::log::Handle log("com.ovrin.corvel-shelld", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(
        shell::kShellServiceName, platform::dispatch::Queue::createSerial("com.ovrin.corvel-shelld.apps"), &error);
    auto server = listener ? shell::ShellServer::createWithListener(listener->listener()) : nullptr;
    if (!server) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    server->cancel();
    log.notice("Stopped");
    return 0;
}
