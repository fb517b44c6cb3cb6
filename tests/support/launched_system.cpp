#include "tests/support/launched_system.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "tests/support/deliverable_entitlements.h"

namespace corvel::testing {

ToolRun runTool(const TempRoot &root, const std::string &program, const std::vector<std::string> &args,
                std::chrono::milliseconds timeout) {
    const std::string out = root.path() + "/out.txt";
    auto tool = ChildProcess::startWithOutputIn(out, program, args);
    auto status = tool.wait(timeout);
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(out)};
}

ChildProcess startLauncher(const std::string &launchd, const std::string &log,
                           const std::map<std::string, std::string> &env) {
    return ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" >>\"$1\" 2>&1", launchd, log}, env);
}

void stopLauncher(ChildProcess &launcher, std::chrono::milliseconds timeout) {
    if (launcher.running()) {
        launcher.signal(SIGTERM);
        launcher.wait(timeout);
    }
}

void installBundle(const TempRoot &root, const std::string &built, const std::string &devicePath) {
    namespace fs = std::filesystem;
    const fs::path installed = root.resolve(devicePath);
    fs::create_directories(installed);
    fs::copy(built, installed, fs::copy_options::recursive);
}

bool installLaunchDescriptions(const TempRoot &root, const std::string &deliverablesDir,
                               const std::vector<Shipped> &deliverables) {
    for (const Shipped &d : deliverables)
        if (!installLaunchDescription(root, d.name, deliverablesDir + "/" + d.name + "/launch.plist", d.program))
            return false;
    return true;
}

bool installSystemImage(const TempRoot &root, const std::string &deliverablesDir, const SystemImage &image) {
    namespace fs = std::filesystem;
    std::map<std::string, platform::Value::Dictionary> policy;
    for (const Shipped &d : image.deliverables) {
        std::error_code ec;
        const fs::path program = fs::canonical(d.program, ec);
        if (ec) return false;
        policy[program.string()] = deliverableEntitlements(deliverablesDir, d.name);
    }
    for (const auto &[program, entitlements] : image.policy)
        for (const auto &[key, value] : entitlements) policy[program][key] = value;
    if (!writeEntitlementPolicy(root, policy)) return false;
    for (const auto &[built, devicePath] : image.bundles) installBundle(root, built, devicePath);
    return installLaunchDescriptions(root, deliverablesDir, image.deliverables);
}

}  // namespace corvel::testing
