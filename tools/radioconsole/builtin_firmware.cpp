#include "tools/radioconsole/builtin_firmware.h"

#include "tools/radioconsole/firmware_registry.h"

namespace tools {
namespace {

SequenceRoutine zel_boot() { return command_list({"quit"}); }
SequenceRoutine zel_init() {
    return command_list({"power off", "power on", "device -D", "zel -Q", "zel -K", "zel -W", "zel -R", "zel -A",
                         "zel -N", "zel -V", "zel -U", "quit"});
}
SequenceRoutine zel_deepsleep() { return command_list({"power off", "quit"}); }

// The chip maker's boot: open at 115200, power-cycle, raise the speed,
// download, follow the restarted firmware back to 115200, raise it again,
// then address, name, calibration (and the regulatory table) and sleep mode.
SequenceRoutine bcm_boot(bool second) {
    if (!second)
        return command_list({"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
                             "bcm -B", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
                             "bcm -B", "msleep 200 ", "bcm -A", "bcm -N", "bcm -Q",
                             "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01", "msleep 200",
                             "quit"});
    return command_list({"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
                         "bcm -b 1500000", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
                         "bcm -B", "msleep 200 ", "bcm -A", "bcm -N", "bcm -Q", "bcm -x",
                         "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01", "msleep 200", "quit"});
}
SequenceRoutine bcm_init() { return command_list({"quit"}); }
SequenceRoutine bcm_deepsleep() {
    return command_list({"device -D -S", "wake on", "hci reset",
                         "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01", "wake off", "quit"});
}

}  // namespace

void register_builtin_firmware() {
    if (firmware_entry_count() != 0) return;
    using namespace builtin;
    for (size_t p = 0; p < kFirstBcm43342A1; ++p)
        register_firmware(kPlatformHashes[p], "OVRIN_M1", "ALL", zel_boot(), zel_init(), zel_deepsleep(),
                          "zel_tervane_init.hcd", sizeof kZelInitImage, kZelInitImage);
    for (size_t p = kFirstBcm43342A1; p < kFirstBcm43430B1; ++p)
        register_firmware(kPlatformHashes[p], "BCM43342A1", "ALL", bcm_boot(false), bcm_init(), bcm_deepsleep(),
                          "BCM43342A1_15.1.1092.2457_Lefteen_OS_USI_eLNA_20170531.hcd", sizeof kBcm43342A1Image,
                          kBcm43342A1Image);
    struct Vendor {
        const char *code, *firmware;
        const uint8_t *image;
    };
    const Vendor vendors[3] = {
        {"MUR", "BCM43430B1_15.1.85.607_Vantoly_Lite_OS_MUR_20170717.hcd", kBcm43430B1MurImage},
        {"TDK", "BCM43430B1_15.1.85.608_Vantoly_Lite_OS_TDK_20170717.hcd", kBcm43430B1TdkImage},
        {"USI", "BCM43430B1_15.1.85.609_Vantoly_Lite_OS_USI_20170717.hcd", kBcm43430B1UsiImage},
    };
    for (size_t p = kFirstBcm43430B1; p < kPlatformCount; ++p)
        for (size_t v = 0; v < 3; ++v) {
            register_firmware(kPlatformHashes[p], "BCM43430B1", vendors[v].code, bcm_boot(true), bcm_init(),
                              bcm_deepsleep(), vendors[v].firmware, sizeof kBcm43430B1MurImage, vendors[v].image);
            // The first blob of a platform stays: the MUR entry's.
            register_regulatory(kPlatformHashes[p], kRegulatoryBlobs[v]);
        }
}

}  // namespace tools
