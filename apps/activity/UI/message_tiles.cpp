/*
 * Builds two tiles around a message button and turns a tap into a launch of the messages app. Both
 * follow the same path: a tap reaches _actionCellTapped, demo mode stops it, the recipients are
 * looked up, and only if there are some is the tap counted and the app launched. The group tile
 * owns its button, while the friend tiles share one process-wide button whose size is worked out
 * once and then read back by measuring and layout. A friend's sharing text is measured with the
 * same attributes it is drawn with, so the heights agree.
 */
#include "apps/activity/UI/message_tiles.h"

#include <limits>
#include <mutex>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;
namespace as = platform::activitysharing;

namespace {

// Stands in for "no height limit" when text is measured at a fixed width, so the result is the
// full wrapped height.
constexpr CGFloat kUnbounded = std::numeric_limits<float>::max();

// Gives states 0, 1 and 2 the same black, so moving between them does not change the tile's
// background.
void blackForAllStates(VUZOTileView *tile) {
    for (int64_t state : {0, 1, 2}) tile->setBackgroundColorForState(UIColor::blackColor(), state);
}

// Measures the title wrapped to the given width. Both buttons set their title label to 0 lines,
// which lifts the line limit, so a long translation makes the button taller instead of being cut
// off.
CGFloat titleHeight(const std::shared_ptr<KUICButton> &button, CGFloat width) {
    return button->titleLabel()->sizeThatFits(CGSizeMake(width, kUnbounded)).height;
}

// Adds one to the shared counter and one to the counter for this kind, so the shared one grows
// with group and single messages alike. Callers reach it only once they have recipients.
void countMessage(const char *kind) {
    platform::analytics::addValueForScalarKey(kFLMessageCounterKey, 1);
    platform::analytics::addValueForScalarKey(kind, 1);
}

}  // namespace

// ---- to all active friends ----

PLATFORM_RUNTIME_REGISTER(FLSendMessagesView) {
    c.method<&FLSendMessagesView::initWithFrame>("initWithFrame:");
    c.property<&FLSendMessagesView::friendListManager, &FLSendMessagesView::setFriendListManager>("friendListManager");
    c.property<&FLSendMessagesView::isDemoDataEnabled, &FLSendMessagesView::setIsDemoDataEnabled>("isDemoDataEnabled");
    c.method<&FLSendMessagesView::layoutSubviews>("layoutSubviews");
    c.method<&FLSendMessagesView::setEasing>("setEasing:");
    // The button's target action names this selector as a string, so the two spellings must stay
    // the same for taps to arrive.
    c.method<&FLSendMessagesView::_actionCellTapped>("_actionCellTapped:");
    c.ivar<&FLSendMessagesView::button_>("_messageButton");
    c.ivar<&FLSendMessagesView::manager_>("_friendListManager");
    c.ivar<&FLSendMessagesView::demo_>("_isDemoDataEnabled");
}

Id FLSendMessagesView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    blackForAllStates(this);
    button_ = KUICButton::buttonWithType(UIButtonTypeCustom);
    button_->setTitleForState(FLLocalizedString("MESSAGE_ALL"), UIControlStateNormal);
    button_->setTitleColorForState(UIColor::whiteColor(), UIControlStateNormal);
    button_->addTargetActionForControlEvents(self, "_actionCellTapped:", UIControlEventTouchUpInside);
    button_->titleLabel()->setNumberOfLines(0);
    button_->titleLabel()->setFont(UIFont::systemFontOfSize(12));
    addSubview(button_);
    return self;
}

// Fits the button to the tile's width and its title's height on each pass, so a new width wraps
// the title afresh. With a title 15 high, the button runs from 6 to 34 in the first variant (15 +
// 13 high) and from 9 to 40 in the second (15 + 16 high).
void FLSendMessagesView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat W = bounds().size.width;
    CGFloat h = titleHeight(button_, W);
    send<void(CGRect)>(button_, "setFrame:"_sel, FLByVariant(CGRectMake(0, 6, W, h + 13), CGRectMake(0, 9, W, h + 16)));
}

