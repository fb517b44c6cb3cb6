/*
 * Serves preference values from per-domain copies, and loads and stores scan watermarks without
 * going through that cache. A cached lookup compares the file's stamp and path with those of the
 * held copy and rereads the whole domain when either differs. A watermark load may write back
 * through the store function. One mutex guards both the domain cache and the set of checked
 * watermark keys.
 */
#include "messaging/routing/routing_preferences.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/paths/file_stamp.h"
#include "platform/prefs/prefs.h"

namespace messaging {

using platform::Value;

const platform::log::Handle &message_services_log() {
    static const auto *h = new platform::log::Handle("com.ovrin.Messaging", "MessageServices");
    return *h;
}

namespace {

struct CachedDomain {
    platform::paths::FileStamp stamp;
    std::string path;
    Value::Dictionary values;
};

std::mutex gMutex;
// Not freed, so it stays usable during static destruction; std::less<> lets find take a
// string_view without building a string.
std::map<std::string, CachedDomain, std::less<>> *gDomains = new std::map<std::string, CachedDomain, std::less<>>;
std::set<std::string> *gChecked = new std::set<std::string>;

}  // namespace

Value IMGetCachedDomainValueForKey(std::string_view domain, std::string_view key) {
    std::lock_guard lock(gMutex);
    const std::string path = platform::prefs::pathForDomain(domain);
    const auto stamp = platform::paths::FileStamp::ofPath(path);
    auto it = gDomains->find(domain);
    if (it == gDomains->end() || !(it->second.stamp == stamp) || it->second.path != path) {
        // The stamp was taken before this read, so a write in between leaves an older stamp and
        // the next call reads again.
        CachedDomain fresh{stamp, path, platform::prefs::copyAll(domain)};
        it = gDomains->insert_or_assign(std::string(domain), std::move(fresh)).first;
    }
    auto v = it->second.values.find(key);
    return v == it->second.values.end() ? Value() : v->second;
}

int64_t IMDLoadWatermark(const IMDWatermark &watermark, int64_t sequenceNumber) {
    const Value stored = platform::prefs::copyValue(watermark.domain, watermark.key);
    int64_t value = stored.asInt() ? static_cast<int32_t>(*stored.asInt()) : 0;
    bool first = false;
    {
        std::lock_guard lock(gMutex);
        // The first load marks the key whatever the sequence number, so a load with 0 uses up the
        // check.
        first = gChecked->insert(watermark.key).second;
    }
    if (first && sequenceNumber > 0 && value > sequenceNumber) {
        message_services_log().notice(watermark.resetLog, static_cast<int>(value), static_cast<int>(sequenceNumber));
        value = 0;
        IMDStoreWatermark(watermark, 0);
    }
    return value;
}

void IMDStoreWatermark(const IMDWatermark &watermark, int32_t value) {
    platform::prefs::setValue(watermark.domain, watermark.key, Value(int64_t{value}));
    platform::prefs::synchronize(watermark.domain);
}

void IMDResetWatermarkChecksForTesting() {
    std::lock_guard lock(gMutex);
    gChecked->clear();
}

}  // namespace messaging
