#pragma once
// The view of a mail notification in its quick and long look: the header
// (sender, the mail app's name), the message text on the dark platter, the
// action menu below it (reply, flag, archive or trash, mark as unread), the
// chevron and the pull-down that dismisses, and a spinner while content is
// awaited. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mailkit/message_content_view.h"
#include "platform/shell/alert_kit.h"
#include "platform/shell/platter.h"
#include "platform/ui/ui.h"

namespace notifications {

class TMBCNotificationContentView;

// Who owns the view hears of taps, scrolling, actions and dismissals. The
// optional operations do nothing unless overridden.
class TMBCNotificationContentViewDelegate {
  public:
    virtual ~TMBCNotificationContentViewDelegate() = default;
    virtual void notificationContentViewDidTapIconInHeaderView(TMBCNotificationContentView *) = 0;
    virtual void notificationContentViewDidTapQuickLookInHeaderView(TMBCNotificationContentView *) = 0;
    virtual void notificationContentViewDidTapLongLookContent(TMBCNotificationContentView *) = 0;
    virtual void notificationContentViewDidScrollToYPosition(TMBCNotificationContentView *, platform::ui::CGFloat) = 0;
    virtual void notificationContentViewDidEndScrollingAtYPosition(TMBCNotificationContentView *,
                                                                   platform::ui::CGFloat) = 0;
    virtual void notificationContentViewWillBeginDragging(TMBCNotificationContentView *) = 0;
    virtual void notificationContentViewDidDismissInActionMenu(TMBCNotificationContentView *) = 0;
    virtual void notificationContentViewDidDismissDragging(TMBCNotificationContentView *) = 0;
    virtual void notificationContentViewDidRequestReplyActions(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidMarkMessageAsRead(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidMarkMessageAsUnread(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidFlagMessage(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidUnflagMessage(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidTrashMessage(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidArchiveMessage(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidRenderMessageContent(TMBCNotificationContentView *) {}
    virtual void notificationContentViewWillStartLoading(TMBCNotificationContentView *) {}
    virtual void notificationContentViewDidStopLoading(TMBCNotificationContentView *) {}
};

// The message the view is set up with.
struct TMBCMessage {
    std::optional<std::string> from;
    std::optional<std::string> subject;
    size_t recipientCount = 1;
    uint64_t status = 1;  // 1 unread, 8 flagged
};

// The mail app, whose icon the header shows.
inline constexpr const char *kTMBCMailBundleIdentifier = "com.ovrin.TikoMail";

// Message status bits.
inline constexpr uint64_t kTMBCMessageStatusUnread = 1;
inline constexpr uint64_t kTMBCMessageStatusFlagged = 8;

class TMBCNotificationContentView : public platform::ui::UIView,
                                    public platform::mailkit::TMKMessageContentViewDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TMBCNotificationContentView, platform::ui::UIView)
    ~TMBCNotificationContentView() override;

    platform::runtime::Id initWithFrame(platform::ui::CGRect frame);
    void setUpWithMessageRealIconResolveNames(const TMBCMessage &message, bool realIcon, bool resolveNames);
    void setPresentationMode(uint64_t mode);
    void animateToLongLookWithCompletion(std::function<void(bool)> completion);
    void animateInLongLookWithDurationCompletion(double duration, std::function<void(bool)> completion);
    void animateInQuickLookWithDurationCompletion(double duration, std::function<void(bool)> completion);
    // Both start on the next turn of the main queue; the view then takes no touches.
    void animateDismissLongLookWithCompletion(std::function<void(bool)> completion);
    void animateSlideDownDismissLongLookWithCompletion(std::function<void(bool)> completion);
    // The mail kit's message content view tells whether it shows real content.
    void setContentBeingDisplayed(bool displayed);
    bool contentBeingDisplayed() const { return contentBeingDisplayed_; }
    void setCurrentMessageStatus(uint64_t status);
    uint64_t currentMessageStatus() const { return currentMessageStatus_; }
    void setShouldArchive(bool archive);
    void showLoadingSpinner();
    void hideLoadingSpinner();
    // Places the spinner: 10 points (20 over empty text) above the platter's
    // bottom, but never higher than 10 points below the header.
    void layoutSubviews();
    // A tap on the message text; touches on the action menu never make one.
    void didTapContent(const platform::runtime::Id &recognizer);
    bool gestureRecognizerShouldReceiveTouch(const platform::runtime::Id &recognizer, const platform::runtime::Id &touch);
    std::shared_ptr<platform::ui::UITapGestureRecognizer> contentTapGestureRecognizer() const {
        return contentTapGestureRecognizer_;
    }
    // The action menu's table, the footer below the text.
    std::shared_ptr<platform::ui::UIView> actionMenuView() const { return actionMenuView_; }
    // The message's body: shown, then the delegate hears that it rendered
    // (on the main queue).
    void setMessageContentText(const std::string &messageId, const std::string &text);
    bool hasMessageContent() const { return hasContent_; }
    const std::string &messageContentText() const { return contentText_; }
    // The content could not be downloaded: the kit's failure text instead.
    void showContentDownloadFailure();
    bool showsContentDownloadFailure() const { return downloadFailure_; }
    // An image attachment of the body arrived.
    void attachmentDidArriveWithContentId(const std::string &contentId);
    const std::vector<std::string> &arrivedAttachments() const { return arrivedAttachments_; }

    std::shared_ptr<TMBCNotificationContentViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<TMBCNotificationContentViewDelegate> &d) { delegate_ = d; }

    // Absent: the message names no sender ("NO_FROM" is shown); empty stays empty.
    const std::optional<std::string> &messageFrom() const { return messageFrom_; }
    void setMessageFrom(std::optional<std::string> from) { messageFrom_ = std::move(from); }
    // Absent: the message has none ("NO_SUBJECT" is shown); empty stays empty.
    const std::optional<std::string> &messageSubject() const { return messageSubject_; }
    void setMessageSubject(std::optional<std::string> subject) { messageSubject_ = std::move(subject); }
    bool resolveNames() const { return resolveNames_; }
    void setResolveNames(bool on) { resolveNames_ = on; }
    bool realIcon() const { return realIcon_; }
    bool supportsMessageActions() const { return supportsMessageActions_; }
    bool animateToLongLookAnimationPending() const { return animateToLongLookAnimationPending_; }
    bool isDraggingQuickLook() const { return isDraggingQuickLook_; }

    // The header's data source and delegate: the sender over the mail
    // app's name and its icon from the app registry (made once; none while
    // the registry has none).
    std::string titleForHeaderView(const platform::runtime::Id &header);
    std::string mailForHeaderView(const platform::runtime::Id &header);
    platform::runtime::Id whiteForHeaderView(const platform::runtime::Id &header);
    platform::runtime::Id subtitleColorForHeaderView(const platform::runtime::Id &header);
    platform::runtime::Id iconForHeaderView(const platform::runtime::Id &header);
    void didTapIconInHeaderView(const platform::runtime::Id &header);
    void didTapQuickLookInHeaderView(const platform::runtime::Id &header);

    // The sender as shown: the address ("NO_FROM" when there is none).
    std::string _messageFromToDisplay() const;
    // The header icon's variant: 43/44 for the real icon, 51/52 otherwise,
    // the second of each on the larger device.
    int64_t headerIconVariant() const;

    // The mail kit's message content view hands its rendered text here
    // before showing it: a quote block at the start that new text follows
    // becomes "...\n", one at the end that new text precedes "\n...", and the
    // sender and subject lines go in front.
    void messageContentViewAdjustedAttributedString(const platform::runtime::Id &messageContentView,
                                                    platform::ui::QFMutableAttributedString &text);
    void messageContentViewAdjustedAttributedString(platform::mailkit::TMKMessageContentView *view,
                                                    platform::ui::QFMutableAttributedString &text) override;
    // The text's height changed: the platter follows it.
    void messageContentViewContentSizeDidChange(platform::mailkit::TMKMessageContentView *view) override;
    void messageContentViewWillStartLoading(platform::mailkit::TMKMessageContentView *view) override;
    void messageContentViewDidStopLoading(platform::mailkit::TMKMessageContentView *view) override;
    void _handleMessageRenderedNotification(const platform::runtime::Id &notification);
    // The crown scrolls the message text.
    std::shared_ptr<platform::ui::KUICCrownInputSequencer> crownInputSequencer() const {
        return messageContentView_->crownInputSequencer();
    }

    // Scrolling, from the two scroll views (their delegate is this view).
    void scrollViewDidScroll(const platform::runtime::Id &scrollView);
    void scrollViewWillBeginDragging(const platform::runtime::Id &scrollView);
    void scrollViewWillEndDraggingWithVelocityTargetContentOffset(const platform::runtime::Id &scrollView,
                                                                  platform::ui::CGPoint velocity,
                                                                  platform::ui::CGPointPointer target);
    void scrollViewDidEndDraggingWillDecelerate(const platform::runtime::Id &scrollView, bool decelerate);
    void scrollViewDidEndDecelerating(const platform::runtime::Id &scrollView);
    void messageContentViewDidScrollToYPosition(platform::ui::CGFloat y);

    // The action menu's items, in order, and the wearer's choice of one.
    const std::vector<std::shared_ptr<platform::ui::KUICActionItem>> &actionItems() const { return actionItems_; }
    void bulletinActionMenuDidSelectItem(const std::shared_ptr<platform::ui::KUICActionItem> &item);
    void didDismissBulletinActionMenu();
    // The menu's own calls: a row's item, the dismiss row.
    void bulletinActionMenuDidSelectMenuItem(const platform::runtime::Id &menu, const platform::runtime::Id &item);
    void didDismissBulletinActionMenuFromMenu(const platform::runtime::Id &menu);
    std::shared_ptr<platform::shell::WUISBulletinActionMenu> actionMenu() const { return actionMenu_; }
    // How often the menu was laid out again.
    int actionMenuLayouts() const { return menuLayouts_; }

    void _replyMessage(const platform::runtime::Id &item);
    void _markMessageAsRead(const platform::runtime::Id &item);
    void _markMessageAsUnread(const platform::runtime::Id &item);
    void _flagMessage(const platform::runtime::Id &item);
    void _unflagMessage(const platform::runtime::Id &item);
    void _archiveMessage(const platform::runtime::Id &item);
    void _trashMessage(const platform::runtime::Id &item);

    std::shared_ptr<platform::ui::UIScrollView> backgroundScrollView() const { return backgroundScrollView_; }
    std::shared_ptr<platform::mailkit::TMKMessageContentView> messageContentView() const { return messageContentView_; }
    std::shared_ptr<platform::shell::WUISAlertChevronView> topChevronView() const { return topChevronView_; }
    std::shared_ptr<platform::shell::WUISAlertHeaderView> headerView() const { return headerView_; }
    std::shared_ptr<platform::ui::UIView> backgroundPlatterContainer() const { return backgroundPlatterContainer_; }
    std::shared_ptr<platform::ui::KUICActivityIndicatorView> loadingSpinner() const { return loadingSpinner_; }

  private:
    void _refreshActionItems();
    void _reloadActionMenuIfNeeded();
    void _updateLayout();
    void _prepareAllViewsForLongLookAnimation();
    void _configureContentViewsAfterLongLookAnimation();
    void _configureHeaderViewAfterLongLookAnimation();
    bool _draggedPastTopActionThreshold() const;
    void _handleDidScrollToYPosition(platform::ui::CGFloat y);
    void _handleQuickLookDidEndScrolling();
    void _handleDidEndScrollingAtYPosition(platform::ui::CGFloat y);
    void fadeOutChevron();
    std::shared_ptr<platform::ui::KUICActionItem> makeItem(const std::string &titleKey, const std::string &action,
                                                           int64_t type = 0);
    void replaceItem(std::shared_ptr<platform::ui::KUICActionItem> &kept, const std::string &titleKey,
                     const std::string &action, int64_t type);

    std::weak_ptr<TMBCNotificationContentViewDelegate> delegate_;
    std::optional<std::string> messageFrom_;
    // The contact name last looked up, with its address: the header and the
    // text both ask for the sender, each look-up opens the contacts store.
    mutable std::optional<std::pair<std::string, std::optional<std::string>>> senderName_;
    std::optional<std::string> messageSubject_;
    bool resolveNames_ = false, realIcon_ = false, multipleRecipients_ = false;
    bool supportsMessageActions_ = true, supportsReplyActions_ = true;
    uint64_t currentMessageStatus_ = kTMBCMessageStatusUnread;
    bool shouldArchive_ = false, isDraggingQuickLook_ = false, contentBeingDisplayed_ = false;
    bool animateToLongLookAnimationPending_ = false;
    std::function<void(bool)> animateToLongLookAnimationCompletionBlock_;

    std::shared_ptr<platform::ui::UIScrollView> backgroundScrollView_;
    std::shared_ptr<platform::mailkit::TMKMessageContentView> messageContentView_;
    std::shared_ptr<platform::shell::WUISAlertChevronView> topChevronView_;
    std::shared_ptr<platform::ui::UIView> backgroundPlatterContainer_;
    std::shared_ptr<platform::ui::UITableView> actionMenuView_;
    std::shared_ptr<platform::shell::WUISBulletinActionMenu> actionMenu_;
    // The menu's rows, one per action item, in the same order.
    std::vector<std::shared_ptr<platform::shell::WUISBulletinActionMenuItem>> menuItems_;
    std::shared_ptr<platform::shell::WUISAlertPlatterView> backgroundPlatter_;
    std::shared_ptr<platform::shell::WUISAlertHeaderView> headerView_;
    std::shared_ptr<platform::ui::KUICActivityIndicatorView> loadingSpinner_;
    std::shared_ptr<platform::ui::UITapGestureRecognizer> contentTapGestureRecognizer_;
    std::shared_ptr<platform::ui::UIImage> icon_;
    std::vector<std::shared_ptr<platform::ui::KUICActionItem>> actionItems_;
    std::shared_ptr<platform::ui::KUICActionItem> replyItem_, markAsActionItem_, flagUnflagActionItem_, deleteActionItem_;
    bool hasContent_ = false, downloadFailure_ = false;
    std::string contentText_;
    std::vector<std::string> arrivedAttachments_;
    int menuLayouts_ = 0;
};

}  // namespace notifications
