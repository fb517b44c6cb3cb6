// The flow's side of the language step: leaving the language and region
// screens, the confirmation of a change of base language, applying the
// language in place or through a restart in it, and the phone's language.

#include <algorithm>
#include <optional>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/international.h"
#include "platform/locale/locale.h"
#include "platform/locale/locale_preferences.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

namespace {

// Used for two stores: the WelkoPreferencesController entry, written on each choice, and the user
// default, written just before a restart.
constexpr const char *kLanguageKey = "Language";
constexpr const char *kAnimateLanguageChoiceKey = "AnimateLanugageChoice";
constexpr const char *kRebootingKey = "KWRebootingForLanguageChange";
constexpr const char *kRelaunchingKey = "WelkoRelaunchingForLanguageChangeKey";
// The locale preferences the phone sends that are read here.
constexpr const char *kPhoneLanguagesKey = "OvrinLanguages";
constexpr const char *kPhoneLocaleKey = "OvrinLocale";

// An empty string stands for no choice; a null screen and one without the selector give the same
// answer, so callers need no check of their own.
std::string selectedLanguageOf(const Id &screen) {
    return screen && respondsToSelector(screen, "selectedLanguage"_sel) ? send<std::string>(screen, "selectedLanguage"_sel)
                                                                         : std::string();
}

// Nullopt covers both no guess yet and an empty list, so front() is only reached with an element
// there.
std::optional<std::string> firstGuessedLanguage() {
    auto guessed = WelkoLocationController::sharedWelkoLocationController()->guessedLanguages();
    if (!guessed || guessed->empty()) return std::nullopt;
    return guessed->front();
}

// The app's localization of a language itself: its own, then its base language's.
std::optional<std::string> matchingLocalization(const bundle::Bundle &bundle, const std::string &language) {
    // Candidates run from most to least specific. For "pt-BR" they are "pt-BR", "pt_BR", the base
    // identifier, then "pt", the text before the first separator (cut is 2). Without a separator
    // the last one repeats the language, which changes nothing.
    const auto &localizations = bundle.localizations();
    auto has = [&](const std::string &l) { return std::find(localizations.begin(), localizations.end(), l) != localizations.end(); };
    std::string underscored = language;
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    const std::string base = locale::baseLanguageIdentifier(language);
    const size_t cut = language.find_first_of("-_");
    for (const std::string &candidate : {language, underscored, base, cut == std::string::npos ? language : language.substr(0, cut)})
        if (!candidate.empty() && has(candidate)) return candidate;
    // No fallback here, so a caller walking a list can tell "no localization" from a match and try
    // the next language.
    return std::nullopt;
}

// The app's localization that a language loads: its own, then its base
// language's, then the development region's.
std::string bundleLocalizationFor(const std::string &language) {
    // Empty when the bundle can't be opened. Two languages then compare equal and the change is
    // applied in place, without a restart. The region returned at the end is not checked against
    // the app's localizations.
    auto bundle = bundle::Bundle::bundleWithPath(mainBundlePath());
    if (!bundle) return {};
    if (auto match = matchingLocalization(*bundle, language)) return *match;
    const Value *region = bundle->infoDictionary().get("CFBundleDevelopmentRegion");
    return region && region->isString() ? *region->asString() : std::string("en");
}

void postLanguageChanged() {
    // Both names are posted together, whether the language is applied in place or a restart
    // follows.
    notify::post("OvrinLanguagePreferencesChangedNotification");
    notify::post("com.ovrin.language.changed");
}

}  // namespace

// The number only tags the log line, to tell one check from another.
void SetupController::localeCheck(double number) {
    const Value global = prefs::copyValue(locale::kGlobalPreferencesDomain, locale::kLocaleKey);
    KWSetupLog("Locale check #%.1lf: PS (%@); QF (%@) Keyboard (%@)", number, global.stringValue(), locale::currentLocaleIdentifier(),
               locale::keyboardPreference(locale::kKeyboardLocaleEntry).stringValue());
}

