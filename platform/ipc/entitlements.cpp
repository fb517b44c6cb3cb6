#include "platform/ipc/entitlements.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/log/log.h"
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
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    unsigned long dev = exists ? st.st_dev : 0, ino = exists ? st.st_ino : 0;
    long long size = exists ? st.st_size : -1;
    long long mtime = exists ? st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec : -1;
    if (loaded_ && path == path_ && dev == dev_ && ino == ino_ && size == size_ && mtime == mtimeNs_)
        return;
    loaded_ = true;
    path_ = path;
    dev_ = dev;
    ino_ = ino;
    size_ = size;
    mtimeNs_ = mtime;
    byExecutable_.clear();
    if (!exists) return;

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
    std::lock_guard lock(mutex_);
    refreshLocked();
    const Value *entry = nullptr;
    auto it = byExecutable_.find(executable);
    if (it != byExecutable_.end()) entry = it->second.get(name);
    return entry ? *entry : Value();
}

Value::Dictionary EntitlementPolicy::entitlements(const std::string &executable) {
    if (executable.empty()) return {};
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = byExecutable_.find(executable);
    if (it == byExecutable_.end()) return {};
    return *it->second.asDictionary();
}

}  // namespace platform::ipc
