#include "platform/relay/server_bag.h"

#include <sys/stat.h>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::relay {

namespace {

const log::Handle &logger() {
    static const log::Handle handle("com.ovrin.relay", "ServerBag");
    return handle;
}

}  // namespace

std::shared_ptr<RLYServerBag> RLYServerBag::sharedInstanceForBagType(int64_t type) {
    static const auto messaging = std::make_shared<RLYServerBag>(kRLYServerBagTypeMessaging);
    static const auto relay = std::make_shared<RLYServerBag>(kRLYServerBagTypeRelay);
    if (type == kRLYServerBagTypeMessaging) return messaging;
    if (type == kRLYServerBagTypeRelay) return relay;
    return nullptr;
}

std::string RLYServerBag::pathForBagType(int64_t type) {
    return paths::resolve(platform::format("/var/mobile/Library/Caches/com.ovrin.relay/ServerBag-%lld.plist",
                                           static_cast<long long>(type)));
}

Value RLYServerBag::current() const {
    std::lock_guard lock(mutex_);
    // The path follows the data root, which tests may move.
    const std::string path = pathForBagType(type_);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const int64_t stamp[4] = {exists ? static_cast<int64_t>(st.st_dev) : -1,
                              exists ? static_cast<int64_t>(st.st_ino) : -1, exists ? st.st_size : -1,
                              exists ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1};
    if (path == path_ && std::equal(std::begin(stamp), std::end(stamp), std::begin(stamp_))) return bag_;
    path_ = path;
    std::copy(std::begin(stamp), std::end(stamp), std::begin(stamp_));
    bag_ = Value::dictionary();
    loaded_ = false;
    if (!exists) return bag_;
    Error error;
    auto value = plist::readFile(path, &error);
    if (!value || !value->isDictionary()) {
        logger().error("Server bag %lld unreadable at %s: %@", static_cast<long long>(type_), path,
                       value ? std::string("not a dictionary") : error.description());
        return bag_;
    }
    bag_ = std::move(*value);
    loaded_ = true;
    return bag_;
}

Value RLYServerBag::objectForKey(std::string_view key) const {
    const Value bag = current();
    const Value *value = bag.get(key);
    return value ? *value : Value();
}

bool RLYServerBag::boolForKey(std::string_view key) const {
    const Value value = objectForKey(key);
    if (value.isBool()) return value.boolValue();
    if (auto number = value.asReal()) return *number != 0;
    return false;
}

int64_t RLYServerBag::integerForKey(std::string_view key) const {
    const Value value = objectForKey(key);
    if (auto integer = value.asInt()) return *integer;
    if (value.isReal()) {
        const double real = value.realValue();
        // Out of range (or not a number) reads as absent rather than overflowing.
        if (real > -9.2e18 && real < 9.2e18) return static_cast<int64_t>(real);
    }
    return 0;
}

bool RLYServerBag::isLoaded() const {
    current();
    std::lock_guard lock(mutex_);
    return loaded_;
}

std::string RLYServerBag::description() const {
    return platform::format("<RLYServerBag type %lld%s>", static_cast<long long>(type_), isLoaded() ? "" : " empty");
}

}  // namespace platform::relay
