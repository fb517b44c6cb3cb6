/*
 * Drives a mail notification through two looks: a quick look with the header alone, and a long
 * look with the message text, a platter behind it and an action menu as its footer. initWithFrame
 * builds the views and has to run first; setUpWithMessageRealIconResolveNames then fills in the
 * message and connects the header. The message scroll view copies its offset to the background
 * one, whose offset decides the pull-down to dismiss. Menu rows call back by selector name and end
 * at the delegate, as taps and scrolling do. Changes of status or displayed content rebuild the
 * menu, and a new content size moves the platter.
 */
#include "notifications/mail/tmbc_notification_content_view.h"

#include <algorithm>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/mailkit/mail_kit.h"
#include "platform/ui/screen_sizes.h"

namespace notifications {

namespace ui = platform::ui;
namespace shell = platform::shell;
namespace mk = platform::mailkit;
using platform::runtime::Id;
using platform::runtime::sendSuper;
using namespace platform::runtime::literals;

namespace {

// The toolkit's fast deceleration.
constexpr ui::CGFloat kFastDecelerationRate = 0.99f;
constexpr auto kFlexibleSize = ui::UIViewAutoresizingFlexibleWidth | ui::UIViewAutoresizingFlexibleHeight;

// The handle is created on first use and deliberately not deleted, so it can still be used by code
// that runs while static objects are being destroyed.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.InboxAlertHost", "contentview");
    return *h;
}

std::shared_ptr<shell::WUISBulletinLongLookLayoutAttributes> attributes() {
    return shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
}

}  // namespace

// Ties selector names to methods. The strings must match those used elsewhere in this code:
// makeItem stores names such as "_replyMessage:", and the tap recognizer is given
// "didTapContent:". A name changed in one place alone would leave its action without a method.
// Some methods serve two selectors, one for each look, because both show the same title or colour.
PLATFORM_RUNTIME_REGISTER(TMBCNotificationContentView) {
    c.method<&TMBCNotificationContentView::initWithFrame>("initWithFrame:");
    c.method<&TMBCNotificationContentView::scrollViewDidScroll>("scrollViewDidScroll:");
    c.method<&TMBCNotificationContentView::scrollViewWillBeginDragging>("scrollViewWillBeginDragging:");
    c.method<&TMBCNotificationContentView::scrollViewWillEndDraggingWithVelocityTargetContentOffset>(
        "scrollViewWillEndDragging:withVelocity:targetContentOffset:");
    c.method<&TMBCNotificationContentView::scrollViewDidEndDraggingWillDecelerate>("scrollViewDidEndDragging:willDecelerate:");
    c.method<&TMBCNotificationContentView::scrollViewDidEndDecelerating>("scrollViewDidEndDecelerating:");
    c.method<&TMBCNotificationContentView::_replyMessage>("_replyMessage:");
    c.method<&TMBCNotificationContentView::_markMessageAsRead>("_markMessageAsRead:");
    c.method<&TMBCNotificationContentView::_markMessageAsUnread>("_markMessageAsUnread:");
    c.method<&TMBCNotificationContentView::_flagMessage>("_flagMessage:");
    c.method<&TMBCNotificationContentView::_unflagMessage>("_unflagMessage:");
    c.method<&TMBCNotificationContentView::_archiveMessage>("_archiveMessage:");
    c.method<&TMBCNotificationContentView::_trashMessage>("_trashMessage:");
    c.method<&TMBCNotificationContentView::layoutSubviews>("layoutSubviews");
    c.method<&TMBCNotificationContentView::titleForHeaderView>("titleForHeaderView:");
    c.method<&TMBCNotificationContentView::whiteForHeaderView>("titleColorForHeaderView:");
    c.method<&TMBCNotificationContentView::whiteForHeaderView>("longLookTitleColorForHeaderView:");
    c.method<&TMBCNotificationContentView::mailForHeaderView>("subtitleForHeaderView:");
    c.method<&TMBCNotificationContentView::mailForHeaderView>("longLookTitleForHeaderView:");
    c.method<&TMBCNotificationContentView::subtitleColorForHeaderView>("subtitleColorForHeaderView:");
    c.method<&TMBCNotificationContentView::iconForHeaderView>("iconForHeaderView:");
    c.method<&TMBCNotificationContentView::didTapIconInHeaderView>("didTapIconInHeaderView:");
    c.method<&TMBCNotificationContentView::didTapQuickLookInHeaderView>("didTapQuickLookInHeaderView:");
    c.method<&TMBCNotificationContentView::didTapContent>("didTapContent:");
    c.method<&TMBCNotificationContentView::gestureRecognizerShouldReceiveTouch>("gestureRecognizer:shouldReceiveTouch:");
    c.method<&TMBCNotificationContentView::_handleMessageRenderedNotification>("_handleMessageRenderedNotification:");
    c.method<&TMBCNotificationContentView::crownInputSequencer>("crownInputSequencer");
    c.method<&TMBCNotificationContentView::bulletinActionMenuDidSelectMenuItem>("bulletinActionMenu:didSelectItem:");
    c.method<&TMBCNotificationContentView::didDismissBulletinActionMenuFromMenu>("didDismissBulletinActionMenu:");
}

// The message content view may be held elsewhere and outlive this object, so its delegate is
// cleared first. The observer is removed by raw pointer because shared_from_this can no longer be
// used once destruction has begun.
TMBCNotificationContentView::~TMBCNotificationContentView() {
    if (messageContentView_) messageContentView_->setMessageContentViewDelegate(nullptr);
    ui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this);
}

