#include "platform/ipc/entitlements.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/codesign/code_identity.h"
#include "platform/log/log.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::ipc {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.ipc", "entitlements");
    return h;
}

std::string canonical(const std::string &path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

}  // namespace

EntitlementPolicy &EntitlementPolicy::shared() {
    static EntitlementPolicy *policy = new EntitlementPolicy;  // used until exit
    return *policy;
}

void EntitlementPolicy::refreshLocked() {
    std::string path = paths::resolve(kEntitlementPolicyPath);
    paths::FileStamp stamp = paths::FileStamp::ofPath(path);
    if (loaded_ && path == path_ && stamp == stamp_) return;
    loaded_ = true;
    path_ = path;
    stamp_ = stamp;
    byExecutable_.clear();
    if (!stamp.exists) return;

    Error error;
    std::optional<Value> policy = plist::readFile(path, &error);
    if (!policy || !policy->isDictionary()) {
        logger().error("entitlement policy %s is unusable, granting nothing: %s", path,
                       policy ? std::string("not a dictionary") : error.localizedDescription());
        return;
    }
    for (auto &[executable, entitlements] : *policy->asDictionary()) {
        if (!entitlements.isDictionary() || executable.empty() || executable.front() != '/') {
            logger().error("entitlement policy %s: ignoring entry \"%s\"", path, executable);
            continue;
        }
        byExecutable_[canonical(executable)] = entitlements;
    }
}

Value EntitlementPolicy::entitlement(const std::string &executable, std::string_view name) {
    if (executable.empty()) return Value();
    if (auto signedCode = codesign::codeIdentityOfExecutable(executable); signedCode.isValidlySigned()) {
        auto it = signedCode.entitlements.find(name);
        return it == signedCode.entitlements.end() ? Value() : it->second;
    }
    std::lock_guard lock(mutex_);
    refreshLocked();
    const Value *entry = nullptr;
    auto it = byExecutable_.find(executable);
    if (it != byExecutable_.end()) entry = it->second.get(name);
    return entry ? *entry : Value();
}

Value::Dictionary EntitlementPolicy::entitlements(const std::string &executable) {
    if (executable.empty()) return {};
    if (auto signedCode = codesign::codeIdentityOfExecutable(executable); signedCode.isValidlySigned())
        return signedCode.entitlements;
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = byExecutable_.find(executable);
    if (it == byExecutable_.end()) return {};
    return *it->second.asDictionary();
}

}  // namespace platform::ipc
