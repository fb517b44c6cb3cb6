// Any bytes as one of the controller's lists: the first byte picks the
// validity, telemetry or defects list and, for telemetry, the controller's
// kind and bus count; the next bytes up to a NUL are its manufacturer
// identifier, the rest the list itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/dailystats/fuzz/scratch_root.h"
#include "diagnostics/dailystats/storage_log.h"
#include "platform/analytics/analytics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    diagnostics::fuzzing::scratchRoot();
    if (size < 2) return 0;
    const uint8_t pick = data[0];
    const auto *begin = reinterpret_cast<const char *>(data + 1);
    const auto *nul = static_cast<const char *>(std::memchr(begin, 0, size - 1));
    const std::string maker = nul ? std::string(begin, nul) : std::string();
    const uint8_t *list = nul ? reinterpret_cast<const uint8_t *>(nul + 1) : data + 1;
    const size_t listSize = size - size_t(list - data);
    // A copy the exact size of the list, so reads past it are caught.
    std::vector<uint8_t> buffer(list, list + listSize);
    static const char *const kChips[] = {"G3X", "G4X", "H9", ""};
    const platform::Value characteristics(platform::Value::Dictionary{
        {"chip-id", platform::Value(kChips[(pick >> 2) & 3])},
        {"manufacturer-id", platform::Value(maker)},
        {"num-bus", platform::Value(int64_t{int8_t(pick) >> 4})}});
    diagnostics::gNeedValidityList = true;
    switch (pick & 3) {
        case 0: diagnostics::LogValidityList(buffer.data(), buffer.size(), characteristics); break;
        case 1: diagnostics::LogChannelTelemetry(buffer.data(), buffer.size(), characteristics); break;
        default: diagnostics::LogDefectsList(buffer.data(), buffer.size(), characteristics); break;
    }
    platform::analytics::flush();
    return 0;
}