// Builds the view tree back to front: the background scroll view with chevron, platter and header,
// then the message content view above it. The object must already be owned by a shared pointer,
// since shared_from_this is called on the way. Platter and message text start at alpha 0, so the
// header is what shows until a long look is prepared and configured.
Id TMBCNotificationContentView::initWithFrame(ui::CGRect frame) {
    Id self = sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    if (!self) return nullptr;
    auto layout = attributes();
    const ui::CGRect b = bounds();
    setBackgroundColor(ui::UIColor::clearColor());

    backgroundScrollView_ = ui::make<ui::UIScrollView>(ui::UIScrollView::runtimeClass(), "initWithFrame:"_sel, b);
    backgroundScrollView_->setContentSize(b.size);
    backgroundScrollView_->setAutoresizingMask(kFlexibleSize);
    backgroundScrollView_->setAlwaysBounceVertical(true);
    backgroundScrollView_->setDecelerationRate(kFastDecelerationRate);
    backgroundScrollView_->setBackgroundColor(ui::UIColor::clearColor());
    backgroundScrollView_->setDelegate(self);
    addSubview(backgroundScrollView_);

    topChevronView_ = ui::make<shell::WUISAlertChevronView>(shell::WUISAlertChevronView::runtimeClass(), "initWithFrame:"_sel,
                                                            ui::CGRectZero);
    // The chevron is centred and lies just above the top edge of the scrolled content, so it comes
    // into view when the content is pulled down. For a width of 200 and a chevron 30 wide, x is
    // 100 - 15 = 85.
    const ui::CGSize chevron = topChevronView_->chevronSize();
    topChevronView_->setFrame(ui::CGRectMake(b.size.width * 0.5 - chevron.width / 2, -chevron.height, chevron.width,
                                             chevron.height));
    topChevronView_->setAccessibilityLabel(shell::WUISLocalizedString("ALERT_CHEVRON_DISMISS_LABEL", "Alert"));
    topChevronView_->setDirection(1);
    topChevronView_->setAlpha(layout->defaultChevronAlpha());
    topChevronView_->setAutoresizingMask(ui::UIViewAutoresizingFlexibleLeftMargin |
                                         ui::UIViewAutoresizingFlexibleRightMargin);
    backgroundScrollView_->addSubview(topChevronView_);

    const ui::CGFloat inset = layout->platterLeftRightInset();
    backgroundPlatterContainer_ = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel,
                                                       ui::CGRectMake(inset, 0, frame.size.width - 2 * inset, frame.size.height));
    backgroundPlatterContainer_->setAlpha(0);
    backgroundPlatterContainer_->setAutoresizingMask(ui::UIViewAutoresizingFlexibleWidth);
    backgroundScrollView_->addSubview(backgroundPlatterContainer_);
    // The platter starts h above its container and is h taller, so their bottom edges agree. With
    // h = 30 and a container 200 high it runs from -30 to 200, and the extra strip lies behind the
    // header once _updateLayout has moved the container below it.
    const ui::CGFloat h = layout->headerPlatterHeight();
    const ui::CGRect container = backgroundPlatterContainer_->bounds();
    backgroundPlatter_ = ui::make<shell::WUISAlertPlatterView>(
        shell::WUISAlertPlatterView::runtimeClass(), "initWithFrame:roundedCorners:color:"_sel,
        ui::CGRectMake(container.origin.x, container.origin.y - h, container.size.width, container.size.height + h),
        shell::kWUISPlatterCornerAll, std::shared_ptr<ui::UIColor>());
    backgroundPlatter_->setAutoresizingMask(kFlexibleSize);
    backgroundPlatterContainer_->addSubview(backgroundPlatter_);

    headerView_ = ui::make<shell::WUISAlertHeaderView>(shell::WUISAlertHeaderView::runtimeClass(), "initWithFrame:"_sel, b);
    headerView_->setAutoresizingMask(kFlexibleSize);
    headerView_->setLongLookPlatterSourceView(backgroundPlatter_);
    backgroundScrollView_->addSubview(headerView_);

    const ui::CGFloat headerHeight = layout->idealLongLookHeaderHeight();
    // The spacer reserves room at the top of the message text for the header, which
    // _configureHeaderViewAfterLongLookAnimation later places there as a subview.
    auto spacer = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel,
                                       ui::CGRectMake(0, 0, b.size.width, headerHeight - 4));
    messageContentView_ = ui::make<mk::TMKMessageContentView>(mk::TMKMessageContentView::runtimeClass(),
                                                              "initWithFrame:headerSpacerView:"_sel, b, spacer);
    // The bottom inset is the menu offset plus 10.5. _updateLayout adds the same 10.5 back when it
    // sizes the platter, so the two numbers have to change together.
    messageContentView_->setExtraTextContainerInsets({8, 5.5f, layout->actionMenuOffset() + 10.5f, 5.5f});
    messageContentView_->setMessageContentViewDelegate(
        std::static_pointer_cast<TMBCNotificationContentView>(shared_from_this()));
    messageContentView_->setAutoresizingMask(kFlexibleSize);
    messageContentView_->setDecelerationRate(kFastDecelerationRate);
    messageContentView_->setBackgroundColor(ui::UIColor::clearColor());
    messageContentView_->setShowsVerticalScrollIndicator(false);
    messageContentView_->setAlpha(0);
    messageContentView_->setDelegate(self);
    contentTapGestureRecognizer_ = ui::make<ui::UITapGestureRecognizer>(
        ui::UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel, self, std::string("didTapContent:"));
    contentTapGestureRecognizer_->setDelegate(self);
    messageContentView_->addGestureRecognizer(contentTapGestureRecognizer_);
    addSubview(messageContentView_);

    // Passing the content view as the object limits the observation to its own renderings; those
    // of another notification's content view do not arrive here.
    ui::QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        self, "_handleMessageRenderedNotification:", mk::kTMKMessageContentRenderedNotification, messageContentView_);
    // Both calls use the message content view, the second also the platter container and the
    // background scroll view, so they come after all of these exist.
    _reloadActionMenuIfNeeded();
    _updateLayout();
    return self;
}

