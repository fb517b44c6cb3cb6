// A backup key lookup in a cache of 10,000 records (open, get, delete,
// close, as a backup client's request runs it) against a plain dbopen, get
// and close of the same file, in turn in the same run. lookup_over_raw is
// the lookup's time over the plain read's. The record a lookup takes out is
// put back outside the timed part.

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/keystore/keystore_client.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kRecords = 10000;

platform::Bytes record(uint64_t id) {
    platform::Bytes r(36 + 60, 0x5A);
    for (int i = 0; i < 8; ++i) r[16 + i] = static_cast<uint8_t>(id >> (8 * (7 - i)));
    r[32] = r[33] = r[34] = 0;
    r[35] = 60;
    return r;
}

struct Rig {
    Rig() {
        // Its folder goes when the run ends; the rig itself is never torn down.
        corvel::testing::processTempRoot();
        platform::log::setStderrEnabled(false);
        sys::KBSetLogRoutine([](const char *f, const std::string &m) { if (std::getenv("BK_DEBUG")) fprintf(stderr, "%s: %s\n", f, m.c_str()); });
        sys::oks_set_connection_wait(std::chrono::milliseconds(0));
        sys::gKBFirstUnlock = true;
        std::filesystem::create_directories(platform::paths::resolve(sys::kBackupFolder));
        platform::Bytes batch;
        for (uint64_t id = 0; id < kRecords; ++id) {
            platform::Bytes r = record(id);
            batch.insert(batch.end(), r.begin(), r.end());
            if (batch.size() > 30000 || id + 1 == kRecords) {
                sys::KBStoreBackupKeyBatch(batch.data(), batch.size());
                batch.clear();
            }
        }
    }
    // The same file read the plain way.
    static bool raw(uint64_t id) {
        HASHINFO info{};
        info.bsize = 4096;
        info.ffactor = 100;
        info.nelem = 1;
        info.cachesize = 102400;
        info.hash = sys::hash_func;
        const std::string path = sys::KBBackupCachePath();
        DB *db = dbopen(path.c_str(), O_RDWR, 0600, DB_HASH, &info);
        if (!db) return false;
        uint8_t key[8];
        for (int i = 7; i >= 0; --i, id >>= 8) key[i] = static_cast<uint8_t>(id);
        DBT k{key, 8}, v{};
        const bool found = db->get(db, &k, &v, 0) == 0 && v.size == sys::kBackupKeyValueSize;
        db->close(db);
        return found;
    }
    static void putBack(uint64_t id) {
        platform::Bytes r = record(id);
        sys::KBStoreBackupKeyBatch(r.data(), r.size());
    }
};

Rig &rig() {
    static Rig *r = new Rig;
    return *r;
}

void BM_BackupKeyLookup(benchmark::State &state) {
    rig();
    uint64_t id = 0;
    for (auto _ : state) {
        if (!sys::KBBackupKeyLookup(id)) {
            state.SkipWithError("a record was missing");
            return;
        }
        state.PauseTiming();
        Rig::putBack(id);
        id = (id + 1) % kRecords;
        state.ResumeTiming();
    }
}

void BM_raw_DbopenGetClose(benchmark::State &state) {
    rig();
    uint64_t id = 0;
    for (auto _ : state) {
        if (!Rig::raw(id)) {
            state.SkipWithError("a record was missing");
            return;
        }
        id = (id + 1) % kRecords;
    }
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_LookupOverRaw(benchmark::State &state) {
    rig();
    double lookup = 0, raw = 0;
    uint64_t id = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool plain = Rig::raw(id);
        raw += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        const bool found = sys::KBBackupKeyLookup(id).has_value();
        lookup += std::chrono::duration<double>(Clock::now() - start).count();
        if (!plain || !found) {
            state.SkipWithError("a record was missing");
            return;
        }
        Rig::putBack(id);
        id = (id + 1) % kRecords;
    }
    state.counters["lookup_over_raw"] = raw > 0 ? lookup / raw : 0;
}

BENCHMARK(BM_BackupKeyLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_DbopenGetClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupOverRaw)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