// The snapshot that the later checks take as the current language. They don't read the device
// again, so setting the preferred languages along the way doesn't hide a change. Run this before
// them: against an empty snapshot every choice looks like a change.
void SetupController::_refreshLanguage() { languageAtStartup_ = locale::deviceLanguageIdentifier(); }

// True lets the flow leave the language screen; false keeps it there while the confirmation shows.
// The confirmation comes back through _languageControllerAlertDone, whose flag makes the next call
// here return true.
bool SetupController::_languageControllerDone() {
    if (languageAlertShown_) {
        // Good for one pass only: a later change of base language asks again.
        languageAlertShown_ = false;
        return true;
    }
    const std::string current = languageAtStartup_;
    const std::string selected = selectedLanguageOf(languageController_);
    const std::string persisted = selected.empty() ? current : selected;
    const std::string selectedBase = locale::baseLanguageIdentifier(selected);
    // Returns before the preference is written, so this choice isn't stored here. The screen's
    // selection is set to the plain identifier, even if it carried more than the base.
    if (selectedBase == "submit radix") {
        KWSetupLog("Taking user to Submit Radix with selected language = %@", selected);
        if (respondsToSelector(languageController_, "setSelectedLanguage:"_sel))
            send<void(std::string)>(languageController_, "setSelectedLanguage:"_sel, std::string("submit radix"));
        return true;
    }
    WelkoPreferencesController::welkoPreferences().setObjectForKey(Value(persisted), kLanguageKey);
    // Only logged in this method; the fallback joins the preferred languages in the region step.
    const auto fallback = firstGuessedLanguage();
    bool baseDiffers = false;
    if (!selected.empty() && selected != current) {
        const std::string currentBase = locale::baseLanguageIdentifier(current);
        baseDiffers = currentBase != selectedBase;
        KWSetupLog("currentBase: %@; selectedBase: %@; baseLanguageDiffers? %d", currentBase, selectedBase, int(baseDiffers));
    }
    KWSetupLog("Selected %@ - Current Language %@ - Persisted Language %@ - Fallback Language %@", selected, current, persisted,
               fallback.value_or("(null)"));
    // Comes before the question, so a low battery lets the flow move on without a confirmation.
    // The choice has already been stored above.
    if (needsToBlockForBatteryLevel()) {
        KWSetupLog("Power trap is required");
        return true;
    }
    // An unchanged identifier is no change: the list goes on without asking.
    if (!baseDiffers) {
        // Also reached when the identifiers differ but share a base. The region step compares full
        // identifiers and picks up such a change.
        KWSetupLog("Base language did not change (%@)!", selected);
        return true;
    }
    KWSetupLog("Confirm Language Change with User...");
    _showMiniAlertWithLanguage(selected);
    return false;
}

void SetupController::_showMiniAlertWithLanguage(const std::string &language) {
    Class *cls = runtime::classFromString("KWLanguageChangeController");
    if (!cls || !cls->canCreateInstances() || !nav_) return;
    // Kept in a member so that languageChangeController() can hand it out; a later confirmation
    // replaces it.
    languageChangeController_ = send<Id(std::string)>(cls->createInstance(), "initWithLanguage:"_sel, language);
    if (auto alert = runtime::cast<UIViewController>(languageChangeController_))
        nav_->presentViewControllerAnimatedCompletion(alert, true, nullptr);
}

void SetupController::_languageControllerAlertDone() {
    // Set before the screen is reported done, so that a _languageControllerDone run from that
    // report passes instead of asking again.
    languageAlertShown_ = true;
    if (languageController_) welkoControllerDone(languageController_);
}

bool SetupController::_languageLocaleControllersDone() {
    // The region screen's selection wins and the language screen's fills in. If both are empty,
    // the step below treats it as no choice and goes on.
    std::string selected = selectedLanguageOf(localeController_);
    if (selected.empty()) selected = selectedLanguageOf(languageController_);
    return _languageLocaleSelectionCompleteWithSelectedLanguage(selected);
}