// Needs initWithFrame to have run, as it uses the header view directly. The message fields are
// stored before the header gets its data source, so that whatever the header asks for, such as the
// title, is answered from this message. Message actions are offered just when the real icon is
// used; without it the menu loses its action items.
void TMBCNotificationContentView::setUpWithMessageRealIconResolveNames(const TMBCMessage &message, bool realIcon,
                                                                       bool resolveNames) {
    messageFrom_ = message.from;
    messageSubject_ = message.subject;
    multipleRecipients_ = message.recipientCount > 1;
    realIcon_ = realIcon;
    supportsMessageActions_ = realIcon;
    resolveNames_ = resolveNames;
    currentMessageStatus_ = message.status;
    headerView_->setDataSource(shared_from_this());
    headerView_->setDelegate(shared_from_this());
    _reloadActionMenuIfNeeded();
    _updateLayout();
}

// Falls back in steps: the contact's name if names are resolved and one is found, else the sender
// as given, else the placeholder. An empty sender still counts as given and is returned empty.
std::string TMBCNotificationContentView::_messageFromToDisplay() const {
    if (messageFrom_) {
        if (resolveNames_) {
            // The lookup result is kept together with the address it was made for. A failed lookup
            // is kept too, as an address with no name, so the header can ask repeatedly without a
            // new contact search. A different sender no longer matches the stored address and is
            // looked up afresh.
            if (!senderName_ || senderName_->first != *messageFrom_)
                senderName_.emplace(*messageFrom_, mk::preferredCompositeNameForAddress(*messageFrom_));
            if (senderName_->second) return *senderName_->second;
        }
        return *messageFrom_;
    }
    return mk::localizedString("NO_FROM");
}

int64_t TMBCNotificationContentView::headerIconVariant() const {
    const bool large = ui::deviceVariant() != 0;
    return realIcon_ ? (large ? 44 : 43) : (large ? 52 : 51);
}

// ---- the header ----

std::string TMBCNotificationContentView::titleForHeaderView(const Id &) { return _messageFromToDisplay(); }
std::string TMBCNotificationContentView::mailForHeaderView(const Id &) { return mk::localizedString("MAIL"); }
Id TMBCNotificationContentView::whiteForHeaderView(const Id &) { return ui::UIColor::whiteColor(); }
Id TMBCNotificationContentView::subtitleColorForHeaderView(const Id &) { return mk::mailPrimaryColor(); }

// The decoded icon is kept after the first success. An unknown application or missing icon data
// returns null without storing anything, so a later request tries again. The variant number is
// part of the image name, which keeps the names of different variants apart.
Id TMBCNotificationContentView::iconForHeaderView(const Id &) {
    if (icon_) return icon_;
    auto record = platform::appregistry::applicationForBundleID(kTMBCMailBundleIdentifier);
    if (!record) return nullptr;
    auto data = platform::appregistry::iconDataOfRecordForVariant(*record, headerIconVariant());
    if (!data) return nullptr;
    // Not kept when it does not decode: asked again next time.
    icon_ = ui::UIImage::imageWithPNGDataScaleName(*data, ui::mainScreenScale() > 0 ? ui::mainScreenScale() : 2,
                                                   "mail-icon-" + std::to_string(headerIconVariant()));
    return icon_;
}

void TMBCNotificationContentView::didTapIconInHeaderView(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidTapIconInHeaderView(this);
}

void TMBCNotificationContentView::didTapQuickLookInHeaderView(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidTapQuickLookInHeaderView(this);
}

// ---- the action menu ----

std::shared_ptr<ui::KUICActionItem> TMBCNotificationContentView::makeItem(const std::string &titleKey,
                                                                          const std::string &action, int64_t type) {
    auto item = ui::KUICActionItem::actionItemWithImageTitleTargetAction(nullptr, mk::localizedString(titleKey),
                                                                         shared_from_this(), action);
    item->setItemType(type);
    return item;
}

// Leaves the item alone if it already performs this action, so calling it on each refresh is
// cheap. Otherwise the new item takes the old one's position, and the row does not jump when, say,
// flag turns into unflag.
void TMBCNotificationContentView::replaceItem(std::shared_ptr<ui::KUICActionItem> &kept, const std::string &titleKey,
                                              const std::string &action, int64_t type) {
    if (kept && kept->action() == action) return;
    // A new item goes before the last one, which keeps the mark item at the end. Starting from
    // [reply, mark], flag is inserted at index 1, giving [reply, flag, mark]; delete then goes to
    // index 2, giving [reply, flag, delete, mark].
    size_t index = actionItems_.empty() ? 0 : actionItems_.size() - 1;
    if (kept) {
        auto it = std::find(actionItems_.begin(), actionItems_.end(), kept);
        if (it != actionItems_.end()) {
            index = static_cast<size_t>(it - actionItems_.begin());
            actionItems_.erase(it);
        }
    }
    kept = makeItem(titleKey, action, type);
    // The index is limited to the present size, since the erase above may have shortened the list.
    actionItems_.insert(actionItems_.begin() + static_cast<long>(std::min(index, actionItems_.size())), kept);
}

