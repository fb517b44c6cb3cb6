// Managed-configuration settings from the phone: any bytes as a type-1
// payload and as the property list it carries, of any shape, through the
// whitelist. What passes is applied on a scratch root.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "companion/prefmirror/tps_managed_configuration.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot root("prefmirror-mc-fuzz");
        return true;
    }();
    (void)ready;
    std::span<const uint8_t> bytes(data, size);
    companion::TPSManagedConfiguration::handleDuvidorOroriruvorudeMsgData(bytes);
    platform::Value value =
        companion::TPSSettingAccessor::unserializeObjectError(platform::Bytes(bytes.begin(), bytes.end()));
    (void)companion::TPSManagedConfiguration::validateIncomingDuvidorOroriruvorudeDictionary(value);
    if (const auto *a = value.asArray())
        for (const auto &e : *a) (void)companion::TPSManagedConfiguration::validateIncomingDuvidorOroriruvorudeDictionary(e);
    return 0;
}