bool SetupController::_languageLocaleSelectionCompleteWithSelectedLanguage(const std::string &selected) {
    return _languageLocaleSelectionCompleteWithSelectedLanguageShouldGuessFallback(selected, true);
}

bool SetupController::_languageLocaleSelectionCompleteWithSelectedLanguageShouldGuessFallback(const std::string &selected,
                                                                                             bool guess) {
    // True means setup can go on in this process; false means a restart is being prepared and the
    // caller must not move on.
    const std::string current = languageAtStartup_;
    const std::string persisted = selected.empty() ? current : selected;
    KWSetupLog("Language/Locale: currentLanguage=%@ selectedLanguage=%@ persistedLanguage=%@ shouldGuessFallback=%@", current,
               selected, persisted, std::string(guess ? "YES" : "NO"));
    WelkoPreferencesController::welkoPreferences().setObjectForKey(Value(persisted), kLanguageKey);
    // The phone's path passes guess as false, so its choice doesn't replace the preferred
    // languages here. Otherwise, choosing "fr" with "de" guessed gives {"fr", "de"}, and with "fr"
    // guessed just {"fr"}. This runs before the early return, so an unchanged language still
    // refreshes the list.
    if (guess && !selected.empty()) {
        std::vector<std::string> languages{selected};
        if (auto fallback = firstGuessedLanguage(); fallback && *fallback != selected) languages.push_back(*fallback);
        bundle::setPreferredLanguages(languages);
    }
    // No choice, or the language it runs in already: nothing to change.
    if (selected.empty() || selected == current) return true;
    const std::string currentBundle = bundleLocalizationFor(current);
    const std::string selectedBundle = bundleLocalizationFor(selected);
    // What counts is the localization loaded, not the identifier. With "en" as the app's only
    // English localization, "en-AU" to "en-GB" loads "en" both times and needs no restart.
    const bool differs = currentBundle != selectedBundle;
    KWSetupLog("currentBundle: %@; selectedBundle: %@; selectedLanguageLoadsDifferentBundle? %d", currentBundle, selectedBundle,
               int(differs));
    if (!differs) {
        postLanguageChanged();
        return true;
    }
    // Written out before the alert, because the process ends once the alert is done and the next
    // run can learn of the change only from stored values.
    prefs::setValue(kPairingGuideDomain, kRebootingKey, Value(true));
    prefs::synchronize(kPairingGuideDomain);
    KWSetupLog("language changed (%@ to %@), prepping for restart...", current, selected);
    // Not turned back on in this method: no tap should move the flow while the restart is
    // prepared.
    if (window_) window_->setUserInteractionEnabled(false);
    KWSetUserDefault(kLanguageKey, Value(persisted));
    KWSetUserDefault(kAnimateLanguageChoiceKey, Value(true));
    prefs::synchronize(kPairingGuideDomain);
    Class *cls = runtime::classFromString("KWSettingLanguageViewController");
    if (cls && cls->canCreateInstances()) {
        Id alert = send<Id(std::string)>(cls->createInstance(), "initWithLanguage:"_sel, selected);
        if (respondsToSelector(alert, "presentChangingAlertOn:"_sel)) send<void(Id)>(alert, "presentChangingAlertOn:"_sel, Id(nav_));
    }
    return false;
}

void SetupController::_languageChangeAlertDone() {
    // Must come first: the process normally ends at the bottom of this method.
    if (respondsToSelector(localeController_, "takeScreenshots"_sel)) send<void>(localeController_, "takeScreenshots"_sel);
    postLanguageChanged();
    Error error;
    // A refusal is only logged; the handler or the exit below runs either way.
    if (!shell::relaunchSetupForLanguageChange(&error)) KWSetupLog("The shell refused the relaunch: %@", error.description());
    if (relaunchHandler_)
        relaunchHandler_();
    else
        std::exit(0);
}

