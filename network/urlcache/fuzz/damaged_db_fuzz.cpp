// "Cache.db" lies in a folder the client can write: whatever the file
// holds, opening the store, checking and rebuilding its schema, writing,
// listing and shrinking must not crash, and a damaged file is emptied and
// rebuilt rather than used.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "network/urlcache/url_cache_db.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

namespace {

corvel::testing::FuzzRoot &folder() {
    static corvel::testing::FuzzRoot f("urlcache-db-fuzz");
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
    const std::string dir = folder().path() + "/cache";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir + "/Cache.db", std::ios::binary);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    network::QFURLStorageURLCacheDB db(dir, network::kMinimumPersistentCacheSize, ::getpid());
    db.setBusyRetryDelay(std::chrono::milliseconds(0));
    if (!db.isSchemaCurrent()) db.updateToCurrentSchema();
    Value response = Value::dictionary();
    response.set("CC1", int64_t(1));
    response.set("CC5", Value(platform::Bytes(16, 'b')));
    response.set("CC6", int64_t(16));
    db.writeLock();
    db.beginTransaction_NoLock();
    db.writeDBwithCachedResponse_NoLockWithKeyTaskManager(response, "https://fuzz.example/", nullptr);
    db.commitTransaction_NoLock();
    db.writeUnlock();
    (void)db.copyAllPartitionNames();
    (void)db.copyHostNamesForOptionalPartition(nullptr);
    db.deleteResponsesSinceDate(std::chrono::system_clock::now() - std::chrono::hours(1));
    db.shrinkDB();
    (void)db.getcurrentTotalPersistentCacheUsage();
    return 0;
}
