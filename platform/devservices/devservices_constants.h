#pragma once
// Names the device-services library shares with the host pairing daemon and
// the services it starts for a host.

namespace platform::devservices {

// The check-in information's key naming the host client (its own name for
// itself, as it sent it).
inline constexpr const char *kHostgateCheckinClientNameKey = "HostgateCheckinClientName";
// The preference domain a host's accessibility settings live in.
inline constexpr const char *kHostgateAccessibilityDomainKey = "com.ovrin.Accessibility";
// The domain and key through which a host reads whether crash reports are
// copied off the device.
inline constexpr const char *kHostgateMobileDeviceCrashCopyDomainKey = "com.ovrin.mobile.hostgate.crash_copy";
inline constexpr const char *kHostgateMobileDeviceCrashCopyKey = "ShouldSubmit";
// Posted by the host pairing daemon once a host or the phone renamed the
// device; the device facts' "UserAssignedDeviceName" holds the new name.
inline constexpr const char *kHostgateDeviceNameChangedNotification = "com.ovrin.mobile.hostgate.device_name_changed";

}  // namespace platform::devservices