// Brings the list of items in line with the current flags while keeping items that still fit. Each
// kept pointer mirrors one entry of actionItems_, so an entry and its pointer have to be added and
// dropped together; a pointer left behind would stop the item from being made again.
void TMBCNotificationContentView::_refreshActionItems() {
    if (!supportsMessageActions_) {
        actionItems_.clear();
        replyItem_.reset();
        markAsActionItem_.reset();
        flagUnflagActionItem_.reset();
        deleteActionItem_.reset();
        return;
    }
    if (supportsReplyActions_) {
        if (!replyItem_) {
            // The reply item goes to the front whenever it returns, and its title depends on
            // whether the message had more than one recipient when the item was made.
            replyItem_ = makeItem(multipleRecipients_ ? "REPLY_BUTTON_MULTIPLE" : "REPLY_BUTTON_SINGLE", "_replyMessage:");
            actionItems_.insert(actionItems_.begin(), replyItem_);
        }
    } else if (replyItem_) {
        actionItems_.erase(std::remove(actionItems_.begin(), actionItems_.end(), replyItem_), actionItems_.end());
        replyItem_.reset();
    }
    // This item has to be in the list before the two replacements below, as they insert in front
    // of the last entry.
    if (!markAsActionItem_) {
        markAsActionItem_ = makeItem("MARK_AS_UNREAD_MENU_OPTION", "_markMessageAsUnread:");
        actionItems_.push_back(markAsActionItem_);
    }
    if (currentMessageStatus_ & kTMBCMessageStatusFlagged)
        replaceItem(flagUnflagActionItem_, "UNFLAG_MENU_OPTION", "_unflagMessage:", 0);
    else
        replaceItem(flagUnflagActionItem_, "FLAG_MENU_OPTION", "_flagMessage:", 0);
    if (shouldArchive_)
        replaceItem(deleteActionItem_, "ARCHIVE_MENU_OPTION", "_archiveMessage:", 0);
    else
        replaceItem(deleteActionItem_, "TRASH_MENU_OPTION", "_trashMessage:", 2);
}

// Refreshes the items, then rebuilds the menu rows from them. menuItems_ and actionItems_ must
// stay parallel, index by index, because a selected row is traced back to its item by position.
void TMBCNotificationContentView::_reloadActionMenuIfNeeded() {
    logger().debug("Reloading action menu...");
    const size_t before = actionItems_.size();
    _refreshActionItems();
    menuItems_.clear();
    std::vector<Id> rows;
    for (const auto &item : actionItems_) {
        menuItems_.push_back(
            shell::WUISBulletinActionMenuItem::itemWithTitleTargetAction(item->title(), item->target(), item->action()));
        rows.push_back(menuItems_.back());
    }
    const Id items = ui::arrayOf(std::move(rows));
    if (actionMenu_) {
        actionMenu_->setActionItems(items);
        // With the same number of rows the menu keeps its size, so a swapped title needs no new
        // footer. Going from three items to four, as when reply appears, passes on to the layout
        // below. A menu that has just been created is laid out in any case, even with no items.
        if (actionItems_.size() == before) return;
    } else {
        actionMenu_ = ui::make<shell::WUISBulletinActionMenu>(shell::WUISBulletinActionMenu::runtimeClass(),
                                                              "initWithActionItems:dismissItem:dismissText:"_sel,
                                                              items, true, std::string());
        actionMenu_->setDelegate(shared_from_this());
        actionMenuView_ = actionMenu_->tableView();
        actionMenuView_->setAutoresizingMask(ui::UIViewAutoresizingFlexibleWidth);
        logger().debug("Action menu recreated.");
    }
    // The table is laid out first so that contentSize reflects the new rows; the frame then takes
    // that size before the view is handed over as footer.
    actionMenuView_->layoutIfNeeded();
    const ui::CGRect old = actionMenuView_->frame();
    const ui::CGSize size = actionMenuView_->contentSize();
    actionMenuView_->setFrame(ui::CGRectMake(old.origin.x, old.origin.y, size.width, size.height));
    messageContentView_->setFooterView(actionMenuView_);
    ++menuLayouts_;
    logger().debug("Action menu re-layout.");
}

void TMBCNotificationContentView::bulletinActionMenuDidSelectItem(const std::shared_ptr<ui::KUICActionItem> &item) {
    if (item) item->perform();
}

// Finds the row by identity, not by title, and performs the action item at the same index. A row
// object from before the last reload matches nothing, and the selection is then ignored.
void TMBCNotificationContentView::bulletinActionMenuDidSelectMenuItem(const Id &, const Id &item) {
    for (size_t i = 0; i < menuItems_.size() && i < actionItems_.size(); ++i)
        if (Id(menuItems_[i]) == item) return bulletinActionMenuDidSelectItem(actionItems_[i]);
}

void TMBCNotificationContentView::didDismissBulletinActionMenuFromMenu(const Id &) { didDismissBulletinActionMenu(); }

