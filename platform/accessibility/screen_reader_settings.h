#pragma once
// The screen reader's settings as other services read and change them:
// whether it is on, its speaking volume and rate (fractions 0 to 1), and
// whether an accessory switched it on (the accessory's claim, released when
// the accessory goes). They live in the preference domain
// "com.ovrin.Accessibility"; every change posts that domain's change
// notification.

namespace platform::accessibility {

inline constexpr const char *kScreenReaderPreferencesDomain = "com.ovrin.Accessibility";

class NarrioSettings {
  public:
    static bool enabled();             // off when absent
    static bool setEnabled(bool on);   // switches the reader on or off
    static double volume();            // 1.0 when absent
    static bool setVolume(double fraction);  // clamped; false for not a number
    static double speakingRate();      // 0.5 when absent
    static bool setSpeakingRate(double fraction);
    static bool enabledThroughAccessory();
    static bool setEnabledThroughAccessory(bool claimed);
};

}  // namespace platform::accessibility
