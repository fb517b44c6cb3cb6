/*
 * Runs one mail notification at a time: it asks the mail service for a message, fills a content
 * view with it and passes taps, scrolling and actions on to a host. prepareForBulletin resets the
 * state and supplies a hidden content view; a show call then sets the bulletin going. Service
 * replies come in through onMain and lead to messageLoaded and renderContent, or to a fallback
 * built from the bulletin's own fields. message_, messageIdWaitingFor_ and renderingFallbackUI_
 * decide what a late reply may still change. The controller leaves the view hidden until
 * setPresentationMode or animateInLongLookWithDuration is called.
 */
#include "notifications/mail/tmbc_remote_message_body_server_view_controller.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/ui/screen_sizes.h"

namespace notifications {

namespace ui = platform::ui;
namespace mk = platform::mailkit;
using namespace platform::runtime::literals;

namespace {

// The mail kit's notification log. Message texts are never logged: lines
// name messages by identifier only.
const platform::log::Handle &mailLog() {
    // Allocated once and never destroyed, so a controller that goes away during process exit can
    // still write its last log line.
    static const auto *h = new platform::log::Handle("com.ovrin.mailkit", "notification");
    return *h;
}

// Used where a fake message needs an identifier that should match nothing real, such as its
// conversation.
std::string newUUID() { return platform::Value::Uuid::random().string(); }

// Builds a local message for the fallback and for fake bulletins. Mind the order of the string
// arguments: the account comes before the body, and a swap would still compile.
mk::TMKMessage fakeMessage(const std::string &id, const std::string &from, const std::string &subject,
                           const std::string &accountId, const std::string &body) {
    mk::TMKMessage m;
    // The same identifier goes into both fields; the service handlers compare messageId, so a
    // reply about the real message also matches one built here.
    m.messageId = m.messageIdHeader = id;
    m.from = from;
    m.subject = subject;
    m.accountId = accountId;
    m.preview = body;
    m.conversationId = newUUID();
    m.dateReceived = m.dateSent = platform::Value::Date::now().unixTime();
    // Starts as unread, so a later removeMessageState for that bit finds something to remove and
    // reaches the service.
    m.status = mk::kTMKMessageStateUnread;
    return m;
}

// Wraps plain text as if it had been downloaded. The text is archived because renderContent
// unarchives whatever it is given.
mk::TMKMessageContent fakeContent(const std::string &id, const std::string &body) {
    mk::TMKMessageContent c;
    c.messageId = id;
    c.mainAlternativeValid = true;
    c.textData = mk::archiveMessageText(body);
    return c;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TMBCRemoteMessageBodyServerViewController) {}

TMBCRemoteMessageBodyServerViewController::TMBCRemoteMessageBodyServerViewController() = default;

// The steps depend on their order: prepareForBulletin adds the content view to the controller's
// view and uses self(), so the view must be set and the object already be owned by a shared_ptr.
std::shared_ptr<TMBCRemoteMessageBodyServerViewController> TMBCRemoteMessageBodyServerViewController::createWithHost(
    const std::shared_ptr<TMBCRemoteMessageBodyHost> &host) {
    auto c = std::make_shared<TMBCRemoteMessageBodyServerViewController>();
    c->host_ = host;
    c->mailService_ = mk::TMKMailService::messageUpdatesClient();
    c->setView(ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel,
                                    ui::UIScreen::mainScreen()->bounds()));
    c->prepareForBulletin();
    mailLog().notice("View controller created. Waiting for Message ID to show...");
    return c;
}

// The content view can outlive the controller, for example when the delayed block of a fake
// message still holds it, so it is detached here.
TMBCRemoteMessageBodyServerViewController::~TMBCRemoteMessageBodyServerViewController() {
    if (contentView_) contentView_->setDelegate(nullptr);
    mailLog().notice("View controller dealloc'ed.");
}

// Works only while a shared_ptr owns the object, so it must not be called from the constructor or
// the destructor.
std::shared_ptr<TMBCRemoteMessageBodyServerViewController> TMBCRemoteMessageBodyServerViewController::self() {
    return std::static_pointer_cast<TMBCRemoteMessageBodyServerViewController>(shared_from_this());
}

// Runs work on the main thread and returns when it is done. On the main thread it calls straight
// through, because a sync onto the queue the caller already occupies would wait for itself.
void TMBCRemoteMessageBodyServerViewController::onMain(
    const std::function<void(TMBCRemoteMessageBodyServerViewController &)> &work) {
    auto main = platform::dispatch::Queue::main();
    // The process's first thread is the main thread.
    if (main->isCurrent() || static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return work(*this);
    // The strong reference keeps the controller alive until the main queue has run the block.
    // Capturing work by reference is fine because sync does not return before that.
    auto me = self();
    main->sync([&] { work(*me); });
}

// Translates the kit's message into what the content view takes. Without a message the result
// keeps the defaults of TMBCMessage: no sender, no subject, one recipient, unread.
TMBCMessage TMBCRemoteMessageBodyServerViewController::viewMessage() const {
    TMBCMessage m;
    if (!message_) return m;
    // An empty sender is left absent rather than copied, because the view shows NO_FROM for an
    // absent one but keeps an empty one empty. The subject is treated the same way.
    if (!message_->from.empty()) m.from = message_->from;
    if (!message_->subject.empty()) m.subject = message_->subject;
    // To and Cc count together: one address in each gives 2.
    m.recipientCount = message_->to.size() + message_->cc.size();
    m.status = message_->status;
    return m;
}

// Brings the controller back to its idle state. The flag makes repeated calls free: the first show
// after creation finds the work done and uses the waiting view, while a show during another
// bulletin replaces that bulletin's view and state.
void TMBCRemoteMessageBodyServerViewController::prepareForBulletin() {
    if (preparedForBulletin_) return;
    mailLog().notice("Preparing to show another bulletin in the future...");
    preparedForBulletin_ = true;
    if (contentView_) {
        // The old view may still have animations or queued callbacks; without a delegate they
        // can't reach the state of the next bulletin.
        contentView_->setDelegate(nullptr);
        contentView_->removeFromSuperview();
    }
    // Each reset makes a new view. Delayed blocks rely on this: they compare view pointers to
    // learn whether their bulletin is still the current one.
    contentView_ = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(),
                                                         "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    contentView_->setHidden(true);
    contentView_->setDelegate(self());
    if (auto v = view()) v->addSubview(contentView_);
    messageIdWaitingFor_.clear();
    message_.reset();
    shouldMarkMessageAsReadUponLoad_ = false;
    fallbackFrom_.clear();
    fallbackSubject_.clear();
    fallbackMessageSnippet_.clear();
    fallbackAccountId_.clear();
    renderingFallbackUI_ = false;
    contentToBeSynced_ = false;
    tallydDataReported_ = false;
    accountEmailAddresses_.clear();
    presentationMode_ = 0;
    // Between bulletins the controller does not listen to the service. Both show calls set the
    // delegate again.
    if (mailService_) mailService_->setDelegate(nullptr);
}

void TMBCRemoteMessageBodyServerViewController::
    showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
        const std::string &messageId, const std::string &from, const std::string &subject, const std::string &snippet,
        const std::string &accountId, bool contentToBeSynced) {
    // The reset must come before the fields are filled, as it clears the awaited identifier and
    // the fallback values. Clearing the flag afterwards lets the next reset do its work.
    prepareForBulletin();
    preparedForBulletin_ = false;
    mailLog().notice("Message ID to show received. Starting rendering... (Message Id: %s).", messageId);
    messageIdWaitingFor_ = messageId;
    contentToBeSynced_ = contentToBeSynced;
    // The delegate is set and the fallback stored before the request goes out, so that a quick
    // reply finds everything in place.
    mailService_->setDelegate(self());
    fallbackFrom_ = from;
    fallbackSubject_ = subject;
    fallbackMessageSnippet_ = snippet;
    fallbackAccountId_ = accountId;
    mailService_->requestMessageWithId(messageId);
}

void TMBCRemoteMessageBodyServerViewController::showFakeMessageWithIDFromSubjectMessageBody(
    const std::string &messageId, const std::string &from, const std::string &subject, const std::string &body) {
    // A fake bulletin leaves messageIdWaitingFor_ and the fallback fields empty, so an unrelated
    // service reply neither replaces its message nor starts the fallback.
    prepareForBulletin();
    preparedForBulletin_ = false;
    mailLog().notice("Showing fake message. Not pre-rendered (Message Id: %s).", messageId);
    // The random account identifier keeps account replies from matching this message and changing
    // the archive setting.
    message_ = fakeMessage(messageId, from, subject, newUUID(), body);
    contentToBeSynced_ = true;
    // Marking the report as already sent keeps fake bulletins out of the usage figures, since
    // reportTallydDataIfNeeded then returns at once.
    tallydDataReported_ = true;
    mailService_->setDelegate(self());
    contentView_->setUpWithMessageRealIconResolveNames(viewMessage(), contentToBeSynced_, false);
    std::weak_ptr<TMBCRemoteMessageBodyServerViewController> weak = self();
    auto view = contentView_;
    platform::dispatch::Queue::main()->after(std::chrono::seconds(1), [weak, view, messageId, body] {
        auto c = weak.lock();
        // Within that second another bulletin may have taken over. It has a different view, so the
        // text of the fake message is dropped instead of landing in the wrong notification.
        if (!c || c->contentView_ != view) return;
        view->hideLoadingSpinner();
        c->renderContent(fakeContent(messageId, body));
    });
}

void TMBCRemoteMessageBodyServerViewController::setPresentationMode(uint64_t mode) {
    mailLog().notice("Requested to present mode: %lu.", static_cast<unsigned long>(mode));
    presentationMode_ = mode;
    // The mode is applied before the view is unhidden, so the view never becomes visible in its
    // earlier look.
    contentView_->setPresentationMode(mode);
    contentView_->setHidden(false);
}

void TMBCRemoteMessageBodyServerViewController::animateInLongLookWithDuration(double seconds) {
    mailLog().notice("Animating in long look.");
    presentationMode_ = 1;
    std::weak_ptr<TMBCRemoteMessageBodyServerViewController> weak = self();
    // The weak reference lets the controller go away during the animation; the completion then
    // does nothing.
    contentView_->animateInLongLookWithDurationCompletion(seconds, [weak](bool finished) {
        auto c = weak.lock();
        if (!c) return;
        if (auto h = c->host()) h->longLookAnimatedIn(finished);
        // Sent at the end of the animation, so the report describes what is on screen then: if
        // real content replaced the fallback meanwhile, it counts as local content.
        c->reportTallydDataIfNeeded();
    });
    contentView_->setHidden(false);
}

void TMBCRemoteMessageBodyServerViewController::animateDismissLongLook() {
    mailLog().notice("Animating dismiss long look.");
    presentationMode_ = 1;
    std::weak_ptr<TMBCRemoteMessageBodyServerViewController> weak = self();
    // A bulletin shown while this one leaves has a content view of its own:
    // the end of this dismissal must not clear it.
    std::weak_ptr<TMBCNotificationContentView> dismissed = contentView_;
    contentView_->animateDismissLongLookWithCompletion([weak, dismissed](bool finished) {
        auto c = weak.lock();
        if (!c) return;
        if (auto h = c->host()) h->longLookDismissed(finished);
        // The reset waits for the next turn of the main queue, after the host has heard of the
        // dismissal. If the host shows another message by then, contentView_ has changed and the
        // reset is skipped.
        platform::dispatch::Queue::main()->async([weak, dismissed] {
            auto again = weak.lock();
            if (again && again->contentView_ == dismissed.lock()) again->prepareForBulletin();
        });
    });
}

// Has three outcomes. With real content on display the unread bit is removed and sent at once;
// with content that the kit does not report as displayed nothing happens; with no content, or just
// the fallback, the wish is kept until real content has rendered.
void TMBCRemoteMessageBodyServerViewController::markMessageAsRead() {
    if (contentView_->hasMessageContent() && !renderingFallbackUI_) {
        if (!contentView_->contentBeingDisplayed() || !message_) {
            mailLog().notice("Message won't be marked as read.");
            return;
        }
        mailLog().notice("Marking message as read as requested by Client Factory.");
        // The bit is cleared first because the service is handed the message itself, and so reads
        // the new status from it.
        message_->removeState(mk::kTMKMessageStateUnread);
        mailService_->updateStatusOfMessages({*message_});
        return;
    }
    // Picked up by notificationContentViewDidRenderMessageContent and dropped by the next reset.
    shouldMarkMessageAsReadUponLoad_ = true;
}

// Does nothing once content or the fallback is up. Otherwise it shows the fallback, and if there
// is none asks the host to dismiss.
void TMBCRemoteMessageBodyServerViewController::notifyForcingDisplay() {
    if (contentView_->hasMessageContent() || renderingFallbackUI_) return;
    mailLog().error("Client is forcing display. Trying to render fallbackUI, or requesting a dismiss if we're not "
                    "showing anything.");
    if (!renderFallbackIfPossible())
        if (auto h = host()) h->dismissIfNotYetShowing();
}

// The second half of a reply to several recipients: the host was asked for the kind of reply and
// returns the choice here.
void TMBCRemoteMessageBodyServerViewController::respondWithSelectedReplyOption(int64_t sendingType) {
    presentComposeViewControllerForSendingType(sendingType);
}

// ---- loading and rendering ----

void TMBCRemoteMessageBodyServerViewController::messageLoaded() {
    // message_ must be set before this is called; both callers assign it just before.
    mailLog().notice("Message Loaded (Message Id: %s).", message_->messageId);
    // The reply brings the account's archive-or-trash setting and its addresses, which the message
    // itself does not carry.
    mailService_->requestAccounts();
    contentView_->setUpWithMessageRealIconResolveNames(viewMessage(), contentToBeSynced_, true);
    const std::string id = message_->messageId;
    if (auto content = mk::TMKContentStore::sharedStore().contentForMessageId(id)) return renderContent(*content);
    mailLog().notice("Content has not been received yet. Waiting... (Message Id: %s).", id);
    renderFallbackIfPossible();
    std::weak_ptr<TMBCRemoteMessageBodyServerViewController> weak = self();
    // A second look one turn later catches content stored just after the first look. The
    // identifier was copied, so the block can tell whether the same message is still current
    // before it replaces the fallback.
    platform::dispatch::Queue::main()->async([weak, id] {
        auto c = weak.lock();
        if (!c || !c->message_ || c->message_->messageId != id) return;
        if (auto content = mk::TMKContentStore::sharedStore().contentForMessageId(id)) c->renderContent(*content);
    });
}

// Shows real content in place of the fallback or the spinner. On success the host hears of it
// through notificationContentViewDidRenderMessageContent; the failure branch tells the host
// directly.
void TMBCRemoteMessageBodyServerViewController::renderContent(const mk::TMKMessageContent &content) {
    auto text = mk::unarchiveMessageText(content.textData);
    if (!text) {
        // Text data that does not unarchive is shown as a download failure.
        mailLog().error("Content of message %s does not unarchive. Rendering content download failure.",
                        content.messageId);
        renderingFallbackUI_ = false;
        contentView_->showContentDownloadFailure();
        if (auto h = host()) h->messageRendered();
        return;
    }
    // Must be cleared before the text is set, because the render callback reads this flag to tell
    // real content from the fallback.
    renderingFallbackUI_ = false;
    contentView_->hideLoadingSpinner();
    contentView_->setResolveNames(true);
    contentView_->setMessageContentText(content.messageId, *text);
}

// Shows what the bulletin itself brought while the real message or content is awaited. One filled
// field among sender, subject and snippet is enough; with all three empty it returns false and
// changes nothing.
bool TMBCRemoteMessageBodyServerViewController::renderFallbackIfPossible() {
    if (fallbackFrom_.empty() && fallbackSubject_.empty() && fallbackMessageSnippet_.empty()) return false;
    mailLog().notice("Rendering fallback UI... (Message Id: %s).", message_ ? message_->messageId : std::string());
    // A message already received is kept. Otherwise one is built under the awaited identifier, so
    // that content, updates and deletions reported for that identifier are accepted.
    if (!message_)
        message_ = fakeMessage(messageIdWaitingFor_, fallbackFrom_, fallbackSubject_, fallbackAccountId_,
                               fallbackMessageSnippet_);
    contentView_->setUpWithMessageRealIconResolveNames(viewMessage(), contentToBeSynced_, false);
    renderingFallbackUI_ = true;
    // While content is to be synced, two line breaks lengthen the text, which leaves room at the
    // bottom where the view places its spinner: a snippet "Hi" becomes "Hi" and two line breaks.
    const std::string body = fallbackMessageSnippet_ + (contentToBeSynced_ ? "\n\n" : "");
    auto content = fakeContent(messageIdWaitingFor_, body);
    contentView_->setMessageContentText(content.messageId, body);
    // Without an account identifier the accounts handler would ignore the reply, so none is
    // requested.
    if (!fallbackAccountId_.empty()) mailService_->requestAccounts();
    return true;
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidRenderMessageContent(
    TMBCNotificationContentView *view) {
    // A callback queued by the view of an earlier bulletin is ignored.
    if (view != contentView_.get()) return;
    if (!renderingFallbackUI_) {
        if (shouldMarkMessageAsReadUponLoad_) {
            // Cleared before the call because markMessageAsRead may set the flag again when it has
            // to wait, and that must not be overwritten.
            shouldMarkMessageAsReadUponLoad_ = false;
            markMessageAsRead();
        }
        contentView_->hideLoadingSpinner();
        if (auto h = host()) h->messageRendered();
    } else if (contentToBeSynced_) {
        // The fallback is provisional here, so the spinner shows and the host is not yet told that
        // the message has rendered.
        contentView_->showLoadingSpinner();
    } else if (auto h = host()) {
        h->messageRendered();
    }
}

// ---- the mail service ----

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidReplyWithMessage(mk::TMKMailService *,
                                                                                   const mk::TMKMessage &m) {
    // Accepts just the awaited message. Any other reply leaves the identifier in place, so the
    // message can still arrive through tikoMailServiceDidAddNewMessage, and the fallback fills the
    // gap.
    onMain([m](auto &c) {
        if (!c.messageIdWaitingFor_.empty() && m.messageId == c.messageIdWaitingFor_) {
            // An empty identifier means the message has arrived; the usage report derives its
            // messageSynced value from this.
            c.messageIdWaitingFor_.clear();
            // Read before the assignment below, after which message_ is set in any case.
            const bool first = !c.message_;
            c.message_ = m;
            if (first) c.messageLoaded();
            return;
        }
        mailLog().notice("Message has not been received yet. Waiting... (Message Id: %s).", c.messageIdWaitingFor_);
        c.renderFallbackIfPossible();
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidAddNewMessage(mk::TMKMailService *,
                                                                                const mk::TMKMessage &m) {
    onMain([m](auto &c) {
        if (c.messageIdWaitingFor_.empty() || m.messageId != c.messageIdWaitingFor_) return;
        c.messageIdWaitingFor_.clear();
        const bool first = !c.message_;
        c.message_ = m;
        if (first) c.messageLoaded();
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidReplyWithAccountsError(
    mk::TMKMailService *, const std::vector<mk::TMKAccount> &accounts, const std::optional<std::string> &) {
    // The error is not looked at: a reply without a matching account changes nothing, and the view
    // keeps its current setting.
    onMain([accounts](auto &c) {
        if (!c.message_ || c.message_->accountId.empty()) return;
        for (const auto &a : accounts) {
            if (a.accountId != c.message_->accountId) continue;
            c.contentView_->setShouldArchive(a.archiveInsteadOfTrash);
            // Kept for reply-all, where these addresses are excluded from the recipients.
            c.accountEmailAddresses_ = a.emailAddresses;
            if (auto h = c.host()) h->accountAddressesUpdated(a.emailAddresses);
            return;
        }
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidUpdateMessage(mk::TMKMailService *,
                                                                                const mk::TMKMessage &m) {
    onMain([m](auto &c) {
        if (!c.message_ || m.messageId != c.message_->messageId) return;
        mailLog().notice("Message updated. (Message Id: %s - Status: %lu).", m.messageId,
                         static_cast<unsigned long>(m.status));
        c.message_ = m;
        c.contentView_->setCurrentMessageStatus(m.status);
        // The message is no longer unread, for example because it was read elsewhere, so a
        // notification not yet on screen has no purpose. A change that leaves it unread, such as a
        // new flag, does not dismiss.
        if (!m.hasState(mk::kTMKMessageStateUnread))
            if (auto h = c.host()) h->dismissIfNotYetShowing();
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidDeleteMessageWithId(mk::TMKMailService *,
                                                                                      const std::string &id) {
    onMain([id](auto &c) {
        if (!c.message_ || id != c.message_->messageId) return;
        mailLog().notice("Message deleted. (Message Id: %s).", id);
        if (auto h = c.host()) h->dismissIfNotYetShowing();
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidUpdateAccount(mk::TMKMailService *,
                                                                                const mk::TMKAccount &a) {
    onMain([a](auto &c) {
        if (!c.message_ || a.accountId != c.message_->accountId) return;
        mailLog().notice("Account updated. (Account Id: %s).", a.accountId);
        c.contentView_->setShouldArchive(a.archiveInsteadOfTrash);
        if (auto h = c.host()) h->accountAddressesUpdated(a.emailAddresses);
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidReceiveContentForMessageWithId(
    mk::TMKMailService *, const std::string &id) {
    onMain([id](auto &c) {
        if (!c.message_ || id != c.message_->messageId) return;
        // The service passes just the identifier; the content itself is taken from the shared
        // store. If it is not there, the display stays as it is.
        auto content = mk::TMKContentStore::sharedStore().contentForMessageId(id);
        if (!content) return;
        mailLog().notice("Received content. Starting to render notification... (Message Id: %s).", id);
        c.renderContent(*content);
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidReplyWithMessageContentLoadFailedForMessageWithId(
    mk::TMKMailService *, const std::string &id) {
    onMain([id](auto &c) {
        if (!c.message_ || id != c.message_->messageId) return;
        mailLog().notice("Rendering content download failure. (Message Id: %s).", id);
        // Cleared so that later steps, such as the usage report, no longer treat the display as
        // the fallback.
        c.renderingFallbackUI_ = false;
        c.contentView_->showContentDownloadFailure();
        if (auto h = c.host()) h->messageRendered();
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidReceiveImageAttachmentForMessageWithIdContentId(
    mk::TMKMailService *, const std::string &id, const std::string &contentId) {
    onMain([id, contentId](auto &c) {
        if (!c.message_ || id != c.message_->messageId) return;
        mailLog().notice("Rendering attachment that has just been received. (Message Id: %s - ContentId: %s).", id,
                         contentId);
        c.contentView_->attachmentDidArriveWithContentId(contentId);
    });
}

void TMBCRemoteMessageBodyServerViewController::tikoMailServiceDidReportSendingComposedMessageStartedWithIdReferenceMessageId(
    mk::TMKMailService *, const std::string &, const std::string &reference) {
    // Replies and forwards to other messages are filtered out by the identifier of the message
    // they refer to.
    onMain([reference](auto &c) {
        if (!c.message_ || reference != c.message_->messageId) return;
        mailLog().notice("Reply/forward to the current message started. Notifying UI Pluggin. (Reference message Id: "
                         "%s).",
                         reference);
        if (auto h = c.host()) h->sendingRelatedToCurrentMessageStarted();
    });
}

// ---- the content view ----

void TMBCRemoteMessageBodyServerViewController::report(int64_t action) {
    mk::TMKUsageReporter::sharedReporter().reportNotificationAction(action);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidTapIconInHeaderView(
    TMBCNotificationContentView *) {
    mailLog().notice("Did tap icon in header view.");
    if (auto h = host()) h->iconTapped();
    report(kTMBCActionIconTapped);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidTapQuickLookInHeaderView(
    TMBCNotificationContentView *) {
    mailLog().notice("Did tap quick look in header view.");
    if (auto h = host()) h->quickLookTapped();
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidTapLongLookContent(
    TMBCNotificationContentView *) {
    mailLog().notice("Did tap long look content in header view.");
    if (auto h = host()) h->longLookContentTapped();
    report(kTMBCActionLongLookContentTapped);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidScrollToYPosition(
    TMBCNotificationContentView *, ui::CGFloat y) {
    if (auto h = host()) h->scrolledToPosition(y);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidEndScrollingAtYPosition(
    TMBCNotificationContentView *, ui::CGFloat y) {
    if (auto h = host()) h->scrollingEndedAtPosition(y);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewWillBeginDragging(
    TMBCNotificationContentView *) {
    if (auto h = host()) h->draggingWillBegin();
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidRequestReplyActions(
    TMBCNotificationContentView *) {
    // One To address gives 1 and opens the composer for a plain reply; one To and one Cc give 2,
    // and the host is asked to offer the choice, which returns through
    // respondWithSelectedReplyOption.
    const size_t recipients = message_ ? message_->to.size() + message_->cc.size() : 0;
    if (recipients < 2) return presentComposeViewControllerForSendingType(mk::kTMKSendingTypeReply);
    if (auto h = host()) h->replyOptionsRequestedForSeveralRecipients();
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidMarkMessageAsRead(
    TMBCNotificationContentView *) {
    mailLog().notice("Did mark as read.");
    // If the bit is already clear no update is sent, yet the host still hears that the action was
    // carried out, as the wearer did choose it.
    removeMessageState(mk::kTMKMessageStateUnread);
    if (auto h = host()) h->actionExecuted();
    report(kTMBCActionMarkedRead);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidMarkMessageAsUnread(
    TMBCNotificationContentView *) {
    mailLog().notice("Did mark as unread.");
    addMessageState(mk::kTMKMessageStateUnread);
    if (auto h = host()) h->actionExecuted();
    report(kTMBCActionMarkedUnread);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidFlagMessage(TMBCNotificationContentView *) {
    mailLog().notice("Did flag message.");
    addMessageState(mk::kTMKMessageStateFlagged);
    // Flagging also counts as reading. An unread, unflagged message therefore causes two status
    // updates, one for each bit.
    removeMessageState(mk::kTMKMessageStateUnread);
    if (auto h = host()) h->actionExecuted();
    report(kTMBCActionFlagged);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidUnflagMessage(
    TMBCNotificationContentView *) {
    mailLog().notice("Did unflag message.");
    removeMessageState(mk::kTMKMessageStateFlagged);
    if (auto h = host()) h->actionExecuted();
    report(kTMBCActionUnflagged);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidTrashMessage(
    TMBCNotificationContentView *) {
    mailLog().notice("Did trash message.");
    deleteMessageWithDeletionState(mk::kTMKMessageDeletionStateTrashed);
    if (auto h = host()) h->actionExecuted();
    report(kTMBCActionTrashed);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidArchiveMessage(
    TMBCNotificationContentView *) {
    mailLog().notice("Did archive message.");
    deleteMessageWithDeletionState(mk::kTMKMessageDeletionStateArchived);
    if (auto h = host()) h->actionExecuted();
    report(kTMBCActionArchived);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidDismissInActionMenu(
    TMBCNotificationContentView *) {
    mailLog().notice("Did dismiss in action menu.");
    if (auto h = host()) h->dismissedInActionMenu();
    report(kTMBCActionDismissedInActionMenu);
}

void TMBCRemoteMessageBodyServerViewController::notificationContentViewDidDismissDragging(
    TMBCNotificationContentView *) {
    mailLog().notice("User did dismiss by dragging Notification Content View.");
    // The reset comes before the host is told: should the host show the next message from within
    // its callback, a reset afterwards would wipe that new bulletin.
    prepareForBulletin();
    if (auto h = host()) h->dismissedByDragging();
    report(kTMBCActionDismissedByDragging);
}

// Sends an update just when the bit really changes; without a message, or with the bit already
// set, it does nothing.
void TMBCRemoteMessageBodyServerViewController::addMessageState(uint64_t bit) {
    if (!message_ || message_->hasState(bit)) return;
    message_->addState(bit);
    mailService_->updateStatusOfMessages({*message_});
    mailLog().notice("User UPDATED message (Id: %s). Added state: %lu.", message_->messageId,
                     static_cast<unsigned long>(bit));
}

void TMBCRemoteMessageBodyServerViewController::removeMessageState(uint64_t bit) {
    if (!message_ || !message_->hasState(bit)) return;
    message_->removeState(bit);
    mailService_->updateStatusOfMessages({*message_});
    mailLog().notice("User UPDATED message (Id: %s). Removed state: %lu.", message_->messageId,
                     static_cast<unsigned long>(bit));
}

void TMBCRemoteMessageBodyServerViewController::deleteMessageWithDeletionState(uint64_t state) {
    if (!message_) return;
    // The state travels with the message and is what tells the service's delete call whether to
    // trash or to archive.
    message_->addState(state);
    mailService_->deleteMessages({*message_});
    // The subject is the wearer's mail: the line names the message only.
    mailLog().notice("User DELETED message (Id: %s) with state: %lu.", message_->messageId,
                     static_cast<unsigned long>(state));
}

// Opens the composer for the current message, or without a reference if there is none. The outcome
// reaches the host later on the main queue: a cancelled composer as composerCancelled, a completed
// one as actionExecuted.
void TMBCRemoteMessageBodyServerViewController::presentComposeViewControllerForSendingType(int64_t sendingType) {
    mk::TMKComposeRequest request;
    request.sendingType = sendingType;
    if (message_) request.reference = *message_;
    if (sendingType == mk::kTMKSendingTypeReplyAll) request.replyAllExclusions = accountEmailAddresses_;
    std::weak_ptr<TMBCRemoteMessageBodyServerViewController> weak = self();
    mk::presentComposer(request, [weak](bool cancelled) {
        // The hop to the main queue means the host is never called from whatever thread the
        // composer answers on.
        platform::dispatch::Queue::main()->async([weak, cancelled] {
            auto c = weak.lock();
            if (!c) return;
            if (auto h = c->host()) cancelled ? h->composerCancelled() : h->actionExecuted();
        });
    });
}

void TMBCRemoteMessageBodyServerViewController::reportTallydDataIfNeeded() {
    if (tallydDataReported_) return;
    mk::TMKRenderedNotificationReport r;
    r.localContent = !renderingFallbackUI_;
    r.mailboxSynced = contentToBeSynced_;
    // For example, a fallback shown while the real message is still awaited gives localContent
    // false and messageSynced false.
    r.messageSynced = messageIdWaitingFor_.empty();
    r.contentDownloaded = !fallbackMessageSnippet_.empty();
    mailLog().notice("Sending logs to tallyd (Message Id: %s - Local Content: %d - Mailbox Synced: %d - Message "
                     "Synced: %d - Content Downloaded: %d).",
                     message_ ? message_->messageId : std::string(), r.localContent ? 1 : 0, r.mailboxSynced ? 1 : 0,
                     r.messageSynced ? 1 : 0, r.contentDownloaded ? 1 : 0);
    mk::TMKUsageReporter::sharedReporter().reportRenderedNotification(r);
}

}  // namespace notifications