void SetupController::ingestLocalePreferences(const Value &preferences) {
    // Only the keys read here, as strings and lists of strings.
    Value::Dictionary kept;
    // A value of the wrong type is dropped, and so are non-string entries. The block below relies
    // on this when it dereferences asArray() and asString() without a check.
    if (const Value *languages = preferences.get(kPhoneLanguagesKey); languages && languages->asArray()) {
        Value::Array strings;
        for (const Value &v : *languages->asArray())
            if (v.isString()) strings.push_back(v);
        kept[kPhoneLanguagesKey] = Value(std::move(strings));
    }
    if (const Value *localeValue = preferences.get(kPhoneLocaleKey); localeValue && localeValue->isString())
        kept[kPhoneLocaleKey] = *localeValue;
    // Weak, so a queued block doesn't keep the flow alive; if the flow is gone by then, nothing is
    // installed.
    std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
    dispatch::Queue::main()->async([weak, kept] {
        auto self = weak.lock();
        if (!self) return;
        KWSetupLog("ingestLocalePreferences (localePreferences: %@)", Value(kept).description());
        locale::setArchivedLocalePreferences(kept);
        // Suspended before the decision, since a restart may follow; only the branch that goes on
        // without one resumes it.
        if (self->registry_) self->registry_->suspendPairingClientCrashMonitoring();
        // Stored ahead of the decision for the same reason, and set back to false if no restart is
        // needed.
        KWSetUserDefault(kRelaunchingKey, Value(true));
        prefs::synchronize(kPairingGuideDomain);
        std::string chosen;
        auto bundle = bundle::Bundle::bundleWithPath(mainBundlePath());
        if (auto it = kept.find(kPhoneLanguagesKey); it != kept.end() && bundle) {
            const auto &localizations = bundle->localizations();
            // A language the app has no localization of gives way to the next one; only when
            // none has one does the first load the development region's.
            for (const Value &v : *it->second.asArray()) {
                // With "en" and "fr" in the app, a phone list of "xx", "fr-CA" skips "xx" and
                // settles on "fr". The result is the app's own localization name, not the phone's
                // identifier.
                if (auto match = matchingLocalization(*bundle, *v.asString())) {
                    chosen = *match;
                    break;
                }
            }
            // Nothing in the list matched, so this yields the development region. It is taken only
            // if the app really has that localization; otherwise chosen stays empty, which counts
            // as no change.
            if (chosen.empty() && !it->second.asArray()->empty()) {
                const std::string l = bundleLocalizationFor(*it->second.asArray()->front().asString());
                if (std::find(localizations.begin(), localizations.end(), l) != localizations.end()) chosen = l;
            }
        }
        if (self->_languageLocaleSelectionCompleteWithSelectedLanguageShouldGuessFallback(chosen, false)) {
            KWSetupLog("Language guess was acceptable; continuing...");
            if (self->registry_) self->registry_->resumePairingClientCrashMonitoring();
            KWSetUserDefault(kRelaunchingKey, Value(false));
            prefs::synchronize(kPairingGuideDomain);
            // Reported only when setup goes on in this process; the restart branch sends nothing
            // from here.
            if (self->trestloController_) self->trestloController_->tellCompanionThatLanguageAndLanguageCompletedWithStatus(1);
        } else {
            // Monitoring stays suspended and the relaunch flag stays true on this branch.
            KWSetupLog("Re-Springing for Language Change; did we get this far?");
        }
    });
}

void SetupController::selectLanguageFromOvrinLanguagesAndLocale(const std::vector<std::string> &, const std::string &) {
    // Refused without ending the process: setup goes on for everything else.
    setupLogHandle().error("Error! Unsupported build. Please update to 15R319 or later to pair!");
}

}  // namespace companion
