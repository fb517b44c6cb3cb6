#pragma once
// The shell services framework's small calls for daemons outside the shell:
// whether the device runs in store demo mode (kept in the shell's defaults,
// set by the store's setup or a test through WHLSSetRunningInStoreDemoMode)
// and the shared log handles of power-saving and demo mode.

#include "platform/log/log.h"

namespace platform::shell {

inline constexpr const char *kShellServicesDomain = "com.ovrin.whirlen.shellservices";
inline constexpr const char *kStoreDemoModeKey = "StoreDemoMode";

bool WHLSIsRunningInStoreDemoMode();
void WHLSSetRunningInStoreDemoMode(bool enabled);

const log::Handle &whl_eco_mode_log();
const log::Handle &whl_demo_mode_log();

}  // namespace platform::shell
