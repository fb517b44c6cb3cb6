#include "software/extensions/ex_sandbox.h"

#include <cerrno>

#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"

namespace software {

namespace {

const platform::log::Handle &sandboxLog() {
    static const platform::log::Handle handle("com.ovrin.AddonIndex", "sandbox");
    return handle;
}

}  // namespace

std::optional<std::string> EXIssueFileReadToken(const std::string &path) {
    std::string token = platform::sandbox::issueFileReadExtension(platform::sandbox::kAppSandboxReadClass, path,
                                                                  platform::sandbox::kExtensionCanonical);
    if (token.empty()) return std::nullopt;
    sandboxLog().debug("issued file extension for %s", path);
    return token;
}

std::optional<std::string> EXIssueMachLookupToken(const std::string &serviceName) {
    std::string token = platform::sandbox::issueMachLookupExtension(kEXPlugInServiceExtensionClass, serviceName);
    if (token.empty()) return std::nullopt;
    sandboxLog().debug("issued mach extension for %s", serviceName);
    return token;
}

void EXSandboxExtension::consume() {
    if (handle_ != -1) return;
    int64_t handle = platform::sandbox::consumeExtension(token_);
    if (handle != -1) {
        handle_ = handle;
        sandboxLog().debug("consuming extension -> %ld", handle);
    } else {
        sandboxLog().notice("failed to consume extension - errno=%d", EINVAL);
    }
}

void EXSandboxExtension::expel() {
    int64_t handle = handle_.exchange(-1);
    if (handle == -1) return;
    if (!platform::sandbox::releaseExtension(handle))
        sandboxLog().notice("failed to release extension %ld - errno=%d", handle, EINVAL);
    else
        sandboxLog().debug("releasing extension %ld", handle);
}

EXDPlugInSignature::EXDPlugInSignature(const std::string &, platform::Error *) : requirement_("dummy requirement") {
    std::string text = platform::Value::Uuid::random().string();
    cdhash_ = platform::crypto::sha1(platform::Bytes(text.begin(), text.end()));
}

}  // namespace software
