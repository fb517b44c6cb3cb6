#include "tests/support/launched_system.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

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

bool copyBootLayout(const TempRoot &root, const std::string &boot, const std::string &deliverables,
                    const std::string &bin) {
    namespace fs = std::filesystem;
    // Made layouts by their arguments; each folder goes at exit.
    struct Layouts {
        std::map<std::string, std::string> folders;
        ~Layouts() {
            std::error_code ec;
            for (const auto &entry : folders) fs::remove_all(entry.second, ec);
        }
    };
    static Layouts layouts;
    const std::string key = boot + '\n' + deliverables + '\n' + bin;
    auto made = layouts.folders.find(key);
    if (made == layouts.folders.end()) {
        std::string folder = fs::temp_directory_path().string() + "/corvel-layout-XXXXXX";
        if (!::mkdtemp(folder.data())) return false;
        ChildProcess prepare = ChildProcess::start(boot, {"--deliverables", deliverables, "--bin", bin, "--prepare-only"},
                                                   {{"CORVEL_ROOT", folder}, {"CORVEL_RUNTIME_DIR", folder + "/run"}});
        auto status = prepare.wait(std::chrono::seconds(60));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            return false;
        }
        made = layouts.folders.emplace(key, folder).first;
    }
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(made->second, ec)) {
        if (entry.path().filename() == "run") continue;
        fs::copy(entry.path(), fs::path(root.path()) / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) return false;
    }
    return !ec;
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
