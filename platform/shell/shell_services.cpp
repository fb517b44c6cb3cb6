#include "platform/shell/shell_services.h"

#include "platform/prefs/prefs.h"

namespace platform::shell {

bool WHLSIsRunningInStoreDemoMode() {
    return prefs::copyValue(kShellServicesDomain, kStoreDemoModeKey).boolValue(false);
}

void WHLSSetRunningInStoreDemoMode(bool enabled) {
    prefs::setValue(kShellServicesDomain, kStoreDemoModeKey, Value(enabled));
}

const log::Handle &whl_eco_mode_log() {
    static const auto *handle = new log::Handle("com.ovrin.whirlen", "EcoMode");
    return *handle;
}

const log::Handle &whl_demo_mode_log() {
    static const auto *handle = new log::Handle("com.ovrin.whirlen", "DemoMode");
    return *handle;
}

}  // namespace platform::shell
