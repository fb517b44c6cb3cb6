#pragma once
// Localized texts and user alerts of the daemon.
//
// Acp2Localize reads the string table "Framework" of the platform's
// accessory framework bundle (kAcp2AccessoryFrameworkBundlePath under the
// data root); a missing bundle or key gives the empty string.
// Acp2PostAlert shows top-most alerts with those texts through the user
// alert service and tears them down.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/alert/alert.h"

namespace accessory {

inline constexpr const char *kAcp2AccessoryFrameworkBundlePath =
    "/System/Library/PrivateFrameworks/AccessoryFramework.framework";
inline constexpr const char *kAcp2FrameworkStringsTable = "Framework";

class Acp2Localize {
  public:
    static Acp2Localize &sharedInstance();

    std::string CopyLocalizedString(const std::string &key);
    // Info type 0: the device's preferred language as a locale identifier of
    // at most 15 bytes; none for another type or when it does not fit.
    std::optional<std::string> GetLocalizationInfoFromInfoType(int infoType);
};

// The localized text for the key, empty when missing.
std::string localizedFrameworkString(const std::string &key);

// Fills a localized format's "%@" placeholders in order with the arguments
// (text only: an argument is never read as a format).
std::string Acp2FormatLocalized(const std::string &format, const std::vector<std::string> &arguments);

class Acp2PostAlert {
  public:
    using Slot = std::shared_ptr<platform::alert::UserAlert>;
    using Callback = std::function<void(platform::alert::Response)>;

    // Shows the alert in the slot (replacing what it held); the callback
    // runs on the main queue with the answer. Keys are localized; a missing
    // message key gives no message, a missing alternate key no button.
    static void Acp2NotificationPostAccessoryNotificationForMsgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
        const std::optional<std::string> &headerKey, const std::optional<std::string> &messageKey,
        const std::optional<std::string> &defaultButtonKey, const std::optional<std::string> &alternateButtonKey,
        Slot *slot, Callback callback, double timeoutSeconds);
    // The key, "_" and the device class's suffix.
    static std::string getStringForDeviceContext(const std::string &key);
    static void Acp2TearDownAccessoryNotification(Slot *slot);
};

}  // namespace accessory