void TMBCNotificationContentView::didDismissBulletinActionMenu() {
    if (auto d = delegate()) d->notificationContentViewDidDismissInActionMenu(this);
}

void TMBCNotificationContentView::_replyMessage(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidRequestReplyActions(this);
}
void TMBCNotificationContentView::_markMessageAsRead(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidMarkMessageAsRead(this);
}
void TMBCNotificationContentView::_markMessageAsUnread(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidMarkMessageAsUnread(this);
}
void TMBCNotificationContentView::_flagMessage(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidFlagMessage(this);
}
void TMBCNotificationContentView::_unflagMessage(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidUnflagMessage(this);
}
void TMBCNotificationContentView::_archiveMessage(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidArchiveMessage(this);
}
void TMBCNotificationContentView::_trashMessage(const Id &) {
    if (auto d = delegate()) d->notificationContentViewDidTrashMessage(this);
}

// Reply is offered while content is displayed and withdrawn otherwise. The menu is rebuilt just
// when that changes, so repeated calls with the same value cost nothing.
void TMBCNotificationContentView::setContentBeingDisplayed(bool displayed) {
    contentBeingDisplayed_ = displayed;
    if (supportsReplyActions_ == displayed) return;
    supportsReplyActions_ = displayed;
    _reloadActionMenuIfNeeded();
}

void TMBCNotificationContentView::setCurrentMessageStatus(uint64_t status) {
    if (status == currentMessageStatus_) return;
    currentMessageStatus_ = status;
    _reloadActionMenuIfNeeded();
}

void TMBCNotificationContentView::setShouldArchive(bool archive) {
    if (archive == shouldArchive_) return;
    shouldArchive_ = archive;
    _reloadActionMenuIfNeeded();
}

// ---- layout and the long look ----

void TMBCNotificationContentView::_updateLayout() {
    if (messageContentView_->alpha() == 1) backgroundScrollView_->setContentSize(messageContentView_->contentSize());
    const ui::CGFloat header = attributes()->idealLongLookHeaderHeight();
    ui::CGRect f = backgroundPlatterContainer_->frame();
    // The platter begins under the header. With a text height of 300, a header of 40 and a menu
    // offset of 12, the bottom inset is 22.5 and the height 300 - 40 - 22.5 + 10.5 = 248. The
    // platter then ends at 288, which is the menu offset above the end of the text. The lower
    // limit of 0 covers text shorter than the header.
    f.origin.y = header;
    // The platter ends under the text; the menu below it is the footer.
    f.size.height = std::max<ui::CGFloat>(0, messageContentView_->textContentHeight() - header -
                                                 messageContentView_->extraTextContainerInsets().bottom + 10.5f);
    backgroundPlatterContainer_->setFrame(f);
}

// Switches looks without animation. Mode 0 merely restores the header's quick look style; any
// other mode goes through the same prepare and configure steps as the animated change, in the same
// order, so both ways end in the same state.
void TMBCNotificationContentView::setPresentationMode(uint64_t mode) {
    if (mode == 0) {
        headerView_->setLayoutStyle(0);
        return;
    }
    _prepareAllViewsForLongLookAnimation();
    headerView_->setLayoutStyle(1);
    _configureContentViewsAfterLongLookAnimation();
    _configureHeaderViewAfterLongLookAnimation();
}

// Sets the starting state of the long look: text and platter are transparent and shifted by the
// animation offset, and the background is back at the top and no longer scrolls. Touches stay off
// until _configureHeaderViewAfterLongLookAnimation turns them on, so each call here must be
// followed by that one.
void TMBCNotificationContentView::_prepareAllViewsForLongLookAnimation() {
    const ui::CGFloat offset = attributes()->longLookContentAnimationOffset();
    messageContentView_->setAlpha(0);
    messageContentView_->setTransform(ui::CGAffineTransformMakeTranslation(0, offset));
    backgroundPlatterContainer_->setAlpha(0);
    backgroundScrollView_->setTransform(ui::CGAffineTransformMakeTranslation(0, offset));
    backgroundScrollView_->setContentOffset({0, 0});
    backgroundScrollView_->setScrollEnabled(false);
    // The header becomes a direct child of this view for the transition. Inside the background
    // scroll view it would be shifted along with it by the transform.
    headerView_->removeFromSuperview();
    addSubview(headerView_);
    setUserInteractionEnabled(false);
}

// Sets the end state of text and platter; in the animated paths this is run as the header's
// additional animations. From here on the background takes no touches of its own and just follows
// the message scroll view, which is why it needs the same content size.
void TMBCNotificationContentView::_configureContentViewsAfterLongLookAnimation() {
    messageContentView_->setTransform(ui::CGAffineTransformIdentity);
    messageContentView_->setAlpha(1);
    backgroundScrollView_->setTransform(ui::CGAffineTransformIdentity);
    backgroundPlatterContainer_->setAlpha(1);
    backgroundScrollView_->setUserInteractionEnabled(false);
    backgroundScrollView_->setContentSize(messageContentView_->contentSize());
}

// Moves the header into the message content view, on top of the room left by the spacer, so that
// it scrolls away with the text. This waits until the animation has finished, as the header is
// animated as a child of this view.
void TMBCNotificationContentView::_configureHeaderViewAfterLongLookAnimation() {
    headerView_->removeFromSuperview();
    headerView_->setFrame(ui::CGRectMake(0, 0, headerView_->frame().size.width, attributes()->idealLongLookHeaderHeight()));
    messageContentView_->addSubview(headerView_);
    setUserInteractionEnabled(true);
}

