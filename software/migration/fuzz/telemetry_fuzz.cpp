// The telemetry message read from arbitrary bytes, written and read again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "software/migration/dm_telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::DMUpgradeshiftdMigrationStatistics m;
    if (!m.readFromData(std::span<const uint8_t>(data, size))) return 0;
    software::DMUpgradeshiftdMigrationStatistics again;
    if (!again.readFromData(m.data()) || !(again == m)) __builtin_trap();
    (void)m.dictionaryRepresentation();
    return 0;
}
