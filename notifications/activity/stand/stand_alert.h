/*
 * Two sides and the contract between them are declared here. The view controller carries the data
 * of one alert (type, deadline, hour counts, experiment), runs its two timers and tells its
 * delegate how the alert ended; the provider implements that delegate interface beside the health,
 * bulletin and shell ones. The provider owns the current controller, while the controller points
 * back weakly, so the two form no ownership cycle. Type and user info must be set before the
 * content view is first asked for, because its texts are read once; the deadline is read later,
 * when the long look has settled.
 */
#pragma once
// The stand reminder on the wrist: the full-screen alert that asks the
// wearer to stand (type 1), urges an active wearer on (type 2) or
// congratulates on a won stand hour (type 3). FLAlertProvider, the
// principal class of the StandAlertView bundle the shell loads, hears the
// requests from the health services, holds them back under do-not-disturb
// and reports each alert's outcome once; FLSedentaryAlertViewController is
// the alert itself (quick look, then long look, then its time-out); the two
// small classes give its texts, colours and icons. Main thread, but for the
// health services' calls, which hop there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bulletin/bulletin.h"
#include "platform/health/coaching.h"
#include "platform/health/objects.h"
#include "platform/shell/alert_kit.h"
#include "platform/shell/platter.h"
#include "platform/shell/shell.h"
#include "platform/shell/ui_trigger.h"
#include "platform/ui/ui.h"

namespace platform::complication {
// A forward declaration is enough for the shared pointer member below; the source file includes
// the full type.
class DSTUITimeLabel;
}

namespace notifications {

using platform::Value;
using platform::runtime::Id;
namespace ui = platform::ui;
namespace shell = platform::shell;
namespace health = platform::health;

// Alert types.
inline constexpr int64_t kFLSedentaryAlertTypeReminder = 1;
inline constexpr int64_t kFLSedentaryAlertTypeActiveReminder = 2;
inline constexpr int64_t kFLSedentaryAlertTypeCongratulations = 3;

// Dismiss reasons, to the health services and analytics.
inline constexpr int64_t kFLDismissReasonNeverVisible = 0;
inline constexpr int64_t kFLDismissReasonSwipe = 3;
inline constexpr int64_t kFLDismissReasonDismissItem = 5;
inline constexpr int64_t kFLDismissReasonHostDeactivated = 6;
inline constexpr int64_t kFLDismissReasonTimeout = 101;
inline constexpr int64_t kFLDismissReasonDoNotDisturb = 102;
inline constexpr int64_t kFLDismissReasonWheelchairChanged = 107;

// The seconds the quick look stays before it turns into the long look, in
// the bundle's own settings (kWUISQuickLookToLongLookAutoTransitionTimeout
// unless set).
inline constexpr const char *kFLStandAlertViewSettingsDomain = "com.ovrin.StandAlertView";
// Looked up afresh for each quick-look timer, within the settings domain above.
inline constexpr const char *kFLQuickLookTimeoutSetting = "QuickLookToLongLookTimeout";

// User info keys of an alert.
inline constexpr const char *kFLAlertProviderActiveHourCount = "activeHourCount";
inline constexpr const char *kFLAlertProviderAwakeHourCount = "awakeHourCount";

inline constexpr const char *kFLStandReminderTrigger = "com.ovrin.TikoLifestyle.Stand.Reminder";
inline constexpr const char *kFLStandActiveReminderTrigger = "com.ovrin.TikoLifestyle.Stand.ActiveReminder";
inline constexpr const char *kFLStandCongratsTrigger = "com.ovrin.TikoLifestyle.Stand.Congrats";

inline constexpr const char *kFLActivityAlertServiceName = "com.ovrin.Activity.alert";
// Identifies the persistent timer that ends the long look; the quick look uses an ordinary timer
// without a name.
inline constexpr const char *kFLSedentaryTimeoutTimerService = "com.ovrin.activity.sedentary";
inline constexpr const char *kFLActivityAppURL = "FitRingsApp://";
// The sound of a stand reminder.
inline constexpr uint32_t kFLStandAlertSystemSound = 1427;

// Measures when an alert was presented, became visible and went, and how
// long it was seen.
class FLBacklitViewTimer : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLBacklitViewTimer, platform::runtime::QFObject)
    void viewDidActivate();
    // Closes the current stretch and adds it to the total. A repeated call adds nothing more, but
    // moves the dismiss date to the later call.
    void viewDidDeactivate();
    // Set by the first activation and kept through later ones, so it marks the start of the whole
    // alert.
    std::optional<double> presentationDate() const { return presented_; }
    // Moves to the newest activation each time, unlike the presentation date.
    std::optional<double> visibleDate() const { return visible_; }
    // Emptied when the view becomes active again, so a value here means the view is gone at
    // present. Before the first activation it is empty too.
    std::optional<double> dismissDate() const { return dismissed_; }
    // Seconds seen so far, the current stretch included while visible: an
    // alert's outcome is reported before its view goes.
    double dwelltime() const;

  private:
    // All three are seconds since the reference date. A stretch is running exactly when visible_
    // has a value and dismissed_ has none.
    std::optional<double> presented_, visible_, dismissed_;
    // Holds finished stretches only; dwelltime() adds the running one without storing it, so
    // asking twice never counts time twice.
    double dwell_ = 0;
};

