#include "platform/cachedelete/space_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "platform/cachedelete/cache_delete.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::cachedelete {

namespace {
std::mutex recordMutex;
}

std::vector<std::string> sweepServices() {
    std::lock_guard lock(recordMutex);
    std::vector<std::string> names;
    auto list = plist::readFile(paths::resolve(kSweepServicesRecord));
    if (list && list->asArray())
        for (const Value &v : *list->asArray())
            if (v.isString()) names.push_back(v.stringValue());
    return names;
}

bool recordSweepService(const std::string &name) {
    if (name.empty()) return false;
    std::lock_guard lock(recordMutex);
    const std::string path = paths::resolve(kSweepServicesRecord);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Every daemon adds its name to the one record: they take turns, or a
    // name written at the same moment as another is lost.
    const int turn = ::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (turn >= 0) ::flock(turn, LOCK_EX);
    Error error;
    auto list = plist::readFile(path, &error);
    // A record that is there but cannot be read is not written over: the
    // names in it would be lost. A missing or damaged one starts afresh.
    bool ok = list || !plist::isUnreadableFileError(error);
    Value names = list && list->isArray() ? *list : Value::array();
    bool known = false;
    for (const Value &v : *names.asArray()) known = known || (v.isString() && v.stringValue() == name);
    if (ok && !known) {
        names.push(Value(name));
        ok = plist::writeFileAtomically(path, names, plist::Format::Xml);
    }
    if (turn >= 0) ::close(turn);
    return ok;
}

std::optional<Value> spaceSweep(const Value &request, std::chrono::milliseconds timeout, Error *error) {
    const Value *volume = request.get(kSweepVolumeKey);
    const Value *amount = request.get(kSweepAmountKey);
    const Value *urgency = request.get(kSweepUrgencyLimitKey);
    if (!volume || !volume->isString() || !amount || !amount->asInt() || *amount->asInt() < 0 || !urgency ||
        !urgency->asInt() || *urgency->asInt() < 1 || *urgency->asInt() > 4) {
        setError(error, Error::make(kErrorDomain, kErrorRefused, "malformed space sweep request"));
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int64_t freed = 0;
    for (const auto &name : sweepServices()) {
        const int64_t missing = *amount->asInt() - freed;
        if (missing <= 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A daemon's figure is its own: the sum is held at the largest there is.
        if (auto got = purge(name, missing, int(*urgency->asInt()), left); got && *got > 0)
            freed = *got > std::numeric_limits<int64_t>::max() - freed ? std::numeric_limits<int64_t>::max() : freed + *got;
    }
    return Value(Value::Dictionary{{kSweepAmountKey, Value(freed)}});
}

}  // namespace platform::cachedelete
