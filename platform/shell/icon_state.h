#pragma once
// The home-screen shell's icon-state call: a host's icon layout handed to the
// shell before an install. There is no home screen here; the call is
// recorded, the layout kept whole in kIconStateRecord.

#include <cstdint>
#include <optional>

#include "platform/value/value.h"

namespace platform::shell {

inline constexpr const char *kIconStateRecord = "/var/mobile/Library/Homedeck/IconState.plist";

// The shell's port for calls that may block; 0 when the shell has none.
uint32_t HDSHomedeckBlockableServerPort();
// 0, or a non-zero status when the layout cannot be recorded.
int HDSetIconState(uint32_t port, const Bytes &layout);
// The layout last set, for tests and the control side.
std::optional<Bytes> recordedIconState();

}  // namespace platform::shell
