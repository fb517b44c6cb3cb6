/*
 * Reads the daemon's preferences into one process-wide DMSettings, built by the first call of
 * shared() or reload() and kept until the process ends. A number that is missing or out of range
 * leaves the member's default in place.
 */
#include "software/migration/dm_settings.h"

#include <mutex>

#include "platform/prefs/prefs.h"

namespace software {

namespace {
std::mutex gMutex;
DMSettings *gSettings = nullptr;

DMSettings read() {
    DMSettings s;
    platform::Value w = platform::prefs::copyValue(kDMPreferencesDomain, "DMWatchdogPluginsAfterTimeout");
    if (w.asBool()) s.watchdogPluginsAfterTimeout = *w.asBool();
    platform::Value a = platform::prefs::copyValue(kDMPreferencesDomain, "DMSuppressMigrationFailureAlert");
    s.suppressMigrationFailureAlert = a.boolValue(false);
    platform::Value c = platform::prefs::copyValue(kDMPreferencesDomain, "DMPluginAttemptCeiling");
    if (c.isNumber() && c.realValue() > 0) s.pluginAttemptCeiling = c.realValue();
    platform::Value t = platform::prefs::copyValue(kDMPreferencesDomain, "DMWindowTestSeconds");
    if (t.isNumber() && t.realValue() > 0 && t.realValue() <= 3600) s.windowTestSeconds = t.realValue();
    platform::Value p = platform::prefs::copyValue(kDMPreferencesDomain, "DMCompletionPauseSeconds");
    // Zero is accepted here, unlike for the window test: 0 means no pause, while -1 or 3601 keeps
    // the default of 3.
    if (p.isNumber() && p.realValue() >= 0 && p.realValue() <= 3600) s.completionPauseSeconds = p.realValue();
    return s;
}
}  // namespace

const DMSettings &DMSettings::shared() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gSettings) gSettings = new DMSettings(read());
    return *gSettings;
}

void DMSettings::reload() {
    std::lock_guard<std::mutex> lock(gMutex);
    // An existing object is assigned in place, so references handed out by shared() stay valid and
    // show the new values.
    if (!gSettings) gSettings = new DMSettings(read());
    else *gSettings = read();
}

}  // namespace software