// Stateless lookups keyed by alert type. A type outside 1 to 3 yields an empty string or a null
// colour, not an error.
class FLActivityAlertTextColorAndLocalizationEntity {
  public:
    // The three types share one colour. Null also comes back when the metric colours can't be had.
    static std::shared_ptr<ui::UIColor> colorForSubtitleForAlertType(int64_t type);
    // Only type 1 has a separate wheelchair wording; for types 2 and 3 the flag makes no
    // difference.
    static std::string localizedTitleForAlertTypeWheelchairUser(int64_t type, bool wheelchairUser);
    // One subtitle serves the three types, varied only by the wheelchair suffix.
    static std::string localizedSubtitleForAlertTypeWheelchairUser(int64_t type, bool wheelchairUser);
    // The user info matters for type 3 alone, where the active hour count both picks the text and
    // fills it in.
    static std::string localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(int64_t type, const Value &userInfo,
                                                                               bool wheelchairUser);
};

// Draws the round gradient badge behind the stand icon, for the quick look and, smaller, for the
// long look.
class FLActivityAlertIconGenerator {
  public:
    // Returns a shared image when the same icon, size and scale were drawn before, so callers must
    // treat the result as read-only. Null for a type outside 1 to 3 or when the gradient colours
    // are missing.
    static std::shared_ptr<ui::UIImage> generateCircleGradientImageForAlertTypeWithIconWithDiameter(
        int64_t type, const std::shared_ptr<ui::UIImage> &icon, ui::CGFloat diameter);
    // Draws anew at each call; the caching is done by the function above. The icon may be null,
    // which leaves a plain gradient disc.
    static std::shared_ptr<ui::UIImage> _generateCircleGradientImageForTopColorBottomColorIconDiameter(
        const std::shared_ptr<ui::UIColor> &top, const std::shared_ptr<ui::UIColor> &bottom,
        const std::shared_ptr<ui::UIImage> &icon, ui::CGFloat diameter);
};

class FLSedentaryAlertViewController;

// How an alert tells its owner what happened to it. Each call passes the alert concerned, so the
// receiver can compare it with the one it currently holds.
class FLSedentaryAlertViewControllerDelegate {
  public:
    using VC = std::shared_ptr<FLSedentaryAlertViewController>;
    virtual ~FLSedentaryAlertViewControllerDelegate() = default;
    virtual void activityAlertViewControllerDidSwipeToDismiss(const VC &vc) = 0;
    // Reached through the menu's dismiss item as well as through _dismiss: itself.
    virtual void activityAlertViewControllerDidPressToDismiss(const VC &vc) = 0;
    // Sent when the persistent timer fires; the alert has already dropped that timer by then.
    virtual void activityAlertViewControllerDidTimeout(const VC &vc) = 0;
    // Sent after the superclass has finished its own deactivation; the activation call below
    // follows the same order.
    virtual void activityAlertViewControllerDidDeactivate(const VC &vc) = 0;
    virtual void activityAlertViewControllerDidActivate(const VC &vc) = 0;
};

