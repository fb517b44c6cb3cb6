// corvel-shelld: the shell's application states and launches across
// processes (platform/shell/app_states.h has the protocol). Apps report
// their own states; a test or a person drives the rest.
//
//   corvel-shelld                          serves "com.ovrin.corvel-shelld"
//   corvel-shelld set <bundle ID> <state> [pid]
//                                          sets an app's state as the user would
//   corvel-shelld launches                 prints the launches asked for (app or address)
//   corvel-shelld lock | unlock            locks or unlocks the device
//   corvel-shelld battery <usage s> <standby s> [trusted] [partial]
//                                          sets what the battery-usage query answers
//   corvel-shelld shutdowns                prints the shutdowns asked for
//
// It stops on SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/launch/daemon_frame.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"

namespace shell = platform::shell;

namespace {

bool number(const std::string &text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    *out = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && *out <= max;
}

int set(const platform::launch::DaemonFrame::Arguments &a) {
    unsigned long state = 0, pid = 0;
    if (!number(a[1], 32, &state) || (a.size() == 3 && !number(a[2], INT32_MAX, &pid))) {
        std::fprintf(stderr, "corvel-shelld: the state is 0, 1, 2, 4, 8 or 32; the pid a number\n");
        return 2;
    }
    platform::Error error;
    if (shell::setApplicationState({a[0], static_cast<uint32_t>(state), static_cast<int32_t>(pid)}, &error)) return 0;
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
        std::printf("%s%s%s  for pid %lld\n", (l.bundleID.empty() ? l.url : l.bundleID).c_str(),
                    l.options.activateSuspended ? " (background)" : "", l.options.unlockDevice ? " (unlock)" : "",
                    static_cast<long long>(l.requesterPid));
    return 0;
}

int lock(bool locked) {
    platform::Error error;
    if (shell::setDeviceLocked(locked, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

int battery(const platform::launch::DaemonFrame::Arguments &a) {
    shell::BatteryUsage usage;
    char *end = nullptr;
    usage.usageTime = std::strtof(a[0].c_str(), &end);
    bool ok = !a[0].empty() && *end == '\0';
    usage.standbyTime = std::strtof(a[1].c_str(), &end);
    ok = ok && !a[1].empty() && *end == '\0';
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "trusted") usage.trusted = true;
        else if (a[i] == "partial") usage.partiallyCharged = true;
        else ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "corvel-shelld: battery <usage seconds> <standby seconds> [trusted] [partial]\n");
        return 2;
    }
    platform::Error error;
    if (shell::setBatteryUsage(usage, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

int shutdowns() {
    platform::Error error;
    auto list = shell::shutdowns(&error);
    if (!error.domain().empty()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &s : list)
        std::printf("%s (reboot type %lld) for pid %lld\n", s.options.reason.c_str(),
                    static_cast<long long>(s.options.rebootType), static_cast<long long>(s.requesterPid));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-shelld");
    frame.addVerb("set", "<bundle ID> <state> [pid]", 2, 3, [](const auto &a) { return set(a); });
    frame.addVerb("launches", "", 0, 0, [](const auto &) { return launches(); });
    frame.addVerb("lock", "", 0, 0, [](const auto &) { return lock(true); });
    frame.addVerb("unlock", "", 0, 0, [](const auto &) { return lock(false); });
    frame.addVerb("battery", "<usage s> <standby s> [trusted] [partial]", 2, 4, [](const auto &a) { return battery(a); });
    frame.addVerb("shutdowns", "", 0, 0, [](const auto &) { return shutdowns(); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(shell::kShellServiceName, "com.ovrin.corvel-shelld.apps", error);
        auto server = listener ? shell::ShellServer::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
