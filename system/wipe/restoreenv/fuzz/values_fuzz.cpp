// NVRAM integers (a property list value of any kind) and the boot-argument
// text with a program name: parsed or refused, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/value/plist.h"
#include "system/wipe/restoreenv/stavel_display.h"
#include "system/wipe/restoreenv/stavel_exec.h"
#include "system/wipe/restoreenv/stavel_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        sys::stavel_log_set_stdout(false);
        sys::stavel_log_set_buffermsgs(false);
        return true;
    }();
    (void)quiet;
    if (auto v = platform::plist::parse(std::span<const uint8_t>(data, size))) {
        int n = 0;
        (void)sys::stavel_nvram_value_as_int(*v, &n);
        (void)sys::stavel_display_rotation_from(0, *v);
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t split = text.find('\n');
    const std::string name = split == std::string::npos ? "fsck_hfs" : text.substr(0, split);
    (void)sys::stavel_exec_signal_hook(text, name);
    return 0;
}