// One instance stands for one alert. Its content is built once and the step to the long look is
// never undone, so a new alert needs a new controller.
class FLSedentaryAlertViewController : public shell::WUISAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLSedentaryAlertViewController, shell::WUISAlertViewController)
    Id init();
    // The wheelchair flag is fixed here and has no setter, as the texts chosen from it are not
    // rebuilt.
    Id initWithWheelchairUser(bool wheelchairUser);
    void loadView();
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void activate();
    void deactivate();
    // A bit set made from the two user reports: 1 for bad timing, 2 for already standing, so both
    // together give 3.
    int64_t responseOptions() const;
    void _quickLongLookTimerFired(const Id &timer);
    void _timeOutTimerFired(const Id &timer);
    void _dismiss(const Id &sender);
    void didSwipeDownAlertView(const Id &view);
    // Builds the views on the first call and returns the same ones afterwards. The quick-look
    // timer calls it too if nobody has asked for the content yet.
    Id contentViewForAlertView(const Id &view);
    void bulletinActionMenuDidSelectItem(const Id &menu, const Id &item);
    void didDismissBulletinActionMenu(const Id &menu);
    // This and the other header callbacks ignore the header passed in and answer from the alert's
    // own type and wheelchair flag.
    std::string titleForHeaderView(const Id &header) const;
    Id titleColorForHeaderView(const Id &header) const;
    std::string subtitleForHeaderView(const Id &header) const;
    Id subtitleColorForHeaderView(const Id &header) const;
    Id iconForHeaderView(const Id &header) const;
    Id longLookTitleColorForHeaderView(const Id &header) const;
    Id longLookIconForHeaderView(const Id &header) const;
    // The long look shows the quick look's subtitle as its title; the quick look's title moves
    // into the platter instead.
    std::string longLookTitleForHeaderView(const Id &header) const;
    Id longLookPlatterColorForHeaderView(const Id &header) const;
    void didTapIconInHeaderView(const Id &header);
    // A toggle, as is the one below: a second call takes the report back.
    void _badTimingAction();
    void _alreadyStandingAction();
    bool canProvideActionController() const;
    // Null unless canProvideActionController() holds. The item titles are fixed at creation, so a
    // controller fetched before a toggle shows the old wording.
    Id actionController();

    bool coachingEventRecorded() const { return recorded_; }
    // The controller only stores this mark and never sets it on its own; whoever records the
    // outcome has to set it.
    void setCoachingEventRecorded(bool r) { recorded_ = r; }
    bool userReportedBadTiming() const { return badTiming_; }
    bool userReportedAlreadyStanding() const { return alreadyStanding_; }
    // Null once the delegate is gone, so each use tests the result first.
    std::shared_ptr<FLSedentaryAlertViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<FLSedentaryAlertViewControllerDelegate> &d) { delegate_ = d; }
    double timeoutDate() const { return timeoutDate_; }
    // Seconds since the reference date. It is an earliest end, not a latest one, since the long
    // look is given at least 60 seconds; changing it after the time-out timer is set has no effect
    // on that timer.
    void setTimeoutDate(double seconds) { timeoutDate_ = seconds; }
    int64_t alertType() const { return alertType_; }
    // Has to come before the content view is built: the labels keep the texts they were given
    // then.
    void setAlertType(int64_t t) { alertType_ = t; }
    const Value &userInfo() const { return userInfo_; }
    void setUserInfo(const Value &info) { userInfo_ = info; }
    const std::optional<std::string> &experimentInstance() const { return experiment_; }
    void setExperimentInstance(const std::optional<std::string> &e) { experiment_ = e; }
    std::shared_ptr<FLBacklitViewTimer> backlightTimer() const { return backlightTimer_; }
    bool isWheelchairUser() const { return wheelchair_; }

    // For tests and the screen dump.
    std::shared_ptr<shell::WUISAlertSwipeToDismissView> _alertView() const { return alertView_; }
    std::shared_ptr<shell::WUISAlertHeaderView> _header() const { return header_; }
    std::shared_ptr<shell::WUISAlertPlatterView> _platter() const { return platter_; }
    std::shared_ptr<ui::UILabel> _titleLabel() const { return titleLabel_; }
    std::shared_ptr<ui::UILabel> _bodyLabel() const { return bodyLabel_; }
    std::shared_ptr<ui::UIView> _bodyView() const { return bodyView_; }
    std::shared_ptr<ui::UIView> _contentView() const { return contentView_; }
    std::shared_ptr<shell::WUISBulletinActionMenu> _actionMenu() const { return actionMenu_; }
    // Defined in the source file because turning the time label into a UILabel pointer needs its
    // full type, which is only declared here.
    std::shared_ptr<ui::UILabel> _timeLabelView() const;
    std::shared_ptr<shell::WHLSPersistentTimer> _timeoutTimerObject() const { return timeoutTimer_; }
    // True from the view's appearance until the timer fires or the view disappears.
    bool _quickLookTimerScheduled() const { return quickLongLookTimer_ != nullptr; }
    bool _longLookReached() const { return longLookReached_; }

  private:
    // Relies on shared_from_this(), so the alert must already be owned by a shared pointer.
    std::shared_ptr<FLSedentaryAlertViewController> self();
    std::shared_ptr<shell::WUISAlertSwipeToDismissView> alertView_;
    std::shared_ptr<shell::WUISAlertPlatterView> platter_;
    std::shared_ptr<shell::WUISBulletinActionMenu> actionMenu_;
    std::shared_ptr<ui::UITableView> actionMenuTableView_;
    // contentView_ is the root handed to the alert view; bodyView_ sits inside it and holds the
    // platter and the menu, so both slide as one.
    std::shared_ptr<ui::UIView> contentView_, bodyView_;
    std::shared_ptr<shell::WUISAlertHeaderView> header_;
    std::shared_ptr<ui::UILabel> titleLabel_, bodyLabel_;
    std::shared_ptr<ui::QFTimer> quickLongLookTimer_;
    std::shared_ptr<shell::WHLSPersistentTimer> timeoutTimer_;
    std::shared_ptr<platform::complication::DSTUITimeLabel> timeLabel_;
    // longLookReached_ only ever goes from false to true, which keeps a view that reappears from
    // starting another quick look.
    bool wheelchair_ = false, longLookReached_ = false, recorded_ = false;
    bool badTiming_ = false, alreadyStanding_ = false;
    // Weak, because the delegate owns the alert.
    std::weak_ptr<FLSedentaryAlertViewControllerDelegate> delegate_;
    double timeoutDate_ = 0;
    // Zero is no stand type: until it is set, texts are empty and the icons are the general
    // activity ones.
    int64_t alertType_ = 0;
    Value userInfo_ = Value::dictionary();
    std::optional<std::string> experiment_;
    std::shared_ptr<FLBacklitViewTimer> backlightTimer_;
};

