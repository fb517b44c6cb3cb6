// Phone messages of settingmirrord: every decoder over any bytes, what
// decoded written out and read back again, and the values they carry.

#include <cstddef>
#include <cstdint>
#include <span>

#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/log/log.h"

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
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    std::span<const uint8_t> bytes(data, size);
    // The values a phone sends are read as property lists.
    companion::TPSUserDefaultsMsg values;
    if (values.readFromData(bytes))
        for (const auto &k : values.keys())
            if (k) (void)companion::TPSSettingAccessor::unserializeObjectError(k->value());
    (void)companion::TPSSettingAccessor::unserializeObjectError(platform::Bytes(bytes.begin(), bytes.end()));
    roundTrip<companion::TPSUserDefaultsMsg>(bytes, true);
    roundTrip<companion::TPSUserDefaultsBackupMsg>(bytes, true);
    roundTrip<companion::TPSDuvidorOroriruvorudeMsg>(bytes, false);
    roundTrip<companion::TPSFileBackupMsg>(bytes, false);
    return 0;
}
