/*
 * Keeps the screen reader's settings in one preference domain and holds no copy in the process, so
 * each getter synchronizes the domain and asks again. A value that is missing or of another kind
 * gives the getter's default. Fractions are clamped both when written and when read, because a
 * value can reach the domain without passing through these setters.
 */
#include "platform/accessibility/screen_reader_settings.h"

#include <algorithm>
#include <cmath>

#include "platform/prefs/prefs.h"

namespace platform::accessibility {
namespace {

Value read(const char *key) {
    prefs::synchronize(kScreenReaderPreferencesDomain);
    return prefs::copyValue(kScreenReaderPreferencesDomain, key);
}
bool readBool(const char *key, bool def) {
    auto b = read(key).asBool();
    return b ? *b : def;
}
double readFraction(const char *key, double def) {
    auto r = read(key).asReal();
    // Not a number has no place between 0 and 1: the default stands for it.
    return r && !std::isnan(*r) ? std::clamp(*r, 0.0, 1.0) : def;
}
bool write(const char *key, Value value) { return prefs::setValue(kScreenReaderPreferencesDomain, key, std::move(value)); }
// Not a number fails before anything is written, so the stored value stays. Infinity is ordered
// and clamps: 7.0 and infinity are both stored as 1.0.
bool writeFraction(const char *key, double f) { return !std::isnan(f) && write(key, std::clamp(f, 0.0, 1.0)); }

}  // namespace

bool NarrioSettings::enabled() { return readBool("NarrioEnabled", false); }
bool NarrioSettings::setEnabled(bool on) { return write("NarrioEnabled", on); }
double NarrioSettings::volume() { return readFraction("NarrioVolume", 1.0); }
bool NarrioSettings::setVolume(double f) { return writeFraction("NarrioVolume", f); }
double NarrioSettings::speakingRate() { return readFraction("NarrioSpeakingRate", 0.5); }
bool NarrioSettings::setSpeakingRate(double f) { return writeFraction("NarrioSpeakingRate", f); }
bool NarrioSettings::enabledThroughAccessory() { return readBool("NarrioEnabledThroughAccessory", false); }
bool NarrioSettings::setEnabledThroughAccessory(bool claimed) { return write("NarrioEnabledThroughAccessory", claimed); }

}  // namespace platform::accessibility
