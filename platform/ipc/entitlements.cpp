#include "platform/ipc/entitlements.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/base/format.h"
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

Value::Dictionary EntitlementPolicy::fromPolicy(const std::string &executable) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = byExecutable_.find(executable);
    if (it == byExecutable_.end()) return {};
    return *it->second.asDictionary();
}

Value::Dictionary EntitlementPolicy::entitlements(const std::string &executable) {
    if (executable.empty()) return {};
    if (auto signedCode = codesign::codeIdentityOfExecutable(executable); signedCode.isValidlySigned())
        return signedCode.entitlements;
    return fromPolicy(executable);
}

Value EntitlementPolicy::entitlement(const std::string &executable, std::string_view name) {
    Value::Dictionary all = entitlements(executable);
    auto it = all.find(name);
    return it == all.end() ? Value() : std::move(it->second);
}

Value::Dictionary EntitlementPolicy::entitlements(const PeerIdentity &peer) {
    if (peer.executable.empty()) return {};
    const std::string file = peer.executableFile();
    if (auto signedCode = codesign::codeIdentityOfExecutable(file); signedCode.isValidlySigned())
        return signedCode.entitlements;
    return fromPolicy(peer.executable);
}

Value EntitlementPolicy::entitlement(const PeerIdentity &peer, std::string_view name) {
    Value::Dictionary all = entitlements(peer);
    auto it = all.find(name);
    return it == all.end() ? Value() : std::move(it->second);
}

}  // namespace platform::ipc
