#include "diagnostics/shared/analytics_shared.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

#include "diagnostics/shared/analytics_shared_testing.h"
#include "platform/clock/clock.h"
#include "platform/crashreport/crash_report.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace diagnostics {
namespace {

using GetIntegerFunction = int32_t (*)(const char *key, const char *domain, bool *found);
using SetValueFunction = void (*)(const char *key, int64_t number, const char *domain);

const platform::log::Handle &defaultLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.aggregated", "default");
    return *h;
}

// Filled on first use and kept; tests may forget them.
struct Support {
    std::mutex mutex;
    std::string path;
    GetIntegerFunction getInteger = nullptr;
    SetValueFunction setValue = nullptr;
};

Support &support() {
    static auto *s = [] {
        auto *made = new Support;
        made->path = platform::crashreport::supportLibraryPath();
        return made;
    }();
    return *s;
}

// Loads the preference functions while one is missing; true when both are there.
bool loadPreferenceFunctions(GetIntegerFunction *get, SetValueFunction *set) {
    Support &s = support();
    std::lock_guard lock(s.mutex);
    if (!s.getInteger || !s.setValue) {
        void *library = dlopen(s.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!library) {
            defaultLog().error("Failed to dynamically load the Faultledger framework");
        } else {
            if (!s.getInteger)
                s.getInteger = reinterpret_cast<GetIntegerFunction>(
                    dlsym(library, platform::crashreport::kGetIntegerPreferenceSymbol));
            if (!s.getInteger) defaultLog().error("Failed to dyanmically link OSAPreferencesGetIntegerValue");
            if (!s.setValue)
                s.setValue = reinterpret_cast<SetValueFunction>(
                    dlsym(library, platform::crashreport::kSetPreferenceSymbol));
            if (!s.setValue) defaultLog().error("Failed to dynamically link OSAPreferencesSetValue");
        }
    }
    *get = s.getInteger;
    *set = s.setValue;
    return *get && *set;
}

std::atomic<double> gSecondsPerTick{0};

}  // namespace

const char *ADContainerPath() {
    static const char *path = "/var/mobile";
    return path;
}

double ADMachAbsoluteTimeIntervalToCFTimeInterval(uint64_t ticks) {
    double factor = gSecondsPerTick.load(std::memory_order_relaxed);
    if (factor == 0) {
        uint32_t numer = 1, denom = 1;
        platform::clock::machTimebase(&numer, &denom);
        factor = double(numer) / double(denom ? denom : 1) * 1e-9;
        gSecondsPerTick.store(factor, std::memory_order_relaxed);
    }
    return double(ticks) * factor;
}

double ADTimeBlock(const std::function<void()> &block) {
    const uint64_t start = platform::clock::machAbsoluteTime();
    if (block) block();
    return ADMachAbsoluteTimeIntervalToCFTimeInterval(platform::clock::machAbsoluteTime() - start);
}

int64_t ADGetDBSize() {
    const std::string path =
        platform::paths::resolve(std::string(ADContainerPath()) + "/Library/Tallystore/ADDataStore.sqlitedb");
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size) / 1048576;
}

void ADRecordDatabaseCorruption() {
    GetIntegerFunction get = nullptr;
    SetValueFunction set = nullptr;
    if (!loadPreferenceFunctions(&get, &set)) return;
    const int32_t count = get(kDatabaseCorruptionCountKey, kAggregatedPreferencesDomain, nullptr);
    set(kDatabaseCorruptionCountKey, int64_t(count) + 1, kAggregatedPreferencesDomain);
}

int32_t ADReapDatabaseCorruption() {
    GetIntegerFunction get = nullptr;
    SetValueFunction set = nullptr;
    if (!loadPreferenceFunctions(&get, &set)) return 0;
    const int32_t count = get(kDatabaseCorruptionCountKey, kAggregatedPreferencesDomain, nullptr);
    set(kDatabaseCorruptionCountKey, 0, kAggregatedPreferencesDomain);
    return count;
}

namespace testing {

void setSupportLibraryPath(const std::string &path) {
    std::lock_guard lock(support().mutex);
    support().path = path;
}

void resetSupportLibrary() {
    std::lock_guard lock(support().mutex);
    support().getInteger = nullptr;
    support().setValue = nullptr;
    support().path = platform::crashreport::supportLibraryPath();
}

}  // namespace testing
}  // namespace diagnostics
