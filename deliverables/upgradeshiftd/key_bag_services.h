#pragma once
// The key store, the shell's alternate system apps and the notifications
// behind the run's key bag step and its monitor.

namespace upgradeshiftd {

void installKeyBagServices();

}  // namespace upgradeshiftd
