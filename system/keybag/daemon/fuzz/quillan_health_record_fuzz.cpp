// Any bytes as the element's health record: loaded and checked, evaluated,
// and packed into the pre-flight metric, as a health check does.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/keystore/keystore_client.h"

namespace {

void setUp() {
    keybag_fuzzing::useFuzzRoot("quillan-health-fuzz");
    sys::oks_set_connection_wait(std::chrono::milliseconds(0));
    std::filesystem::create_directories(platform::paths::resolve("/var/root"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    {
        std::ofstream out(platform::paths::resolve(sys::kQuillanHealthRecordPath), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    const platform::Value record = sys::QuillanLoadHealthRecord();
    // Whatever was read, what comes back is a valid record.
    if (!record.get("_DVERS") || record.get("_DVERS")->intValue() != 5 || !record.get("_DDATA") ||
        !record.get("_DDATA")->isArray())
        std::abort();
    sys::QuillanEvaluateHealth(record);
    const uint64_t x = sys::QuillanExtendedResult(0x6A820003, 0, record, platform::nearfield::EmbeddedSecureElement{3, 500});
    if (((x >> 5) & 0x7) != 2 || !(x >> 51 & 1)) std::abort();
    return 0;
}
