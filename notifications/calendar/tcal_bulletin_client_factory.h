#pragma once
// The long look of calendar notifications: one notification on a page of
// its own with its actions and a hand-off activity, or several as one
// coalesced page. While a notification mirrored from the phone is shown,
// the calendar's traffic with the phone is ungated (the usage-context
// service's client 16 lists "com.ovrin.TikoCalendar").

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/calendar/tcal_bulletin_client_view.h"
#include "platform/bulletin/bulletin.h"
#include "platform/shell/bulletin_client.h"
#include "platform/shell/long_look.h"
#include "platform/value/value.h"

namespace notifications {

inline constexpr const char *kTCALMirroredSectionSuffix = ".mirrored";
inline constexpr const char *kTCALCalendarBundleIdentifier = "com.ovrin.TikoCalendar";
inline constexpr const char *kTCALHandoffActivityType = "com.ovrin.calendar.continuity.event_selection";
inline constexpr const char *kTCALEmailActionIdentifier = "Mail_identifier";
inline constexpr const char *kTCALAutoResponseActionIdentifierKey = "bulletin.autoResponseActionIdentifier";
inline constexpr const char *kTCALAutoResponseActionTitleMatchStringKey = "bulletin.autoResponseActionTitleMatchString";
// A bulletin's context entry of its supplementary actions: [{"identifier", "title"}].
inline constexpr const char *kTCALSupplementaryActionsContextKey = "supplementaryActions";

// The bulletin is a copy of one on the phone.
bool isRemoteBulletin(const platform::bulletin::BBBulletinRequest &bulletin);

struct TCALBulletinAction {
    std::string identifier, title;
};
// The bulletin's supplementary actions (at most 16, each with an identifier).
std::vector<TCALBulletinAction> supplementaryActionsOfBulletin(const platform::bulletin::BBBulletinRequest &bulletin);

class TCALBulletinClientViewController : public platform::shell::WUISBulletinClientViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TCALBulletinClientViewController, platform::shell::WUISBulletinClientViewController)
    ~TCALBulletinClientViewController() override;
    platform::runtime::Id init();
    virtual std::optional<platform::Value::Dictionary> customInfo() { return std::nullopt; }
    virtual void localeDidChange() {}
    virtual void backlightWillTurnOn() {}
    virtual void viewDidAppear();
    void viewDidDisappear();
    void _significantTimeChanged();
    void _localeChanged();
    // Drops every cache made for the old date or locale.
    virtual void _invalidateCustomInfo() {}
    static std::shared_ptr<platform::ui::UIImage> _newIconImageForBulletinQuickLook(
        const platform::bulletin::BBBulletinRequest &bulletin, bool quickLook);
    static std::shared_ptr<platform::calendar::TCUIKEventNotificationRepresentation> _notificationRepresentationsForBulletin(
        const platform::bulletin::BBBulletinRequest &bulletin);

  private:
    void _startObservingBacklightIfObserving();
    void _stopObservingBacklightIfObserving();
    bool observingBacklight_ = false;
    platform::runtime::Id backlightToken_;
    std::vector<platform::runtime::Id> timeAndLocaleTokens_;
};

// An action the long look's menu offers.
struct TCALActionItem {
    std::string identifier, title;
    std::function<void()> action;
};

class TCALSingleBulletinClientViewController : public TCALBulletinClientViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TCALSingleBulletinClientViewController, TCALBulletinClientViewController)
    platform::runtime::Id initWithBulletin(const platform::bulletin::BBBulletinRequest &bulletin);
    std::optional<platform::Value::Dictionary> customInfo() override;
    // The root view is the notification's view.
    void loadView();
    std::shared_ptr<TCALBulletinClientView> bulletinClientView();
    // None when no action is offered.
    const std::optional<std::vector<TCALActionItem>> &actionItems();
    platform::Value::Dictionary userActivityUserInfo() const;
    void localeDidChange() override;
    void backlightWillTurnOn() override;
    void viewDidAppear() override;
    void _invalidateCustomInfo() override;
    std::vector<TCALBulletinAction> addEmailSenderBBActionIfNeeded(std::vector<TCALBulletinAction> actions);
    // The responses sent for actions performed.
    const std::vector<std::string> &sentResponses() const { return sentResponses_; }
    const std::optional<TCALActionItem> &pptTriggerAction() const { return pptTriggerAction_; }

  private:
    std::optional<TCALActionItem> _actionItemWithBBAction(const TCALBulletinAction &action);
    std::optional<platform::bulletin::BBBulletinRequest> bulletin_;
    std::shared_ptr<platform::calendar::TCUIKEventNotificationRepresentation> representation_;
    std::shared_ptr<TCALBulletinClientView> view_;
    std::optional<platform::Value::Dictionary> customInfo_;
    std::optional<std::optional<std::vector<TCALActionItem>>> actionItems_;
    std::optional<TCALActionItem> pptTriggerAction_;
    std::vector<std::string> sentResponses_;
};

