/*
 * Issues and checks file-read tokens tied to one file and one process. Both sides reduce the path
 * to its canonical form and build the extension class from the process identifier, so they work
 * with the same two strings. The check has to consume a token before it can look up its class and
 * path among the consumed extensions, and it releases the token again when either differs.
 */
#include "platform/appconnect/ac_sandbox.h"

#include <unistd.h>

#include <filesystem>

#include "platform/sandbox/sandbox.h"

namespace platform::appconnect {

namespace {

std::string canonicalFile(const std::string &path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return {};
    auto c = std::filesystem::canonical(path, ec);
    return ec ? std::string() : c.string();
}

// Process 412 gets the base class followed by ".412", so a token issued for it does not match
// process 413.
std::string classForProcess(pid_t pid) { return std::string(kACFileReadExtensionClass) + "." + std::to_string(pid); }

}  // namespace

std::string ACIssueSandboxTokenForFileAndProcessID(const std::string &path, pid_t pid) {
    const std::string file = canonicalFile(path);
    if (file.empty() || pid <= 0) return {};
    return sandbox::issueFileReadExtension(classForProcess(pid), file);
}

std::string ACIssueSandboxTokenForFile(const std::string &path) {
    return ACIssueSandboxTokenForFileAndProcessID(path, ::getpid());
}

int64_t ACCheckFileAndConsumeSandboxTokenForProcessID(const std::string &path, const std::string &token, pid_t pid) {
    const std::string file = canonicalFile(path);
    if (file.empty() || pid <= 0 || token.empty()) return 0;
    const int64_t handle = sandbox::consumeExtension(token);
    // Nothing was consumed in this case, so there is nothing to release.
    if (handle <= 0) return handle;
    for (auto &r : sandbox::consumedExtensions()) {
        if (r.handle != handle) continue;
        if (r.extensionClass == classForProcess(pid) && r.path == file) return handle;
        break;
    }
    // Reached when the record differs or is not listed; without the release the extension would
    // stay consumed although the caller gets 0.
    sandbox::releaseExtension(handle);
    return 0;
}

}  // namespace platform::appconnect
