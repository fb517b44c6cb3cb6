#pragma once
// The shell's alert provider for firing alarms and timers: it shows one
// full-screen alert at a time, the alarm or timer that fired first (an
// alarm wins a tie), in place of the plain notification, and turns the
// alert's answers into snooze, repeat or dismiss on the firing queues.
// Three UI triggers fake a firing alarm or timer; they act only under the
// test harness (CORVEL_UI_TEST_HOOKS=1).

#include <memory>
#include <string>

#include "apps/clock/alerts/alarm_alert.h"
#include "apps/clock/alerts/timer_alert.h"
#include "platform/shell/ui_trigger.h"
#include "platform/timeapps/alarms.h"

namespace apps {

using platform::Value;
using platform::timeapps::QZMutableAlarm;

inline constexpr const char *kBellAlarmTrigger = "com.ovrin.BellAlertSource.alarm";
inline constexpr const char *kBellSmartAlarmTrigger = "com.ovrin.BellAlertSource.smartalarm";
inline constexpr const char *kBellTimerTrigger = "com.ovrin.BellAlertSource.timer";
inline constexpr const char *kWakeUpTestNotification = "com.ovrin.chronexd.wakeuptest";

class BellAlertSource : public QFObject,
                        public TikoClockAlertViewControllerDelegate,
                        public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(BellAlertSource, QFObject)
    Id init();
    ~BellAlertSource() override;

    Id alertProviderDelegate() const { return alertProviderDelegate_.lock(); }
    void setAlertProviderDelegate(const Id &d) { alertProviderDelegate_ = d; }
    Id bulletinDelegate() const { return bulletinDelegate_.lock(); }
    void setBulletinDelegate(const Id &d) { bulletinDelegate_ = d; }
    std::shared_ptr<TikoClockAlertViewController> alertVC() const { return alertVC_; }

    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const Value &dictionary, int64_t reason,
        const Completion &completion) override;
    static std::shared_ptr<QZMutableAlarm> _alarmFromTriggerDictionary(const Value &dictionary);

    bool wantsAlertForBulletin(const Id &bulletin);
    void addBulletin(const Id &bulletin);
    void addBulletinReplaceBulletin(const Id &bulletin, const Id &replaced);
    void modifyBulletin(const Id &bulletin);
    void removeBulletin(const Id &bulletin);
    void invalidateBulletinIDs(const Id &ids);

    void dismissAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) override;
    void snoozeAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) override;
    void repeatAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) override;
    void alertControllerDidDeactivate(const std::shared_ptr<TikoClockAlertViewController> &controller) override;

    void _alertsChange();
    void _clearAlertForController(const std::shared_ptr<TikoClockAlertViewController> &controller);
    void _tearDownVC();
    void _forgetController(const std::shared_ptr<TikoClockAlertViewController> &controller);
    void _prewarm();

  private:
    std::shared_ptr<BellAlertSource> self() { return std::static_pointer_cast<BellAlertSource>(shared_from_this()); }
    void requestDeactivate(const std::shared_ptr<TikoClockAlertViewController> &controller);

    std::shared_ptr<TikoClockAlertViewController> alertVC_;
    Id firingAlarmsListener_, firingTimersListener_;
    std::weak_ptr<QFObject> alertProviderDelegate_, bulletinDelegate_;
    bool registered_ = false;
};

}  // namespace apps
