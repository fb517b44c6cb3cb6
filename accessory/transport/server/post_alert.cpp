#include "accessory/transport/server/post_alert.h"

#include "accessory/transport/ports/transport_logging.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"

namespace accessory {

namespace {

// The first "%@" takes the argument; the text stays text.
std::string formatWithArgument(const std::string &format, const std::string &argument) {
    size_t at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + argument + format.substr(at + 2);
}

}  // namespace

std::optional<std::string> ACPTDPostAlert::GetLocalizedString(const std::string &key) {
    if (key.empty()) return std::nullopt;
    auto bundle =
        platform::bundle::Bundle::bundleWithPath(platform::paths::resolve(kACPTDAccessoryFrameworkBundlePath));
    if (!bundle) return std::nullopt;
    std::string text = bundle->localizedStringForKeyValueTable(key, "", kACPTDFrameworkStringsTable);
    // A key no table holds comes back as itself.
    if (text == key) return std::nullopt;
    return text;
}

void ACPTDPostAlert::TearDownAccessoryNotification(Handle *handle) {
    if (!handle || !*handle) return;
    (*handle)->cancel();
    handle->reset();
}

void ACPTDPostAlert::
    PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
        const std::optional<std::string> &headerKey, const std::optional<std::string> &messageKey,
        const std::optional<std::string> &argument, const std::optional<std::string> &defaultButtonKey,
        const std::optional<std::string> &alternateButtonKey, Handle *handle, Callback callback,
        double timeoutSeconds) {
    auto text = [](const std::optional<std::string> &key) {
        return key ? GetLocalizedString(*key).value_or(std::string()) : std::string();
    };
    platform::alert::AlertContent content;
    content.header = text(headerKey);
    content.message = text(messageKey);
    if (argument) content.message = formatWithArgument(content.message, *argument);
    content.defaultButton = text(defaultButtonKey);
    if (alternateButtonKey) content.alternateButton = text(alternateButtonKey);
    content.dismissOnLock = true;
    content.topMost = true;
    content.timeoutSeconds = timeoutSeconds;

    TearDownAccessoryNotification(handle);
    if (!handle) return;
    platform::Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    if (!alert) {
        platform::log::syslog(platform::log::kPriorityError, "%s:%s-%d could not post the alert %@: %@",
                              ACPTFileName(__FILE__), __func__, __LINE__, platform::alert::alertContentToValue(content),
                              error);
        return;
    }
    *handle = alert;
    if (callback) alert->setResponseHandler(platform::dispatch::Queue::main(), std::move(callback));
}

}  // namespace accessory
