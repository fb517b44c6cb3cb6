/*
 * Answers which entitlements an executable or IPC peer holds, from a valid code signature or else
 * from the policy file. Lookups go through sharedEntitlements, which falls back to fromPolicy;
 * that refreshes the parsed policy under the mutex before searching it. Results are shared
 * pointers to constant dictionaries, so one already handed out survives a later reload.
 */
#include "platform/ipc/entitlements.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>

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

// Allocated once and never freed, so callers with nothing granted share one non-null dictionary
// that stays usable during exit.
const EntitlementPolicy::Entitlements &none() {
    static const auto *empty = new EntitlementPolicy::Entitlements(std::make_shared<const Value::Dictionary>());
    return *empty;
}

// A path that does not resolve, for instance because nothing exists there yet, is kept as written.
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
    if (loaded_ && !file_.stale()) return;
    std::string path = file_.resolve();
    paths::FileStamp stamp = paths::FileStamp::ofPath(path);
    file_.keep();
    // A watch may report a possible change where there was none; an equal path and stamp keep the
    // parsed entries.
    if (loaded_ && path == path_ && stamp == stamp_) return;
    loaded_ = true;
    path_ = path;
    stamp_ = stamp;
    // Cleared before the read, so a missing or unusable file ends earlier grants for later
    // lookups. The stamp is already recorded, so a bad file is not parsed again until it changes.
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
        auto *granted = entitlements.asDictionary();
        if (!granted || executable.empty() || executable.front() != '/') {
            logger().error("entitlement policy %s: ignoring entry \"%s\"", path, executable);
            continue;
        }
        // Two entries that resolve to one executable do not merge: the one visited later replaces
        // the other.
        byExecutable_[canonical(executable)] = std::make_shared<const Value::Dictionary>(std::move(*granted));
    }
}

EntitlementPolicy::Entitlements EntitlementPolicy::fromPolicy(const std::string &executable) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = byExecutable_.find(executable);
    return it == byExecutable_.end() ? none() : it->second;
}

EntitlementPolicy::Entitlements EntitlementPolicy::sharedEntitlements(const std::string &executable) {
    if (executable.empty()) return none();
    struct stat st {};
    // A valid signature settles the answer even when it carries no entitlements; the policy is
    // then not consulted. The returned pointer refers to a member of the code identity but shares
    // ownership of the whole, keeping it alive.
    if (::stat(executable.c_str(), &st) == 0)
        if (auto code = codesign::sharedCodeIdentityOfExecutable(executable, st); code->isValidlySigned())
            return Entitlements(code, &code->entitlements);
    return fromPolicy(executable);
}

EntitlementPolicy::Entitlements EntitlementPolicy::sharedEntitlements(const PeerIdentity &peer) {
    if (peer.executable.empty()) return none();
    // One look at the file serves both: which file to read, and its version.
    std::string file;
    struct stat st {};
    if (peer.executableFile(file, st))
        if (auto code = codesign::sharedCodeIdentityOfExecutable(file, st); code->isValidlySigned())
            return Entitlements(code, &code->entitlements);
    // A program replaced on disk while it runs is still the one its path
    // names; the kernel only marks the path.
    constexpr std::string_view kDeleted = " (deleted)";
    // For example, "/usr/bin/foo (deleted)" has 22 characters; dropping the suffix's 10 looks up
    // "/usr/bin/foo".
    if (peer.executable.ends_with(kDeleted))
        return fromPolicy(peer.executable.substr(0, peer.executable.size() - kDeleted.size()));
    return fromPolicy(peer.executable);
}

Value::Dictionary EntitlementPolicy::entitlements(const std::string &executable) {
    return *sharedEntitlements(executable);
}

Value EntitlementPolicy::entitlement(const std::string &executable, std::string_view name) {
    // Holding the pointer keeps the iterator valid if another thread reloads the policy meanwhile.
    const Entitlements all = sharedEntitlements(executable);
    auto it = all->find(name);
    return it == all->end() ? Value() : it->second;
}

Value::Dictionary EntitlementPolicy::entitlements(const PeerIdentity &peer) { return *sharedEntitlements(peer); }

Value EntitlementPolicy::entitlement(const PeerIdentity &peer, std::string_view name) {
    const Entitlements all = sharedEntitlements(peer);
    auto it = all->find(name);
    return it == all->end() ? Value() : it->second;
}

}  // namespace platform::ipc
