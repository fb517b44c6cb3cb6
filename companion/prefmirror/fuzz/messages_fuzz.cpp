// Phone messages of settingmirrord: every decoder over any bytes, and what
// decoded written out and read back again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "companion/prefmirror/tps_messages.h"

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> bytes, bool requiresNames) {
    T m;
    if (!m.readFromData(bytes)) return;
    (void)m.dictionaryRepresentation();
    (void)m.hash();
    if (requiresNames) return;
    T back;
    back.readFromData(m.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    roundTrip<companion::TPSUserDefaultsMsg>(bytes, true);
    roundTrip<companion::TPSUserDefaultsBackupMsg>(bytes, true);
    roundTrip<companion::TPSDuvidorOroriruvorudeMsg>(bytes, false);
    roundTrip<companion::TPSFileBackupMsg>(bytes, false);
    return 0;
}
