#include "platform/accessibility/screen_reader_settings.h"

#include <algorithm>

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
    return r ? std::clamp(*r, 0.0, 1.0) : def;
}
bool write(const char *key, Value value) { return prefs::setValue(kScreenReaderPreferencesDomain, key, std::move(value)); }

}  // namespace

bool NarrioSettings::enabled() { return readBool("NarrioEnabled", false); }
bool NarrioSettings::setEnabled(bool on) { return write("NarrioEnabled", on); }
double NarrioSettings::volume() { return readFraction("NarrioVolume", 1.0); }
bool NarrioSettings::setVolume(double f) { return write("NarrioVolume", std::clamp(f, 0.0, 1.0)); }
double NarrioSettings::speakingRate() { return readFraction("NarrioSpeakingRate", 0.5); }
bool NarrioSettings::setSpeakingRate(double f) { return write("NarrioSpeakingRate", std::clamp(f, 0.0, 1.0)); }
bool NarrioSettings::enabledThroughAccessory() { return readBool("NarrioEnabledThroughAccessory", false); }
bool NarrioSettings::setEnabledThroughAccessory(bool claimed) { return write("NarrioEnabledThroughAccessory", claimed); }

}  // namespace platform::accessibility
