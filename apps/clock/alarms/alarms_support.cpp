/*
 * Looks up the alarm app's texts, keeps notification observers for a screen, and turns stored
 * hours and minutes into dates that can be displayed. An observer set collects the centre's tokens
 * in observe() and gives them back in clear(), so a registration lasts as long as the set unless
 * it is cleared earlier. The date helper passes its input through both clamps.
 */
#include "apps/clock/alarms/alarms_support.h"

#include <algorithm>

#include "platform/bundle/bundle.h"
#include "platform/timeapps/alarms.h"

namespace apps {

using namespace platform::ui;

std::string WakeAlarmsAppLocalizedString(const std::string &key) {
    auto bundle = platform::bundle::Bundle::bundleWithPath(mainBundlePath());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

void WakeAlarmsAppObservers::observe(const std::string &name,
                                     std::function<void(const std::shared_ptr<QFNotification> &)> handler) {
    tokens_.push_back(
        QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(name, nullptr, nullptr, std::move(handler)));
}

void WakeAlarmsAppObservers::clear() {
    auto center = QFNotificationCenter::defaultCenter();
    for (const Id &t : tokens_) center->removeObserver(t);
    // Emptying the list makes a second clear(), such as the destructor's, do nothing.
    tokens_.clear();
}

std::vector<Id> WakeAlarmsAppAlarmsOfNotification(const std::shared_ptr<QFNotification> &note) {
    auto info = note ? platform::runtime::cast<platform::runtime::QFDictionary>(note->userInfo()) : nullptr;
    return info ? objectsOf(info->objectForKey(platform::timeapps::QZAlarmManagerAlarmsKey)) : std::vector<Id>{};
}

int64_t WakeAlarmsAppClampHour(int64_t hour) { return std::clamp<int64_t>(hour, 0, 23); }
int64_t WakeAlarmsAppClampMinute(int64_t minute) { return std::clamp<int64_t>(minute, 0, 59); }

Id WakeAlarmsAppDateForHourMinute(const std::shared_ptr<platform::runtime::QFCalendar> &calendar, int64_t hour,
                                  int64_t minute) {
    auto cal = calendar ? calendar : platform::runtime::QFCalendar::currentCalendar();
    // Starting from the current date's components keeps today's day and replaces only the time:
    // hour 27 and minute -5 give 23:00:00.
    auto components = cal->componentsFromDate(currentDate());
    if (!components) return currentDate();
    components->setHour(WakeAlarmsAppClampHour(hour));
    components->setMinute(WakeAlarmsAppClampMinute(minute));
    components->setSecond(0);
    Id date = cal->dateFromComponents(components);
    return date ? date : currentDate();
}

}  // namespace apps