// A tap in demo mode ends before the log line. A tap without a manager, or with one that returns
// no recipients, is logged but neither counted nor launched.
void FLSendMessagesView::_actionCellTapped(const Id &) {
    if (demo_) return;
    as::ASLogDefault().notice("Group message all tapped on the zidiz. Launching to messages app with all active friends.");
    auto recipients = manager_ ? manager_->allActiveFriendsAsRecipients() : std::nullopt;
    if (!recipients) return;
    countMessage(kFLMessageGroupCounterKey);
    as::ASLaunchToMessagesWithRecipients(*recipients);
}

// ---- to one friend ----

PLATFORM_RUNTIME_REGISTER(FLFriendSharingInfoView) {
    c.classMethod<&FLFriendSharingInfoView::_messageButton>("_messageButton");
    c.classMethod<&FLFriendSharingInfoView::sizeThatFitsWithFriendForSize>("sizeThatFitsWithFriend:forSize:");
    c.method<&FLFriendSharingInfoView::initWithFrame>("initWithFrame:");
    c.method<&FLFriendSharingInfoView::setFriend>("setFriend:");
    c.method<&FLFriendSharingInfoView::setDemoDataEnabled>("setDemoDataEnabled:");
    c.method<&FLFriendSharingInfoView::layoutSubviews>("layoutSubviews");
    c.method<&FLFriendSharingInfoView::setEasing>("setEasing:");
    c.method<&FLFriendSharingInfoView::_actionCellTapped>("_actionCellTapped:");
    c.method<&FLFriendSharingInfoView::_openMessagesAppIfRequired>("_openMessagesAppIfRequired");
    c.ivar<&FLFriendSharingInfoView::friend_>("_friend");
    c.ivar<&FLFriendSharingInfoView::sharingLabel_>("_sharingLabel");
    c.ivar<&FLFriendSharingInfoView::infoTextPadding_>("_infoTextPadding");
    c.ivar<&FLFriendSharingInfoView::demo_>("_isDemoDataEnabled");
}

// Title, font settings and frame size are set up only on the first call. Later calls return the
// same button with whatever target, superview and origin it was last given.
std::shared_ptr<KUICButton> FLFriendSharingInfoView::_messageButton() {
    // Made once and kept for the whole process (never torn down at exit).
    static auto *held = new std::shared_ptr<KUICButton>();
    // Callers that arrive while the first one is still building the button wait here, so none sees
    // it half set up.
    static std::once_flag once;
    std::call_once(once, [] {
        auto &button = *held;
        button = KUICButton::buttonWithType(UIButtonTypeCustom);
        button->setTitleForState(FLLocalizedString("SEND_MESSAGE"), UIControlStateNormal);
        button->setTitleColorForState(UIColor::whiteColor(), UIControlStateNormal);
        button->titleLabel()->setNumberOfLines(0);
        // The size is based on the screen, not on a tile, because no tile is known here. A title
        // 20 high gives a button 33 or 36 high, depending on the variant.
        CGFloat W = UIScreen::mainScreen()->bounds().size.width - 2;
        CGFloat h = titleHeight(button, W);
        button->setFrame(FLByVariant(CGRectMake(0, 0, W, h + 13), CGRectMake(0, 0, W, h + 16)));
    });
    return *held;
}

// One set of attributes serves the size calculation, the layout and the label's text. Changing the
// font here changes all three together, whereas a separate font in one of them would make the
// measured height wrong.
const std::map<std::string, Id> &FLFriendSharingInfoView::_infoStrAttributes() {
    static const auto *attributes = new std::map<std::string, Id>{
        {QFFontAttributeName, UIFont::systemFontOfSizeWeight(11, UIFontWeightMedium)},
        {QFForegroundColorAttributeName, UIColor::grayColor()}};
    return *attributes;
}

