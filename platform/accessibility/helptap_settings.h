#pragma once
// Helptap's settings as other services read and change them: whether
// Helptap is on, and the accessory switch that lets an accessory drive it.
// They live in the preference domain "com.ovrin.Accessibility" beside the
// screen reader's; a change of the enabled state is also posted in the
// process as kHelptapEnabledChangedNotification.

namespace platform::accessibility {

inline constexpr const char *kHelptapEnabledChangedNotification = "com.ovrin.Accessibility.HelptapEnabledChanged";

class HelptapSettings {
  public:
    static bool enabled();  // off when absent
    static bool setEnabled(bool on);
    static bool accessorySwitch();  // off when absent
    static bool setAccessorySwitch(bool on);
};

}  // namespace platform::accessibility