// Who answers a TCALSizeDelegatingView's size.
class TCALSizeDelegatingViewSizingDelegate {
  public:
    virtual ~TCALSizeDelegatingViewSizingDelegate() = default;
    virtual platform::ui::CGSize clientViewSizeThatFits(const platform::runtime::Id &view, platform::ui::CGSize size) = 0;
};

// A view whose size its sizing delegate (weak) answers; its own when it has none.
class TCALSizeDelegatingView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TCALSizeDelegatingView, platform::ui::UIView)
    platform::ui::CGSize sizeThatFits(platform::ui::CGSize size);
    std::shared_ptr<TCALSizeDelegatingViewSizingDelegate> sizingDelegate() const { return sizingDelegate_.lock(); }
    void setSizingDelegate(const std::shared_ptr<TCALSizeDelegatingViewSizingDelegate> &d) { sizingDelegate_ = d; }

  private:
    std::weak_ptr<TCALSizeDelegatingViewSizingDelegate> sizingDelegate_;
};

class TCALCoalescedBulletinsClientViewController : public TCALBulletinClientViewController,
                                                   public TCALSizeDelegatingViewSizingDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TCALCoalescedBulletinsClientViewController, TCALBulletinClientViewController)
    // The given width; the height from the first notification's top to the last one's bottom.
    platform::ui::CGSize clientViewSizeThatFits(const platform::runtime::Id &view, platform::ui::CGSize size) override;
    platform::runtime::Id initWithBulletinList(const std::vector<platform::bulletin::BBBulletinRequest> &bulletins);
    std::optional<platform::Value::Dictionary> customInfo() override;
    // The notifications' views one below the other, a small header between two.
    void loadView();
    const std::vector<std::shared_ptr<TCALBulletinClientView>> &bulletinClientViews() const { return views_; }
    std::string titleForHeaderView() const;
    void localeDidChange() override;
    void backlightWillTurnOn() override;
    void _invalidateCustomInfo() override;

  private:
    std::vector<std::shared_ptr<TCALBulletinClientView>> views_;
    std::vector<std::shared_ptr<platform::ui::UIImage>> icons_;
    std::shared_ptr<platform::ui::UIImage> quickLookIcon_;
    std::optional<platform::bulletin::BBBulletinRequest> first_;
    std::shared_ptr<TCALSizeDelegatingView> root_;
    std::optional<platform::Value::Dictionary> customInfo_;
};

class TCALBulletinClientFactory : public platform::shell::WUISBulletinClientFactory {
  public:
    PLATFORM_RUNTIME_CLASS(TCALBulletinClientFactory, platform::shell::WUISBulletinClientFactory)
    ~TCALBulletinClientFactory() override;
    platform::runtime::Id initWithBulletins(const std::vector<platform::bulletin::BBBulletinRequest> &bulletins) override;
    std::vector<std::string> sectionIDsSupported() override;
    std::shared_ptr<platform::shell::WUISPrimaryPagePresentation> primaryPagePresentation() override;
    std::vector<std::string> actionMenuPresentation() override;
    std::optional<platform::Value> userActivity() override;
    void performActionMenuItem(const std::string &identifier) override;

    void _ungateCalendarTraffic() { _setCorePairenGated(false); }
    void _gateCalendarTraffic() { _setCorePairenGated(true); }
    void _setCorePairenGated(bool gated);

    bool showCoalescedSummary() const { return showCoalescedSummary_; }
    bool showingMirroredBulletin() const { return showingMirroredBulletin_; }
    const std::shared_ptr<TCALSingleBulletinClientViewController> &singleController() const { return single_; }
    const std::shared_ptr<TCALCoalescedBulletinsClientViewController> &coalescedController() const { return coalesced_; }

  private:
    bool showCoalescedSummary_ = false;
    bool showingMirroredBulletin_ = false;
    std::shared_ptr<TCALSingleBulletinClientViewController> single_;
    std::shared_ptr<TCALCoalescedBulletinsClientViewController> coalesced_;
    std::optional<platform::Value> userActivity_;
};

}  // namespace notifications
