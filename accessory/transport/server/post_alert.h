#pragma once
// accycarrierd's user alerts for the wired ports: texts from the string
// table "Framework" of the platform's accessory framework bundle, shown
// top-most through the user alert service, held in a handle that a later
// alert or a teardown replaces.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/alert/alert.h"

namespace accessory {

inline constexpr const char *kACPTDAccessoryFrameworkBundlePath =
    "/System/Library/PrivateFrameworks/AccessoryFramework.framework";
inline constexpr const char *kACPTDFrameworkStringsTable = "Framework";

class ACPTDPostAlert {
  public:
    using Handle = std::shared_ptr<platform::alert::UserAlert>;
    using Callback = std::function<void(platform::alert::Response)>;

    // Replaces the alert in the handle by a new one. The message key's text
    // is a format whose "%@" takes the argument (as text, never as a format
    // itself); a missing text is the empty string. The callback runs on the
    // main queue with the answer. When the alert cannot be shown the handle
    // is left empty.
    static void PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
        const std::optional<std::string> &headerKey, const std::optional<std::string> &messageKey,
        const std::optional<std::string> &argument, const std::optional<std::string> &defaultButtonKey,
        const std::optional<std::string> &alternateButtonKey, Handle *handle, Callback callback, double timeoutSeconds);
    static void TearDownAccessoryNotification(Handle *handle);
    // The text for the key, or none.
    static std::optional<std::string> GetLocalizedString(const std::string &key);
};

}  // namespace accessory
