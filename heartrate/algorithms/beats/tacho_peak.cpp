/*
 * Writes peaks as fixed-size log entries, either from an array of peaks or through an array of
 * pointers, with the same byte layout for both.
 */
#include "heartrate/algorithms/beats/tacho_peak.h"

#include "heartrate/algorithms/beats/tacho_log.h"

namespace heartrate {

namespace {
// Does not check the space left, so callers must reserve 12 bytes per entry beforehand.
void putEntry(uint8_t *bytes, const Peak &peak, uint32_t *used) {
    TachoLog_PutU32(bytes + *used, peak.index);
    TachoLog_PutF32(bytes + *used + 4, peak.value);
    TachoLog_PutF32(bytes + *used + 8, peak.confidence);
    *used += kTachoLogEntrySize;
}
}  // namespace

void Peak_Serialization(uint8_t *bytes, const Peak *peaks, uint32_t n, uint32_t *used) {
    for (uint32_t i = 0; i < n; ++i) putEntry(bytes, peaks[i], used);
}

void PeakPtr_Serialization(uint8_t *bytes, const PeakPtr *peaks, uint32_t n, uint32_t *used) {
    for (uint32_t i = 0; i < n; ++i) putEntry(bytes, *peaks[i], used);
}

}  // namespace heartrate
