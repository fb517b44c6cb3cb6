// Any property list in "com.ovrin.clocksyncd.plist": the daemon core
// starts from it (checks, entries of any type, the history, the archived
// filter) and then takes a command and writes its cache again. Half the
// inputs are a valid cache with one entry replaced by the input's value,
// so the checks let them through.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/time/common/tm_simulated_kernel.h"
#include "system/time/daemon/daemon_core.h"
#include "system/time/daemon/fuzz/fuzz_process.h"

namespace {

using platform::Value;

// State shared by all inputs of the process. base stays null until the first input fills it with a
// valid cache; path is the file each core starts from.
struct Fixture {
    std::shared_ptr<sys::TMSimulatedKernel> kernel;
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::shared_ptr<sys::TMPreferences> prefs;
    std::string path;
    Value base;
};

// Built once on first use and never freed, so no destructor of it runs at exit.
Fixture &fixture() {
    static Fixture *f = [] {
        auto *made = new Fixture;
        made->kernel = sys::fuzzing::setUpDaemonFuzzProcess("clocksyncd-cache-fuzz");
        made->kernel->advance(10000);
        made->queue = platform::dispatch::Queue::createSerial("com.ovrin.clocksyncd.cachefuzz");
        made->prefs = sys::TMPreferences::initWithDefaults(sys::kTMPreferencesDomain, made->queue);
        made->path = platform::paths::resolve(sys::kTMDaemonFolder) + "/com.ovrin.clocksyncd.plist";
        return made;
    }();
    return *f;
}

// Runs one core from start to release over the cache file now on disk. The core is created, used
// and released on f.queue, as its options name that queue.
void startCore(Fixture &f, bool write) {
    auto clock = sys::TMMonotonicClock::initWithSyncInterval(5.0);
    sys::TMDaemonCore::Options options;
    options.queue = f.queue;
    options.environment = sys::TMDaemonEnvironment::quietEnvironment();
    std::shared_ptr<sys::TMDaemonCore> core;
    f.queue->sync([&] {
        core = sys::TMDaemonCore::initWithSystemRulesTimeZoneRulesMonotonicClockPreferences(
            Value::dictionary(), Value::dictionary(), clock, f.prefs, options);
        core->executeCommandWithHandler(
            Value(Value::Dictionary{{"TMCommand", Value("TMSetSourceAvailable")}, {"TMSource", Value("NTP")}}),
            nullptr);
    });
    // Work on one queue may post to the other, so a single pass could leave some waiting. Four
    // alternating rounds let such hand-offs finish before the check.
    for (int i = 0; i < 4; ++i) {
        clock->workQ()->sync([] {});
        f.queue->sync([] {});
    }
    f.queue->sync([&] {
        if (write) core->cacheStateToDisk();
        // The limit counts as at least 1: a setting of 0 or -5 still permits one entry. Without
        // the max, -5 would become a huge size_t and the check could not fail.
        if (core->commandHistory().size() > static_cast<size_t>(std::max<int64_t>(f.prefs->commandHistorySizeKey(), 1)))
            std::abort();
        core.reset();
    });
    clock->workQ()->sync([] {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &f = fixture();
    // The first input, even an empty one, makes a core write a valid cache, which is read back as
    // the base. If that read fails, an empty dictionary is stored, so this is not repeated.
    if (f.base.isNull()) {
        startCore(f, true);
        auto read = platform::plist::readFile(f.path);
        f.base = read ? *read : Value::dictionary();
    }
    if (size == 0) return 0;
    static const char *const kKeys[] = {"TMSystemSource", "TMTimeZoneSources", "TMCommandHistory", "TMLastSystemTime",
                                        "TMTimeSynthesizer", "TMLastNtpFetchAttempt", "TMSystemTimeSet",
                                        "TMTimeZoneConfirmed", "TMVersionKey", "UUID", "TMLastRtcTime"};
    std::filesystem::create_directories(std::filesystem::path(f.path).parent_path());
    // The lowest bit of the first byte picks the mode and the other bits pick the key. 0x1B is
    // odd, and 13 % 11 = 2 replaces "TMCommandHistory".
    if (data[0] & 1) {
        auto value = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
        if (!value) return 0;
        Value cache = f.base;
        cache.set(kKeys[(data[0] >> 1) % (sizeof kKeys / sizeof *kKeys)], *value);
        if (!platform::plist::writeFileAtomically(f.path, cache, platform::plist::Format::Binary)) return 0;
    } else {
        // The rest of the input becomes the file as it is, property list or not. Opening with "wb"
        // empties the file first, so nothing of an earlier input remains.
        FILE *out = std::fopen(f.path.c_str(), "wb");
        if (!out) return 0;
        std::fwrite(data + 1, 1, size - 1, out);
        std::fclose(out);
    }
    startCore(f, false);
    return 0;
}