void TMBCNotificationContentView::animateInQuickLookWithDurationCompletion(double duration,
                                                                          std::function<void(bool)> completion) {
    headerView_->animateInQuickLookWithDurationCompletion(duration, completion);
}

void TMBCNotificationContentView::animateInLongLookWithDurationCompletion(double duration,
                                                                          std::function<void(bool)> completion) {
    _prepareAllViewsForLongLookAnimation();
    // The blocks are handed to the header, which this view owns. A strong capture would let the
    // two keep each other alive while the blocks are held. If this view is gone by then, the
    // configure steps are skipped but the caller's completion still runs.
    std::weak_ptr<ui::UIView> weak = std::static_pointer_cast<ui::UIView>(shared_from_this());
    headerView_->animateInLongLookWithDurationAdditionalAnimationsCompletion(
        duration,
        [weak] {
            if (auto self = std::static_pointer_cast<TMBCNotificationContentView>(weak.lock()))
                self->_configureContentViewsAfterLongLookAnimation();
        },
        [weak, completion](bool finished) {
            if (auto self = std::static_pointer_cast<TMBCNotificationContentView>(weak.lock()))
                self->_configureHeaderViewAfterLongLookAnimation();
            if (completion) completion(finished);
        });
}

// While the quick look is being dragged the change is put off, and _handleQuickLookDidEndScrolling
// starts it later. One request is remembered: a second call during the drag replaces the first
// completion, which is then not called.
void TMBCNotificationContentView::animateToLongLookWithCompletion(std::function<void(bool)> completion) {
    if (isDraggingQuickLook_) {
        animateToLongLookAnimationPending_ = true;
        animateToLongLookAnimationCompletionBlock_ = std::move(completion);
        return;
    }
    animateToLongLookAnimationPending_ = false;
    animateToLongLookAnimationCompletionBlock_ = nullptr;
    _prepareAllViewsForLongLookAnimation();
    std::weak_ptr<ui::UIView> weak = std::static_pointer_cast<ui::UIView>(shared_from_this());
    headerView_->animateToLongLookWithAdditionalAnimationsCompletion(
        [weak] {
            if (auto self = std::static_pointer_cast<TMBCNotificationContentView>(weak.lock()))
                self->_configureContentViewsAfterLongLookAnimation();
        },
        [weak, completion](bool finished) {
            if (auto self = std::static_pointer_cast<TMBCNotificationContentView>(weak.lock()))
                self->_configureHeaderViewAfterLongLookAnimation();
            if (completion) completion(finished);
        });
}

// Cancels a waiting change to the long look before dismissing, so that the end of a drag cannot
// bring it up again. The work runs later on the main queue; if the view is gone by that time, the
// block returns without calling the completion.
void TMBCNotificationContentView::animateDismissLongLookWithCompletion(std::function<void(bool)> completion) {
    animateToLongLookAnimationPending_ = false;
    animateToLongLookAnimationCompletionBlock_ = nullptr;
    std::weak_ptr<ui::UIView> weak = std::static_pointer_cast<ui::UIView>(shared_from_this());
    platform::dispatch::Queue::main()->async([weak, completion] {
        auto self = std::static_pointer_cast<TMBCNotificationContentView>(weak.lock());
        if (!self) return;
        self->setUserInteractionEnabled(false);
        auto menu = self->actionMenuView_;
        if (menu && menu->superview() == self->messageContentView_) {
            // The menu stays where it is seen while the text goes.
            ui::CGRect f = menu->frame();
            // Converts the menu's position from scrolled content to this view. A menu at y = 300
            // with the content scrolled by 120 is seen at 180, and that is where it is put back.
            f.origin.y -= self->messageContentView_->contentOffset().y;
            menu->removeFromSuperview();
            menu->setFrame(f);
            self->addSubview(menu);
        }
        shell::WUISBulletinDismissalAnimator::animateDismissalWithActionMenuHeaderViewContentViewsCompletion(
            menu, self->headerView_, {self->messageContentView_, self->backgroundScrollView_}, completion);
    });
}

void TMBCNotificationContentView::animateSlideDownDismissLongLookWithCompletion(std::function<void(bool)> completion) {
    animateToLongLookAnimationPending_ = false;
    animateToLongLookAnimationCompletionBlock_ = nullptr;
    std::weak_ptr<ui::UIView> weak = std::static_pointer_cast<ui::UIView>(shared_from_this());
    platform::dispatch::Queue::main()->async([weak, completion] {
        auto self = std::static_pointer_cast<TMBCNotificationContentView>(weak.lock());
        if (!self) return;
        self->setUserInteractionEnabled(false);
        shell::WUISSlideDownDismissalAnimator::animateWithScrollViewFadingViewCompletion(self->messageContentView_, self,
                                                                                         completion);
    });
}

// ---- scrolling and the pull-down ----

bool TMBCNotificationContentView::_draggedPastTopActionThreshold() const {
    return backgroundScrollView_->contentOffset().y < -attributes()->swipeToDismissThreshold();
}

// Acts just when the threshold is crossed, so the chevron is not set anew at each scroll step. It
// also needs a finger on one of the scroll views: a bounce past the threshold after release does
// not point it.
void TMBCNotificationContentView::_handleDidScrollToYPosition(ui::CGFloat) {
    const bool touched = messageContentView_->isTracking() || backgroundScrollView_->isTracking();
    const bool pulled = touched && _draggedPastTopActionThreshold();
    if (pulled && !topChevronView_->isPointed()) {
        topChevronView_->setPointed(true);
        topChevronView_->setAlpha(1.0);
    } else if (!pulled && topChevronView_->isPointed()) {
        topChevronView_->setPointed(false);
        topChevronView_->setAlpha(0.5);
    }
}

