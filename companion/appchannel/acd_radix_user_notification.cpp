/*
 * Asks the user whether to file a problem report and, when the default button is chosen, builds a
 * report URL and hands it to a configurable opener. The prompt is synchronous: the calling thread
 * waits for the answer or the time-out. The time-out and the opener live in one process-wide
 * settings object, whose mutex is held just long enough to copy or replace a value, not while the
 * alert is up or the opener runs. A preference per problem identifier remembers the build on which
 * the prompt was last shown, and that record is what prevents repeats.
 */
#include "companion/appchannel/acd_radix_user_notification.h"

#include <mutex>
#include <utility>
#include <vector>

#include "companion/appchannel/acd_first_unlock_manager.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

namespace companion {

namespace {

// Allocated once and not deleted, so the handle stays usable while other static objects are being
// destroyed at exit.
const platform::log::Handle &radixLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "radix");
    return *h;
}

struct Settings {
    std::mutex mutex;
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    std::function<void(const std::string &)> opener;
};
Settings &settings() {
    static auto *s = new Settings();
    return *s;
}

// Letters, digits and - _ . ~ pass through; other bytes become a percent sign and two uppercase
// hex digits, so a space (0x20) turns into %20 and '<' (0x3C) into %3C.
std::string percentEncode(const std::string &s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char is not valid input for isalnum, and shifting it
    // would give a negative index into the digit table.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

void ACDRadixUserNotification::setResponseTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(settings().mutex);
    settings().timeout = timeout;
}

void ACDRadixUserNotification::setReportOpener(std::function<void(const std::string &)> opener) {
    std::lock_guard lock(settings().mutex);
    settings().opener = std::move(opener);
}

std::string ACDRadixUserNotification::reportURLForRadixIdentifier(const std::string &identifier) {
    const std::vector<std::pair<std::string, std::string>> fields{
        {"ComponentID", "604217"},
        {"ComponentName", "AppChannel"},
        {"ComponentVersion", "all"},
        {"AutoDiagnostics", "phone,zidiz"},
        {"Classification", "Serious Bug"},
        {"Reproducibility", "I Didn't Try"},
        {"Description", "User hit <rdix://problem/" + identifier + ">"},
        {"Title", "AppChannel detected problem " + identifier},
    };
    std::string url = "tap-to-radix://new";
    char sep = '?';
    for (auto &[k, v] : fields) {
        url += sep + percentEncode(k) + "=" + percentEncode(v);
        sep = '&';
    }
    return url;
}

bool ACDRadixUserNotification::showUserNotificationWithTitleMessageDefaultButtonTitleCancelButtonTitleWithCompletionBlock(
    const std::string &title, const std::string &message, const std::string &defaultButton,
    const std::string &cancelButton, const std::function<void(platform::alert::Response)> &completion) {
    platform::alert::AlertContent content;
    content.header = title;
    content.message = message;
    content.defaultButton = defaultButton;
    content.alternateButton = cancelButton;
    content.topMost = true;
    content.dismissOnLock = false;
    content.dismissOnUnlock = false;
    {
        std::lock_guard lock(settings().mutex);
        // Bounded: an alert nobody answers ends as dismissed.
        content.timeoutSeconds = std::chrono::duration<double>(settings().timeout).count();
    }
    platform::Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    if (!alert) {
        radixLog().error("cannot show the alert: %@", error);
        return false;
    }
    const auto response = alert->waitForResponse();
    // Runs on the calling thread before the return, which lets the caller below collect the
    // response in a local variable.
    if (completion) completion(response);
    return true;
}

void ACDRadixUserNotification::showTapToRadixAlertWithMessageForRadixIdentifierOncePerBuild(
    const std::string &message, const std::string &identifier, bool oncePerBuild) {
    const std::string build = platform::devicefacts::stringAnswer("BuildVersion").value_or("");
    const std::string key = "rdix_" + identifier;
    // With oncePerBuild false the record is not consulted but is still written further down, so a
    // forced prompt also silences later once-per-build calls on the same build.
    if (oncePerBuild) {
        const platform::Value stored = platform::prefs::copyValue(kACDPreferencesDomain, key);
        if (stored.asString() && *stored.asString() == build) return;
    }
    platform::alert::Response answer = platform::alert::kResponseCancel;
    const bool shown = showUserNotificationWithTitleMessageDefaultButtonTitleCancelButtonTitleWithCompletionBlock(
        "AppChannel Detected A Problem", message, "File a bug", "Dismiss",
        [&](platform::alert::Response r) { answer = r; });
    // An alert that could not be shown leaves no record, so the next call tries again.
    if (!shown) return;
    // The one key, through the domain's own store: the prompt waited, and
    // whatever the daemon stored in the domain meanwhile stays.
    platform::Error error;
    // Recorded before the answer is examined, so a dismissal or a time-out also uses up the prompt
    // for this build. If the write fails, the report still goes ahead and the prompt may return on
    // the same build.
    if (!platform::prefs::setValue(kACDPreferencesDomain, key, platform::Value(build), &error))
        radixLog().error("cannot record the problem report of %s: %@", identifier, error);
    if (answer != platform::alert::kResponseDefault) return;
    const std::string url = reportURLForRadixIdentifier(identifier);
    std::function<void(const std::string &)> opener;
    {
        std::lock_guard lock(settings().mutex);
        // Copied so that the opener runs without the lock; an opener that called setReportOpener
        // would otherwise block on the mutex its own thread holds.
        opener = settings().opener;
    }
    if (opener) opener(url);
    else radixLog().notice("opening %s", url);
}

}  // namespace companion
