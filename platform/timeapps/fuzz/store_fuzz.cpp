// A damaged store file reads as nothing or as a stopwatch that holds to
// its bounds; the lap blob alone likewise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/timeapps/service.h"
#include "tests/support/fuzz_folder.h"

// Runs each input through decodeLaps as a lap blob, then writes it out as a whole store file for
// readStopwatchFromStore. A blob that decodes must encode back to the same bytes, and a broken
// bound aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    if (auto laps = timeapps::decodeLaps(data, size)) {
        if (laps->size() > timeapps::kMaxLaps) std::abort();
        if (timeapps::encodeLaps(*laps) != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
    }
    static std::string path = [] {
        static const corvel::testing::FuzzFolder folder("timeapps-store-fuzz");
        return std::string(folder) + "/TimeApps.sqlite";
    }();
    // SQLite would read a write-ahead log left by an earlier input together with the new file, so
    // the result would not depend on this input alone.
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (auto record = timeapps::readStopwatchFromStore(path)) {
        if (record->laps.size() > timeapps::kMaxLaps) std::abort();
        if (record->state < 0 || record->state > 2) std::abort();
    }
    return 0;
}