void TMBCNotificationContentView::messageContentViewDidScrollToYPosition(ui::CGFloat y) {
    if (messageContentView_->alpha() == 0) {
        // The quick look shows no text: it stays at the top.
        messageContentView_->setContentOffset({0, 0});
        return;
    }
    if (auto d = delegate()) d->notificationContentViewDidScrollToYPosition(this, y);
    // The offset is copied before the threshold is checked, because the check reads the background
    // scroll view; the other way round it would judge the previous position.
    backgroundScrollView_->setContentOffset({0, y});
    _handleDidScrollToYPosition(y);
}

// Tells the two scroll views apart by pointer. Whatever is not the message content view is treated
// as the background.
void TMBCNotificationContentView::scrollViewDidScroll(const Id &scrollView) {
    if (scrollView.get() == messageContentView_.get()) {
        messageContentViewDidScrollToYPosition(messageContentView_->contentOffset().y);
        return;
    }
    _handleDidScrollToYPosition(backgroundScrollView_->contentOffset().y);
}

void TMBCNotificationContentView::scrollViewWillBeginDragging(const Id &scrollView) {
    if (scrollView.get() == messageContentView_.get()) {
        if (auto d = delegate()) d->notificationContentViewWillBeginDragging(this);
        return;
    }
    isDraggingQuickLook_ = true;
}

// When released past the threshold, the content is sent a full view height down instead of
// springing back. The larger top inset makes that offset a valid resting place: with a height of
// 200, the target becomes -200. The end of the scroll then finds the offset past the threshold,
// provided the threshold is less than the height, and reports the dismissal.
void TMBCNotificationContentView::scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, ui::CGPoint,
                                                                                         ui::CGPointPointer target) {
    auto scroll = std::dynamic_pointer_cast<ui::UIScrollView>(scrollView);
    if (!scroll) return;
    const bool touched = messageContentView_->isTracking() || backgroundScrollView_->isTracking();
    if (!touched || !_draggedPastTopActionThreshold()) return;
    const ui::CGFloat h = scroll->frame().size.height;
    ui::UIEdgeInsets insets = scroll->contentInset();
    insets.top += h;
    scroll->setContentInset(insets);
    if (target.pointer) target.pointer->y = -h;
    fadeOutChevron();
}

void TMBCNotificationContentView::scrollViewDidEndDraggingWillDecelerate(const Id &scrollView, bool decelerate) {
    if (scrollView.get() == messageContentView_.get()) {
        // If the view goes on decelerating, the end is reported from scrollViewDidEndDecelerating
        // instead, so one drag is not reported twice.
        if (!decelerate) {
            const ui::CGFloat y = messageContentView_->contentOffset().y;
            if (auto d = delegate()) d->notificationContentViewDidEndScrollingAtYPosition(this, y);
            _handleDidEndScrollingAtYPosition(y);
        }
        return;
    }
    if (!decelerate) _handleQuickLookDidEndScrolling();
}

void TMBCNotificationContentView::scrollViewDidEndDecelerating(const Id &scrollView) {
    if (scrollView.get() == messageContentView_.get()) {
        const ui::CGFloat y = messageContentView_->contentOffset().y;
        if (auto d = delegate()) d->notificationContentViewDidEndScrollingAtYPosition(this, y);
        _handleDidEndScrollingAtYPosition(y);
        return;
    }
    _handleQuickLookDidEndScrolling();
}

// The order matters. The drag flag is cleared first, or the waiting change would be put off once
// more. The dismissal check comes next and drops the waiting change if the user has pulled far
// enough, so a dismissed notification does not open its long look.
void TMBCNotificationContentView::_handleQuickLookDidEndScrolling() {
    isDraggingQuickLook_ = false;
    _handleDidEndScrollingAtYPosition(backgroundScrollView_->contentOffset().y);
    if (animateToLongLookAnimationPending_) {
        // The completion is moved out of the member first, since animateToLongLookWithCompletion
        // clears that member when it starts.
        auto completion = std::move(animateToLongLookAnimationCompletionBlock_);
        animateToLongLookWithCompletion(std::move(completion));
    }
}

// Ends in a dismissal if the background rests past the threshold. The position passed in is not
// used; the shared threshold check decides.
void TMBCNotificationContentView::_handleDidEndScrollingAtYPosition(ui::CGFloat) {
    if (!_draggedPastTopActionThreshold()) return;
    animateToLongLookAnimationPending_ = false;
    animateToLongLookAnimationCompletionBlock_ = nullptr;
    if (auto d = delegate()) d->notificationContentViewDidDismissDragging(this);
    fadeOutChevron();
}

void TMBCNotificationContentView::fadeOutChevron() {
    std::weak_ptr<shell::WUISAlertChevronView> chevron = topChevronView_;
    ui::UIView::animateWithDurationAnimations(0.2, [chevron] {
        if (auto c = chevron.lock()) c->setAlpha(0);
    });
}

// ---- the spinner ----

