#pragma once
// What end-to-end tests of the running system share: the launcher started
// with its output in a log the test reads, built bundles installed under
// the root, and tools run to their end.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

// A tool's exit code (-1 when it did not exit by itself in time) and what
// it printed.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the program to its end, its output in <root>/out.txt.
ToolRun runTool(const TempRoot &root, const std::string &program, const std::vector<std::string> &args,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// corvel-launchd with its standard output and error appended to the log.
ChildProcess startLauncher(const std::string &launchd, const std::string &log,
                           const std::map<std::string, std::string> &env = {});
// SIGTERM to a launcher still running, and up to the time-out for it to end.
void stopLauncher(ChildProcess &launcher, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// corvel-launchd for the life of the object, its output the test's; at the
// end SIGTERM, and up to the time-out for it to go.
struct ScopedLauncher {
    explicit ScopedLauncher(const std::string &launchd, std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : process(ChildProcess::start(launchd)), stopTimeout(timeout) {}
    ~ScopedLauncher() { stop(); }
    ScopedLauncher(const ScopedLauncher &) = delete;
    ScopedLauncher &operator=(const ScopedLauncher &) = delete;
    void stop() { stopLauncher(process, stopTimeout); }

    ChildProcess process;
    std::chrono::milliseconds stopTimeout;
};

// The root laid out as corvel-boot --prepare-only lays it out (launch
// descriptions, policy, installed bundles), copied into the given root
// (its sockets' folder left out). The layout is made once per program and
// set of arguments, in a folder of its own removed when the program exits:
// it comes out the same every time, and making it costs more than copying.
// False when corvel-boot fails.
bool copyBootLayout(const TempRoot &root, const std::string &boot, const std::string &deliverables,
                    const std::string &bin);

// A built bundle copied whole to the device path under the root.
void installBundle(const TempRoot &root, const std::string &built, const std::string &devicePath);

// A deliverable as the system ships it: its folder under the deliverables
// folder and its built program.
struct Shipped {
    std::string name, program;
};

// Installs each deliverable's shipped launch description
// (<deliverables>/<name>/launch.plist); false at the first that cannot be.
bool installLaunchDescriptions(const TempRoot &root, const std::string &deliverablesDir,
                               const std::vector<Shipped> &deliverables);

// What a test puts under the root before the launcher starts: the
// deliverables with their own entitlements and launch descriptions, built
// bundles (built path, device path) and more policy entries (a program's
// path → entitlements added to what it already has).
struct SystemImage {
    std::vector<Shipped> deliverables;
    std::vector<std::pair<std::string, std::string>> bundles;
    std::map<std::string, platform::Value::Dictionary> policy;
};

// Writes the image under the root (the policy file whole); false when a
// part cannot be written.
bool installSystemImage(const TempRoot &root, const std::string &deliverablesDir, const SystemImage &image);

}  // namespace corvel::testing