class FLAlertProvider : public platform::runtime::QFObject,
                        public FLSedentaryAlertViewControllerDelegate,
                        public health::VKActivitySedentaryAlertObserver,
                        public platform::bulletin::BBObserverDelegate,
                        public shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLAlertProvider, platform::runtime::QFObject)
    ~FLAlertProvider() override;
    Id init();
    void _setupExtendedHealthStoreIfRequired();
    // May be null, since the delegate is held weakly.
    Id alertProviderDelegate() const { return alertProviderDelegate_.lock(); }
    void setAlertProviderDelegate(const Id &d) { alertProviderDelegate_ = d; }

    Value _userInfoForActiveHourCountTotalHourCount(int64_t active, int64_t total) const;
    std::shared_ptr<FLSedentaryAlertViewController>
    _sedentaryActivityAlertViewControllerOfTypeWithTimeoutDateWithActiveHourCountWithTotalHourCountWheelchairUserExperimentInstance(
        int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
        const std::optional<std::string> &experiment);
    void _activateSedentaryActivityAlertViewController(const std::shared_ptr<FLSedentaryAlertViewController> &vc);
    void _recordSedentaryEventInDodoWithDismissReasonTimeIntervalAlertType(int64_t reason, double interval,
                                                                         int64_t type);
    static int64_t _coachingEventValueForAlertType(int64_t type);
    void _sendCoachingAlertResponseForReasonAlertTypeBacklightTimerExperimentInstanceResponseOptionsUserInfo(
        int64_t reason, int64_t type, const std::shared_ptr<FLBacklitViewTimer> &timer,
        const std::optional<std::string> &experiment, int64_t responseOptions, const Value &userInfo);
    void _saveCoachingEventForViewControllerReason(const std::shared_ptr<FLSedentaryAlertViewController> &vc,
                                                   int64_t reason);
    void _saveCoachingEventForViewControllerReasonAlertTypeExperimentInstanceUserInfo(
        const std::shared_ptr<FLSedentaryAlertViewController> &vc, int64_t reason, int64_t type,
        const std::optional<std::string> &experiment, const Value &userInfo);
    void showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
        const std::optional<std::string> &experiment);
    void hideSedentaryActivityAlert() override;
    void observerNoteAlertBehaviorOverridesChanged(platform::bulletin::BBObserver *observer, int64_t overrides) override;
    void _dismissActivityAlertViewControllerDismissReason(const std::shared_ptr<FLSedentaryAlertViewController> &vc,
                                                          int64_t reason);
    void wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &cache, bool wheelchairUser);

    // The view controller's delegate.
    void activityAlertViewControllerDidSwipeToDismiss(const VC &vc) override;
    void activityAlertViewControllerDidPressToDismiss(const VC &vc) override;
    void activityAlertViewControllerDidTimeout(const VC &vc) override;
    void activityAlertViewControllerDidDeactivate(const VC &vc) override;
    void activityAlertViewControllerDidActivate(const VC &vc) override;

    // The health services' sedentary-alert observer.
    void showSedentaryAlert(const health::VKSedentaryAlertRequest &request) override;

    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const Value &dictionary, int64_t reason,
        const Completion &completion) override;

    // How long an alert asked to go may wait for the host's deactivation
    // before its outcome is reported as the host's.
    static constexpr double kDeactivationReportBound = 5;

    std::shared_ptr<FLSedentaryAlertViewController> _currentAlert() const { return current_; }
    bool _isDoNotDisturbActive() const { return doNotDisturb_; }
    std::shared_ptr<health::VKHealthServicesClient> _extendedHealthStore() const { return extendedHealthStore_; }
    // Tests take the responses here instead of the health services.
    void _setResponseHandlerForTesting(std::function<void(const health::VKCoachingAlertResponse &)> handler) {
        responseHandler_ = std::move(handler);
    }
    // Changes the bound of this provider only; the constant above stays the default for others.
    void _setDeactivationReportBoundForTesting(double seconds) { deactivationBound_ = seconds; }

  private:
    std::shared_ptr<FLAlertProvider> self();
    void requestDeactivate(const std::shared_ptr<FLSedentaryAlertViewController> &vc);
    void reportUnansweredDeactivation(const std::shared_ptr<FLSedentaryAlertViewController> &vc);

    std::shared_ptr<health::VKHealthServicesClient> extendedHealthStore_;
    // The owning reference that keeps an alert alive, since the alert's own reference back is
    // weak.
    std::shared_ptr<FLSedentaryAlertViewController> current_;
    // Starts true, so do-not-disturb counts as on until something has cleared it.
    bool doNotDisturb_ = true;
    std::shared_ptr<platform::bulletin::BBObserver> bbObserver_;
    std::shared_ptr<health::VKHealthStore> healthStore_;
    std::shared_ptr<health::VKWheelchairUseCharacteristicCache> wheelchairCache_;
    bool lastIsWheelchairUserValue_ = false;
    std::weak_ptr<platform::runtime::QFObject> alertProviderDelegate_;
    bool registered_ = false;
    std::function<void(const health::VKCoachingAlertResponse &)> responseHandler_;
    double deactivationBound_ = kDeactivationReportBound;
};

}  // namespace notifications
