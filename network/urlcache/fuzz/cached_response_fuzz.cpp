// A client's cached-response dictionary and its request key come from the
// client: writing them, finding the entry again by key, listing hosts and
// partitions and deleting by key and host must refuse, never crash on, any
// input.
//
// Input: a property list; a dictionary with "key" (the request key) and
// "response" (the response dictionary), or anything else as the response
// under a fixed key.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "network/urlcache/url_cache_db.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

corvel::testing::FuzzRoot &folder() {
    static corvel::testing::FuzzRoot f("urlcache-response-fuzz");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    folder();  // the data root from here on
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    auto value = platform::plist::parse({data, size});
    if (!value) return 0;
    std::string key = "https://fuzz.example/a";
    Value response = *value;
    if (const Value *k = value->get("key"); k && k->isString()) key = *k->asString();
    if (const Value *r = value->get("response")) response = *r;

    const std::string dir = folder().path() + "/cache";
    std::filesystem::create_directories(dir);
    static auto *db = [&] {
        auto *made = new network::QFURLStorageURLCacheDB(dir, network::kMinimumPersistentCacheSize, ::getpid(), true);
        made->setBusyRetryDelay(std::chrono::milliseconds(0));
        return made;
    }();
    db->writeLock();
    db->beginTransaction_NoLock();
    db->writeDBwithCachedResponse_NoLockWithKeyTaskManager(response, key, nullptr);
    db->commitTransaction_NoLock();
    db->writeUnlock();
    (void)db->getEntryIDandReceiverDataForRequestKeyKeyLength(key.data(), key.size());
    (void)db->copyHostNamesForOptionalPartition(nullptr);
    (void)db->copyAllPartitionNames();
    const std::vector<std::string> hosts{key};
    db->deleteAllHostNamesForOptionalPartition(&hosts, nullptr);
    db->deleteResponseForRequestWithKey(key);
    db->deleteAllResponses();
    return 0;
}
