#pragma once
// The phone UI framework's helpers: the screen-size metrics, the main-queue
// hop, upper-casing in the current locale, the elapsed-time text, the
// framework's log handle and the phone app's identifier.

#include <functional>
#include <string>

#include "platform/log/log.h"

namespace platform::phoneui {

// The phone app's bundle identifier unless the setting kCallsAppIdentifierKey
// of the domain kPhoneUIDomain names another.
inline constexpr const char *kDefaultCallsAppBundleIdentifier = "com.ovrin.CallsApp";
inline constexpr const char *kPhoneUIDomain = "com.ovrin.phoneui";
inline constexpr const char *kCallsAppIdentifierKey = "CallsAppBundleIdentifier";
std::string TPHCallsAppBundleIdentifier();
// The main bundle's identifier (empty when it has none).
std::string TPHMainBundleIdentifier();

bool TPHDeviceScreenSizeIsCompact();
// The value for the current screen.
double TPHDeviceSizeDouble(double compact, double large);
double TPHLayoutMetricFromPixels(double pixels);

// Runs the block now on the main thread, else queues it on the main queue.
void tph_ensure_on_main_queue(std::function<void()> block);
std::string tph_localizedUppercaseString(const std::string &text);

// "m:ss" under an hour, "h:mm:ss" from one; negative counts as 0.
std::string TPHFormattedStringForSeconds(double seconds);

// The framework's own log handle.
const log::Handle &phoneUILog();

// Posted on the default centre before an audio interruption begins or
// ends; the user info's boolean under the key says whether it begins.
inline constexpr const char *TPHAudioInterruptionControllerInterruptionStatusWillChangeNotification =
    "TPHAudioInterruptionControllerInterruptionStatusWillChangeNotification";
inline constexpr const char *TPHAudioInterruptionControllerWillInterruptKey = "TPHAudioInterruptionControllerWillInterruptKey";

}  // namespace platform::phoneui