void TMBCNotificationContentView::showLoadingSpinner() {
    hideLoadingSpinner();
    loadingSpinner_ = ui::make<ui::KUICActivityIndicatorView>(ui::KUICActivityIndicatorView::runtimeClass(),
                                                              "initWithActivityIndicatorStyle:"_sel, int64_t{0});
    loadingSpinner_->setAutoresizingMask(ui::UIViewAutoresizingFlexibleTopMargin);
    messageContentView_->addSubview(loadingSpinner_);
    // The layout pass places and starts it.
    setNeedsLayout();
}

// Places the spinner near the bottom of the platter but not over the header. With the header and
// the platter's top at 40, a platter height of 200 and a spinner 20 high, low is 60 and high is
// 220 with text or 210 without, so high wins. With a platter height of 0, high falls below 60 and
// low is used.
void TMBCNotificationContentView::layoutSubviews() {
    sendSuper<void()>(ui::UIView::runtimeClass(), this, "layoutSubviews"_sel);
    if (!loadingSpinner_) return;
    loadingSpinner_->sizeToFit();
    const ui::CGFloat half = loadingSpinner_->frame().size.height * 0.5;
    // Text made up of spaces, tabs and line breaks counts as empty, as does no text at all.
    const bool empty = contentText_.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    const ui::CGFloat low = attributes()->idealLongLookHeaderHeight() + half + 10;
    const ui::CGRect platter = backgroundPlatterContainer_->frame();
    const ui::CGFloat high = platter.origin.y + platter.size.height - half - (empty ? 20 : 10);
    const ui::CGRect content = messageContentView_->frame();
    loadingSpinner_->setCenter(ui::CGPointMake(content.origin.x + content.size.width * 0.5f, std::max(low, high)));
    loadingSpinner_->startAnimating();
}

void TMBCNotificationContentView::didTapContent(const Id &) {
    logger().debug("Did tap content.");
    if (auto d = delegate()) d->notificationContentViewDidTapLongLookContent(this);
}

bool TMBCNotificationContentView::gestureRecognizerShouldReceiveTouch(const Id &, const Id &touch) {
    // Taps on the action menu are the menu's, never the content's.
    auto t = std::dynamic_pointer_cast<ui::UITouch>(touch);
    // A menu that is not in the view tree cannot be hit, so the content takes the tap, as it does
    // when the object passed is not a touch.
    if (!t || !actionMenuView_ || !actionMenuView_->superview()) return true;
    // The point is taken in the menu's own coordinates, so the test also holds after scrolling or
    // after a dismissal has moved the menu to another parent.
    return !ui::CGRectContainsPoint(actionMenuView_->bounds(), t->locationInView(actionMenuView_));
}

void TMBCNotificationContentView::hideLoadingSpinner() {
    if (!loadingSpinner_) return;
    loadingSpinner_->removeFromSuperview();
    loadingSpinner_.reset();
}

// The content view gets the text first and is then asked whether it is displaying content, because
// that answer decides whether the reply item appears. The text is also kept here for the spinner's
// placement in layoutSubviews.
void TMBCNotificationContentView::setMessageContentText(const std::string &messageId, const std::string &text) {
    hasContent_ = true;
    downloadFailure_ = false;
    contentText_ = text;
    messageContentView_->setContent({messageId, text, true});
    setContentBeingDisplayed(messageContentView_->contentBeingDisplayed());
    setNeedsLayout();
}

void TMBCNotificationContentView::_handleMessageRenderedNotification(const Id &) {
    logger().debug("Message rendered...");
    if (auto d = delegate()) d->notificationContentViewDidRenderMessageContent(this);
}

// Wrapping the member in Id selects the other overload, which does the adjusting; passing the raw
// pointer on would call this method again. The pointer argument is ignored, so callers may give
// null.
void TMBCNotificationContentView::messageContentViewAdjustedAttributedString(mk::TMKMessageContentView *,
                                                                             ui::QFMutableAttributedString &text) {
    messageContentViewAdjustedAttributedString(Id(messageContentView_), text);
}

// The platter is resized first, then a layout pass is requested, as the spinner's position is
// worked out from the platter's frame.
void TMBCNotificationContentView::messageContentViewContentSizeDidChange(mk::TMKMessageContentView *) {
    _updateLayout();
    setNeedsLayout();
}

void TMBCNotificationContentView::messageContentViewWillStartLoading(mk::TMKMessageContentView *) {
    if (auto d = delegate()) d->notificationContentViewWillStartLoading(this);
}

void TMBCNotificationContentView::messageContentViewDidStopLoading(mk::TMKMessageContentView *) {
    if (auto d = delegate()) d->notificationContentViewDidStopLoading(this);
}

// A failure also counts as content. The localized message becomes the stored text, so a spinner
// shown later is placed as it is beside real text. setMessageContentText clears the failure flag
// again.
void TMBCNotificationContentView::showContentDownloadFailure() {
    hideLoadingSpinner();
    hasContent_ = true;
    downloadFailure_ = true;
    contentText_ = mk::localizedString("CONTENT_DOWNLOAD_FAILED");
    messageContentView_->notifyContentDownloadFailure();
    setNeedsLayout();
}

// Arrivals are recorded in order and without a check for duplicates, so an id that arrives twice
// is listed twice and passed on twice.
void TMBCNotificationContentView::attachmentDidArriveWithContentId(const std::string &contentId) {
    arrivedAttachments_.push_back(contentId);
    messageContentView_->notifyImageAttachmentLoadedForContentId(contentId);
    setNeedsLayout();
}

}  // namespace notifications
