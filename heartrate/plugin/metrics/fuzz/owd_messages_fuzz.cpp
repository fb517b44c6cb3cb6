// Outside bytes read as each metric message: never a crash, and what reads
// writes back to something that reads the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "heartrate/plugin/metrics/owd_messages.h"

template <class M>
static void roundTrip(std::span<const uint8_t> data) {
    M m;
    if (!m.readFromData(data)) return;
    M again;
    if (!again.readFromData(m.data()) || !again.isEqual(m)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> d(data, size);
    roundTrip<heartrate::OWDFerroxFALKernelUse>(d);
    roundTrip<heartrate::OWDFerroxTachogramMeasurement>(d);
    roundTrip<heartrate::OWDFerroxQuorliteMeasurement>(d);
    roundTrip<heartrate::OWDFerroxLarkspinHeartBeat>(d);
    roundTrip<heartrate::OWDFerroxLarkspinSession>(d);
    return 0;
}
