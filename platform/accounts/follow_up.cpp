#include "platform/accounts/follow_up.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::accounts {

namespace {

// Posting and dismissing each read the list and write it whole: one at a
// time, so neither writes back a list the other has changed since.
std::mutex &listLock() {
    static auto *m = new std::mutex;
    return *m;
}

bool write(const std::vector<std::string> &ids) {
    Value::Array a;
    for (const auto &id : ids) a.push_back(Value(id));
    const std::string path = paths::resolve(kFollowUpStorePath);
    paths::makeDirectories(std::filesystem::path(path).parent_path().string(), 0700);
    return plist::writeFileAtomically(path, Value(std::move(a)), plist::Format::Binary, nullptr, 0600);
}

// The pending identifiers; false when the list is there but cannot be read,
// so a change is not written over it. No list, or a damaged one, is empty.
bool read(std::vector<std::string> &ids) {
    Error error;
    auto v = plist::readFile(paths::resolve(kFollowUpStorePath), &error);
    if (!v && plist::isUnreadableFileError(error)) return false;
    if (v && v->isArray())
        for (const Value &e : *v->asArray())
            if (e.isString()) ids.push_back(e.stringValue());
    return true;
}

}  // namespace

std::vector<std::string> FollowUpController::pendingFollowUps() {
    std::vector<std::string> ids;
    if (!read(ids)) ids.clear();
    return ids;
}

bool FollowUpController::postFollowUp(const std::string &identifier) {
    std::lock_guard lock(listLock());
    std::vector<std::string> ids;
    if (!read(ids)) return false;
    if (std::find(ids.begin(), ids.end(), identifier) == ids.end()) ids.push_back(identifier);
    return write(ids);
}

void FollowUpController::dismissFollowUpWithIdentifierCompletion(const std::string &identifier, Completion completion) {
    static const auto queue = dispatch::Queue::createSerial("com.ovrin.platform.accounts.followup");
    queue->async([identifier, completion = std::move(completion)] {
        bool ok;
        {
            std::lock_guard lock(listLock());
            std::vector<std::string> ids;
            ok = read(ids);
            ids.erase(std::remove(ids.begin(), ids.end(), identifier), ids.end());
            ok = ok && write(ids);
        }
        if (completion) completion(ok, ok ? Error() : Error("com.ovrin.accounts.followup", 1));
    });
}

}  // namespace platform::accounts