// Works out a tile's height before the tile exists, so it must follow layoutSubviews. The fixed
// part covers the two gaps and the space under the text: 22 is 2 × 6 plus 10, and 31 is 2 × 9 plus
// 13. With text 26 high and a button 33 high, the first variant gives 22 + 26 + 33 = 81. Without a
// friend or a sharing text, the size passed in comes back unchanged.
CGSize FLFriendSharingInfoView::sizeThatFitsWithFriendForSize(const std::shared_ptr<ASFriend> &f, CGSize size) {
    auto text = f ? f->as_simpleSharingDurationString() : std::nullopt;
    if (!text) return size;
    CGFloat th = QFAttributedString(*text, _infoStrAttributes())
                     .boundingRectWithSizeOptionsContext(CGSizeMake(size.width, kUnbounded), 1, nullptr)
                     .size.height;
    CGFloat b = _messageButton()->frame().size.height;
    return CGSizeMake(size.width, FLByVariant(22.0f, 31.0f) + th + b);
}

Id FLFriendSharingInfoView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    blackForAllStates(this);
    auto button = _messageButton();
    // The removal has to come before the add, or it could also take off the target this tile is
    // about to register.
    button->removeTargetActionForControlEvents(nullptr, "", UIControlEventTouchUpInside);
    button->addTargetActionForControlEvents(self, "_actionCellTapped:", UIControlEventTouchUpInside);
    // A view has one superview at a time, so adding the shared button here takes it out of the
    // tile that held it before.
    addSubview(button);
    infoTextPadding_ = FLByVariant(3.0f, 4.0f);
    sharingLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    sharingLabel_->setNumberOfLines(0);
    sharingLabel_->setTextAlignment(QFTextAlignmentNatural);
    addSubview(sharingLabel_);
    return self;
}

// Keeps the text as well as the friend, because layoutSubviews measures the text again. The label
// is created in initWithFrame, so that must have run first.
void FLFriendSharingInfoView::setFriend(const std::shared_ptr<ASFriend> &f) {
    friend_ = f;
    infoTextStr_ = f ? f->as_simpleSharingDurationString() : std::nullopt;
    if (infoTextStr_) sharingLabel_->setAttributedText(std::make_shared<QFAttributedString>(*infoTextStr_, _infoStrAttributes()));
}

// Stacks gap, button, gap, text. Only the button's origin is set here; its size is the one fixed
// in _messageButton. With a gap of 6 and a button 33 high, the text starts at 2 × 6 + 33 = 45.
void FLFriendSharingInfoView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat gap = FLByVariant(6.0f, 9.0f);
    auto button = _messageButton();
    CGSize b = button->frame().size;
    send<void(CGRect)>(button, "setFrame:"_sel, CGRectMake(0, gap, b.width, b.height));
    // Without a text only the button needs placing, and the label keeps its frame.
    if (!infoTextStr_) return;
    // The text gets the screen's width less the padding on both sides: 156 wide with a padding of
    // 3 leaves 150.
    double tw = static_cast<double>(UIScreen::mainScreen()->bounds().size.width) - 2.0 * infoTextPadding_;
    CGFloat th = QFAttributedString(*infoTextStr_, _infoStrAttributes())
                     .boundingRectWithSizeOptionsContext(CGSizeMake(static_cast<CGFloat>(tw), kUnbounded), 1, nullptr)
                     .size.height;
    send<void(CGRect)>(sharingLabel_, "setFrame:"_sel,
                       CGRectMake(infoTextPadding_, 2 * gap + b.height, static_cast<CGFloat>(tw), th));
}

// Passes the tap on as a message, so it runs whatever the runtime has registered under that
// selector.
void FLFriendSharingInfoView::_actionCellTapped(const Id &) { send<void>(this, "_openMessagesAppIfRequired"_sel); }

void FLFriendSharingInfoView::_openMessagesAppIfRequired() {
    if (demo_) return;
    as::ASLogDefault().notice("Send Message tapped on the zidiz. Launching to messages app.");
    // Both a missing friend and a contact without a messaging destination end up as an empty
    // optional, so one check below covers them. Such a tap is logged but not counted.
    auto destination = friend_ ? friend_->contact()->primaryDestinationForMessaging() : std::nullopt;
    if (!destination) return;
    countMessage(kFLMessageSingleCounterKey);
    as::ASLaunchToMessagesWithRecipients({*destination});
}

}  // namespace apps
