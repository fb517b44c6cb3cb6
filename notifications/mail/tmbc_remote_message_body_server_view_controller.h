/*
 * Declares a set of host callbacks and the controller that links three parties: the host, the
 * content view and the mail service. Control comes in from all three: the host calls the show and
 * presentation methods, while the view and the service call back through the delegate interfaces
 * the controller inherits. A message and its content arrive in separate service reports, so the
 * waited-for id, the loaded message and the fallback texts are separate fields that persist
 * between calls. Results leave through the weakly held host, as one-way notifications that return
 * nothing.
 */
#pragma once
// The body of a mail notification, drawn for the mail notification plug-in
// (the host): the host names the message and gives fallback texts; the
// controller fetches the message and its content from the mail service,
// shows them in a TMBCNotificationContentView, carries out the wearer's
// actions on the message and reports presentation events and actions back.
// Main thread only; the mail service's reports are carried onto it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/mailkit/mail_service.h"
#include "platform/ui/controller.h"

namespace notifications {

// What the controller tells the host.
class TMBCRemoteMessageBodyHost {
  public:
    virtual ~TMBCRemoteMessageBodyHost() = default;
    // Each callback from here on has an empty body instead of being pure virtual, so a host
    // overrides just the events it cares about. The cost is that an override with a slightly
    // different signature is silently never called unless it is marked override.
    virtual void messageRendered() {}
    virtual void accountAddressesUpdated(const std::vector<std::string> &) {}
    virtual void dismissIfNotYetShowing() {}
    virtual void quickLookAnimatedIn(bool) {}
    virtual void longLookAnimatedIn(bool) {}
    virtual void animatedToLongLook(bool) {}
    virtual void longLookDismissed(bool) {}
    virtual void longLookSlidDownAndDismissed(bool) {}
    virtual void iconTapped() {}
    virtual void quickLookTapped() {}
    virtual void longLookContentTapped() {}
    // Carries no argument: the host learns that an action was carried out, but not which one. The
    // codes below tell actions apart.
    virtual void actionExecuted() {}
    virtual void dismissedInActionMenu() {}
    virtual void dismissedByDragging() {}
    virtual void scrolledToPosition(double) {}
    virtual void scrollingEndedAtPosition(double) {}
    virtual void draggingWillBegin() {}
    virtual void sendingRelatedToCurrentMessageStarted() {}
    virtual void replyOptionsRequestedForSeveralRecipients() {}
    virtual void composerCancelled() {}
};

// Usage action codes.
enum TMBCNotificationAction : int64_t {
    // The values are written out because they leave the enum as plain int64_t numbers through
    // report(). They run from 0 to 9 without gaps; inserting one in the middle would change the
    // meaning of the codes after it. A quick look tap has a host callback but no code here.
    kTMBCActionIconTapped = 0,
    kTMBCActionLongLookContentTapped = 1,
    kTMBCActionMarkedRead = 2,
    kTMBCActionMarkedUnread = 3,
    kTMBCActionFlagged = 4,
    kTMBCActionUnflagged = 5,
    kTMBCActionTrashed = 6,
    kTMBCActionArchived = 7,
    kTMBCActionDismissedInActionMenu = 8,
    kTMBCActionDismissedByDragging = 9,
};

// One object serves as both the view's delegate and the mail service's delegate, so both sets of
// callbacks work on the same fields. That is why service reports must reach the main thread before
// they touch any state.
class TMBCRemoteMessageBodyServerViewController : public platform::ui::UIViewController,
                                                  public TMBCNotificationContentViewDelegate,
                                                  public platform::mailkit::TMKMailServiceDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TMBCRemoteMessageBodyServerViewController, platform::ui::UIViewController)
    // Made with the host that hears it (weakly held).
    static std::shared_ptr<TMBCRemoteMessageBodyServerViewController> createWithHost(
        const std::shared_ptr<TMBCRemoteMessageBodyHost> &host);
    ~TMBCRemoteMessageBodyServerViewController() override;

    // The host's operations.
    void prepareForBulletin();
    // Five strings of the same type stand in a row, so the compiler cannot catch a swapped pair:
    // the order is id, sender, subject, snippet, account id. They come by reference, and the
    // fallback fields below hold copies that outlast the call.
    void showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
        const std::string &messageId, const std::string &from, const std::string &subject, const std::string &snippet,
        const std::string &accountId, bool contentToBeSynced);
    // The fourth string here is a whole body, where the call above takes a snippet, and there is
    // no account id or sync flag.
    void showFakeMessageWithIDFromSubjectMessageBody(const std::string &messageId, const std::string &from,
                                                     const std::string &subject, const std::string &body);
    void setPresentationMode(uint64_t mode);
    void animateInLongLookWithDuration(double seconds);
    void animateDismissLongLook();
    void markMessageAsRead();
    void notifyForcingDisplay();
    // Takes a plain number, of the same type as the sending type that
    // presentComposeViewControllerForSendingType takes.
    void respondWithSelectedReplyOption(int64_t sendingType);

    // The content view's delegate.
    void notificationContentViewDidTapIconInHeaderView(TMBCNotificationContentView *) override;
    void notificationContentViewDidTapQuickLookInHeaderView(TMBCNotificationContentView *) override;
    void notificationContentViewDidTapLongLookContent(TMBCNotificationContentView *) override;
    void notificationContentViewDidScrollToYPosition(TMBCNotificationContentView *, platform::ui::CGFloat) override;
    void notificationContentViewDidEndScrollingAtYPosition(TMBCNotificationContentView *,
                                                           platform::ui::CGFloat) override;
    void notificationContentViewWillBeginDragging(TMBCNotificationContentView *) override;
    void notificationContentViewDidDismissInActionMenu(TMBCNotificationContentView *) override;
    void notificationContentViewDidDismissDragging(TMBCNotificationContentView *) override;
    void notificationContentViewDidRequestReplyActions(TMBCNotificationContentView *) override;
    void notificationContentViewDidMarkMessageAsRead(TMBCNotificationContentView *) override;
    void notificationContentViewDidMarkMessageAsUnread(TMBCNotificationContentView *) override;
    void notificationContentViewDidFlagMessage(TMBCNotificationContentView *) override;
    void notificationContentViewDidUnflagMessage(TMBCNotificationContentView *) override;
    void notificationContentViewDidTrashMessage(TMBCNotificationContentView *) override;
    void notificationContentViewDidArchiveMessage(TMBCNotificationContentView *) override;
    void notificationContentViewDidRenderMessageContent(TMBCNotificationContentView *) override;

    // The mail service's reports, carried onto the main thread.
    void tikoMailServiceDidReplyWithMessage(platform::mailkit::TMKMailService *,
                                            const platform::mailkit::TMKMessage &) override;
    void tikoMailServiceDidAddNewMessage(platform::mailkit::TMKMailService *,
                                         const platform::mailkit::TMKMessage &) override;
    // The error is optional: an empty optional means that none was given, which differs from an
    // error with empty text.
    void tikoMailServiceDidReplyWithAccountsError(platform::mailkit::TMKMailService *,
                                                  const std::vector<platform::mailkit::TMKAccount> &,
                                                  const std::optional<std::string> &) override;
    void tikoMailServiceDidUpdateMessage(platform::mailkit::TMKMailService *,
                                         const platform::mailkit::TMKMessage &) override;
    void tikoMailServiceDidDeleteMessageWithId(platform::mailkit::TMKMailService *, const std::string &) override;
    void tikoMailServiceDidUpdateAccount(platform::mailkit::TMKMailService *,
                                         const platform::mailkit::TMKAccount &) override;
    // Carries just the id, not the content, so the content has to be obtained separately before
    // renderContent can be given it.
    void tikoMailServiceDidReceiveContentForMessageWithId(platform::mailkit::TMKMailService *,
                                                          const std::string &) override;
    void tikoMailServiceDidReplyWithMessageContentLoadFailedForMessageWithId(platform::mailkit::TMKMailService *,
                                                                             const std::string &) override;
    void tikoMailServiceDidReceiveImageAttachmentForMessageWithIdContentId(platform::mailkit::TMKMailService *,
                                                                           const std::string &,
                                                                           const std::string &) override;
    void tikoMailServiceDidReportSendingComposedMessageStartedWithIdReferenceMessageId(
        platform::mailkit::TMKMailService *, const std::string &, const std::string &) override;

    // State, read by tests.
    const std::shared_ptr<TMBCNotificationContentView> &contentView() const { return contentView_; }
    // Empty while no message is held, so test it before dereferencing. Like the other accessors
    // that return references, it shows the live field, which later reports can change.
    const std::optional<platform::mailkit::TMKMessage> &message() const { return message_; }
    const std::string &messageIdWaitingFor() const { return messageIdWaitingFor_; }
    bool preparedForBulletin() const { return preparedForBulletin_; }
    bool renderingFallbackUI() const { return renderingFallbackUI_; }
    bool shouldMarkMessageAsReadUponLoad() const { return shouldMarkMessageAsReadUponLoad_; }
    uint64_t currentPresentationMode() const { return presentationMode_; }
    const std::vector<std::string> &accountEmailAddresses() const { return accountEmailAddresses_; }
    const std::shared_ptr<platform::mailkit::TMKMailService> &tikoMailService() const { return mailService_; }

    // Takes no host, so an object built directly has an expired host_ and host() returns null.
    // createWithHost is the way to get a connected controller.
    TMBCRemoteMessageBodyServerViewController();

  private:
    // Shares ownership with the existing owners, so it is of no use in the constructor, where no
    // shared_ptr owns the object yet.
    std::shared_ptr<TMBCRemoteMessageBodyServerViewController> self();
    // Returns null once the host is gone; check the result before each call. Holding the returned
    // pointer keeps the host alive for the length of that call.
    std::shared_ptr<TMBCRemoteMessageBodyHost> host() const { return host_.lock(); }
    // Runs work on the main thread, waiting for it.
    void onMain(const std::function<void(TMBCRemoteMessageBodyServerViewController &)> &work);
    void messageLoaded();
    void renderContent(const platform::mailkit::TMKMessageContent &content);
    // The result tells whether the fallback could be drawn; on false the caller cannot assume that
    // anything is on screen.
    bool renderFallbackIfPossible();
    void addMessageState(uint64_t bit);
    void removeMessageState(uint64_t bit);
    void deleteMessageWithDeletionState(uint64_t state);
    void presentComposeViewControllerForSendingType(int64_t sendingType);
    void reportTallydDataIfNeeded();
    // Takes int64_t, to which the unscoped action codes above convert without a cast.
    void report(int64_t action);
    // Builds the view's own message type and returns it by value, so a result taken earlier does
    // not follow later changes to message_.
    TMBCMessage viewMessage() const;

    // Weak so that a host owning this controller does not form a cycle that would keep both alive.
    std::weak_ptr<TMBCRemoteMessageBodyHost> host_;
    std::shared_ptr<platform::mailkit::TMKMailService> mailService_;
    std::shared_ptr<TMBCNotificationContentView> contentView_;
    std::string messageIdWaitingFor_;
    std::optional<platform::mailkit::TMKMessage> message_;
    bool preparedForBulletin_ = false;
    // Remembers a wish to mark the message as read while message_ is still empty and there is
    // nothing to mark yet.
    bool shouldMarkMessageAsReadUponLoad_ = false;
    std::string fallbackFrom_, fallbackSubject_, fallbackMessageSnippet_, fallbackAccountId_;
    bool renderingFallbackUI_ = false;
    bool contentToBeSynced_ = false;
    // Starts false, so a new controller counts as not having reported yet.
    bool tallydDataReported_ = false;
    uint64_t presentationMode_ = 0;
    std::vector<std::string> accountEmailAddresses_;
};

}  // namespace notifications
