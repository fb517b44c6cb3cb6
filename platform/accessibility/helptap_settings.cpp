/*
 * Keeps two switches in the shared preferences domain, synchronizing before each read and posting
 * in the process when the enabled state flips.
 */
#include "platform/accessibility/helptap_settings.h"

#include "platform/accessibility/screen_reader_settings.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"

namespace platform::accessibility {
namespace {

bool readBool(const char *key) {
    prefs::synchronize(kScreenReaderPreferencesDomain);
    return prefs::copyValue(kScreenReaderPreferencesDomain, key).asBool().value_or(false);
}

}  // namespace

bool HelptapSettings::enabled() { return readBool("HelptapEnabled"); }

bool HelptapSettings::setEnabled(bool on) {
    // Read before the write, since the old state is gone afterwards. Storing on over on succeeds
    // without a post, and a failed write returns before one.
    const bool was = enabled();
    if (!prefs::setValue(kScreenReaderPreferencesDomain, "HelptapEnabled", on)) return false;
    if (was != on) notify::Center::defaultCenter().post(kHelptapEnabledChangedNotification);
    return true;
}

bool HelptapSettings::accessorySwitch() { return readBool("HelptapAccessorySwitch"); }

bool HelptapSettings::setAccessorySwitch(bool on) {
    return prefs::setValue(kScreenReaderPreferencesDomain, "HelptapAccessorySwitch", on);
}

}  // namespace platform::accessibility
