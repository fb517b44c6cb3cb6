// corvel-launchd: the service launcher. Reads the launch descriptions under
// the data root, holds the sockets of their services and starts each
// program at load or on demand (see platform/launch/launcher.h). SIGTERM,
// SIGINT or SIGHUP stops it, and the programs it started with it: each has
// CORVEL_LAUNCHD_STOP_SECONDS (default 5) to end before it is killed.
// CORVEL_LAUNCHD_TIME_SCALE (above 0, at most 1; default 1) shortens its
// throttle and start intervals to that share of what is asked, for tests.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/launch/daemon_frame.h"
#include "platform/launch/job_control.h"
#include "platform/launch/launch_description.h"
#include "platform/launch/launcher.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace {

constexpr double kDefaultStopSeconds = 5;

platform::launch::Launcher *gLauncher = nullptr;

// Read once, and not handed on to the programs.
std::chrono::milliseconds stopTime() {
    const auto seconds = platform::launch::secondsFromEnvironment("CORVEL_LAUNCHD_STOP_SECONDS", kDefaultStopSeconds);
    ::unsetenv("CORVEL_LAUNCHD_STOP_SECONDS");
    return std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
}

// Read once too, and not handed on.
double timeScale() {
    const auto scale = platform::launch::secondsFromEnvironment("CORVEL_LAUNCHD_TIME_SCALE", 1);
    ::unsetenv("CORVEL_LAUNCHD_TIME_SCALE");
    return std::chrono::duration<double>(scale).count();
}

void onSignal(int) {
    if (gLauncher) gLauncher->stop();
}

// The service's lock of the boot this launcher was: none of its programs
// gets it, and it is let go of as the launcher takes the service.
int bootLock() {
    const char *held = std::getenv(platform::launch::kBootLockVariable);
    if (!held) return -1;
    char *end = nullptr;
    const long fd = std::strtol(held, &end, 10);
    ::unsetenv(platform::launch::kBootLockVariable);
    if (end == held || *end != '\0' || fd <= 2 || fd >= 1 << 20) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

}  // namespace

int main(int argc, char **argv) {
    // Held back, in every thread it makes, until there is a launcher to
    // stop: its own service accepts as it is made, and a stop asked for then
    // is kept rather than ending the launcher by the signal. Its programs
    // start with none held back.
    sigset_t stopSignals, before;
    sigemptyset(&stopSignals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, sig);
    ::sigprocmask(SIG_BLOCK, &stopSignals, &before);
    const int heldByBoot = bootLock();
    const auto stopTimeout = stopTime();
    const double scale = timeScale();
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("corvel-launchd").refuseArguments(argc, argv)) return *status;
    using namespace platform;
    log::Handle logger("com.ovrin.corvel-launchd", "main");
    std::string folder = paths::resolve(launch::kLaunchDescriptionFolder);
    auto descriptions = launch::loadLaunchDescriptions(folder);
    logger.notice("%u launch descriptions in %s", descriptions.size(), folder);
    Error error;
    if (heldByBoot >= 0) ::close(heldByBoot);
    auto launcher = launch::Launcher::create(std::move(descriptions), &error);
    if (!launcher) {
        logger.fault("cannot start: %s", error.localizedDescription());
        return 1;
    }
    launcher->setStopTimeout(stopTimeout);
    launcher->setTimeScale(scale);
    gLauncher = launcher.get();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The programs run in process groups of their own, out of a closing
    // terminal's reach: its hang-up stops them through the launcher.
    sigaction(SIGHUP, &sa, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    const bool served = launcher->run();
    gLauncher = nullptr;
    if (!served) {
        logger.fault("stopped: serving failed");
        return 1;
    }
    logger.notice("stopped");
    return 0;
}
