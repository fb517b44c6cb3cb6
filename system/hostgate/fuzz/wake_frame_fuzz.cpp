// Wi-Fi wake frames as the driver hands them over, of any length and kind.
#include <cstddef>
#include <cstdint>

#include "system/hostgate/dns_advert.h"
#include "system/hostgate/hostgate_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (sys::hostgate_set_log_to_disk(false), true);
    (void)once;
    static const platform::Bytes pattern = sys::wake_pattern_for({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    sys::wake_frame_matches(platform::Bytes(data, data + size), pattern);
    return 0;
}
