#include "platform/launch/persona_domain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::launch {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "persona");
    return h;
}

std::vector<uint32_t> read(const std::string &file) {
    std::vector<uint32_t> uids;
    auto v = plist::readFile(file);
    const Value *list = v ? v->get("domains") : nullptr;
    if (!list || !list->isArray()) return uids;
    for (const Value &uid : *list->asArray())
        if (auto n = uid.asInt(); n && *n >= 0 && *n <= UINT32_MAX) uids.push_back(static_cast<uint32_t>(*n));
    return uids;
}

// Changes the list under a lock held across processes.
int change(uint32_t uid, bool add, bool notify) {
    const std::string file = paths::resolve(kPersonaDomainsFile);
    if (!paths::makeDirectories(std::filesystem::path(file).parent_path().string(), 0755)) return errno ? errno : EIO;
    const int lockFd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd < 0) return errno;
    ::flock(lockFd, LOCK_EX);
    std::vector<uint32_t> uids = read(file);
    const auto at = std::find(uids.begin(), uids.end(), uid);
    int result = 0;
    if (add && at != uids.end()) result = EEXIST;
    else if (!add && at == uids.end()) result = ESRCH;
    if (result == 0) {
        if (add) uids.push_back(uid);
        else uids.erase(at);
        Value::Array list;
        for (uint32_t u : uids) list.push_back(Value(int64_t{u}));
        Value record = Value::dictionary();
        record.set("domains", Value(std::move(list)));
        if (!add) record.set("lastDestroyNotified", Value(notify));
        if (!plist::writeFileAtomically(file, record, plist::Format::Xml)) result = EIO;
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    if (result == 0) logger().info("persona domain of %u %s", uid, add ? "created" : "destroyed");
    return result;
}

}  // namespace

int createPersonaDomain(uint32_t uid) { return change(uid, true, false); }
int destroyPersonaDomain(uint32_t uid, bool notify) { return change(uid, false, notify); }
std::vector<uint32_t> personaDomains() { return read(paths::resolve(kPersonaDomainsFile)); }

}  // namespace platform::launch
