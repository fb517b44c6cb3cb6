#include "accessory/identity/post_alert.h"

#include "accessory/session/logging.h"
#include "platform/bundle/bundle.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"

namespace accessory {

Acp2Localize &Acp2Localize::sharedInstance() {
    static Acp2Localize *instance = new Acp2Localize;  // lives as long as the process
    return *instance;
}

std::string Acp2Localize::CopyLocalizedString(const std::string &key) {
    if (key.empty()) return {};
    auto bundle = platform::bundle::Bundle::bundleWithPath(platform::paths::resolve(kAcp2AccessoryFrameworkBundlePath));
    if (!bundle) return {};
    std::string text = bundle->localizedStringForKeyValueTable(key, "", kAcp2FrameworkStringsTable);
    // A key no table has comes back as itself: that is a missing text.
    return text == key ? std::string() : text;
}

std::optional<std::string> Acp2Localize::GetLocalizationInfoFromInfoType(int infoType) {
    if (infoType != 0) return std::nullopt;
    auto languages = platform::bundle::preferredLanguages();
    if (languages.empty()) return std::nullopt;
    // A canonical locale identifier: "en-US" is "en_US"; no encoding or variant.
    std::string id = languages.front();
    id = id.substr(0, id.find_first_of(".@"));
    for (char &c : id)
        if (c == '-') c = '_';
    if (id.empty() || id.size() > 15) return std::nullopt;
    return id;
}

std::string localizedFrameworkString(const std::string &key) { return Acp2Localize::sharedInstance().CopyLocalizedString(key); }

std::string Acp2FormatLocalized(const std::string &format, const std::vector<std::string> &arguments) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
            if (next < arguments.size()) out += arguments[next];
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string Acp2PostAlert::getStringForDeviceContext(const std::string &key) {
    const std::string deviceClass = platform::devicefacts::stringAnswer("DeviceClass").value_or("");
    const char *suffix = deviceClass == "Fennik" ? "FENNIK"
                         : deviceClass == "Slatrel" ? "SLATREL"
                         : deviceClass == "Screvo"  ? "SCREVO"
                                                    : "VEMMO";
    return key + "_" + suffix;
}

void Acp2PostAlert::Acp2TearDownAccessoryNotification(Slot *slot) {
    if (!slot || !*slot) return;
    (*slot)->cancel();
    slot->reset();
}

void Acp2PostAlert::
    Acp2NotificationPostAccessoryNotificationForMsgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
        const std::optional<std::string> &headerKey, const std::optional<std::string> &messageKey,
        const std::optional<std::string> &defaultButtonKey, const std::optional<std::string> &alternateButtonKey,
        Slot *slot, Callback callback, double timeoutSeconds) {
    platform::alert::AlertContent content;
    content.header = headerKey ? localizedFrameworkString(*headerKey) : std::string();
    content.message = messageKey ? localizedFrameworkString(*messageKey) : std::string();
    content.defaultButton = defaultButtonKey ? localizedFrameworkString(*defaultButtonKey) : std::string();
    if (alternateButtonKey) content.alternateButton = localizedFrameworkString(*alternateButtonKey);
    content.topMost = true;
    content.dismissOnLock = true;
    content.timeoutSeconds = timeoutSeconds;
    Acp2TearDownAccessoryNotification(slot);
    if (!slot) return;
    platform::Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    if (!alert) {
        Acp2LogError(kAcp2LogCategoryCore, "#red", "could not create the alert %@: %@",
                     platform::alert::alertContentToValue(content), error);
        return;
    }
    *slot = alert;
    if (callback) alert->setResponseHandler(platform::dispatch::Queue::main(), std::move(callback));
}

}  // namespace accessory
