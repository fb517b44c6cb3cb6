/*
 * Shows the call running on the paired phone and passes the user's taps on to it. A new call
 * configuration arrives through the state manager's callback, callToShowForConfiguration picks one
 * call from it, and setDisplayedCallFromConfiguration hands that call to the view and decides
 * whether it may be pulled over. The view renews its status text from a repeating timer and
 * reports taps through its delegate, the controller. Heights flow the same way: the view works out
 * how tall its content is and the controller sizes the scroll view from it. The controller must
 * create the view before its own view is loaded, because loadView puts the one inside the other.
 */
#include "apps/phone/app/remote_in_call.h"

#include <algorithm>

#include "apps/phone/calls/general_log.h"
#include "platform/bundle/bundle.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceSizeDouble;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::telephony::kTUCallStatusActive;
using platform::telephony::kTUCallStatusRinging;

// The selector is sent by name on each tick, so the target's class has to register it with the
// runtime and accept the timer as its one argument.
std::shared_ptr<QFTimer> TPHMakeDurationUpdater(const Id &target, const std::string &selector) {
    // The timer holds the target weakly: the target owns the timer.
    std::weak_ptr<QFObject> weak = target;
    // A tick that finds the target gone invalidates the timer, so a timer its owner forgot to stop
    // ends itself within half a second.
    return QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(0.5, true, [weak, selector](const std::shared_ptr<QFTimer> &t) {
        if (auto strong = weak.lock()) send<void(Id)>(strong, platform::runtime::selector(selector), Id(t));
        else t->invalidate();
    });
}

// The bundle is looked up by path on each call, and a bundle that cannot be opened gives an empty
// string instead of a failure.
std::string TPHLocalizedString(const std::string &key) {
    auto bundle = platform::bundle::Bundle::bundleWithPath(mainBundlePath());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

namespace {

// The view's metrics, compact and larger screen.
struct Metrics {
    // Tops are measured from the top of the view. The exception is statusBaseline, which counts
    // from the caller's baseline: on the compact screen the status text stands at 74 + 19.5 =
    // 93.5.
    CGFloat callerBaseline, callerFont, statusBaseline, statusFont, endCallTop, pullHeight, pullTop, pullBottom,
        pullInset, grabberTop;
};

// The values are positional, so a field added to or moved in Metrics has to be added or moved in
// both rows here.
Metrics metrics() {
    if (platform::phoneui::TPHDeviceScreenSizeIsCompact()) return {74, 18, 19.5, 13, 104, 37.5, 168.5, 1, 2.5, 155.5};
    return {85.5, 19, 22.5, 14, 120.5, 40, 195, 1, 2.5, 180};
}

}  // namespace

// ---- the round button ----

PLATFORM_RUNTIME_REGISTER(TPHRoundButton) {
    // Messages sent by name find only what is registered here. make() creates the button through
    // "initWithFrame:", so that string must stay the same as the one its callers pass.
    c.method<&TPHRoundButton::initWithFrame>("initWithFrame:");
    c.property<&TPHRoundButton::glyph, &TPHRoundButton::setGlyph>("glyph");
    c.ivar<&TPHRoundButton::_glyph>("_glyph");
    c.method<&TPHRoundButton::pointInsideWithEvent>("pointInside:withEvent:");
}

// Positive insets shrink the touch area and negative ones grow it. With a 52 point button and -5
// on each side, the area starts at -5 and is 62 wide, so touches from -5 up to 57 count.
bool TPHRoundButton::pointInsideWithEvent(CGPoint point, const Id &) const {
    const CGRect b = bounds();
    const CGRect area = CGRectMake(b.origin.x + hitTestInsets_.left, b.origin.y + hitTestInsets_.top,
                                   b.size.width - hitTestInsets_.left - hitTestInsets_.right,
                                   b.size.height - hitTestInsets_.top - hitTestInsets_.bottom);
    // The left and top edges belong to the area and the right and bottom ones do not, so two areas
    // that share an edge never both claim a touch on it.
    return point.x >= CGRectGetMinX(area) && point.x < CGRectGetMaxX(area) && point.y >= CGRectGetMinY(area) &&
           point.y < CGRectGetMaxY(area);
}

// The halved pair gives 104 * 0.5 = 52 or 114 * 0.5 = 57. It is static so that the view can place
// a button without asking an instance.
CGFloat TPHRoundButton::side() { return TPHDeviceSizeDouble(104, 114) * 0.5; }

// Only the origin of the frame is used and its size is ignored: even CGRectZero gives a full-sized
// button, which is how the in-call view creates its own.
Id TPHRoundButton::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIButton::runtimeClass(), this, "initWithFrame:"_sel,
                                    CGRectMake(frame.origin.x, frame.origin.y, side(), side()));
    // A radius of half the side turns the square into a circle. It is set once, so a later frame
    // must keep this side for the button to stay round.
    layer()->setCornerRadius(side() / 2);
    return self;
}

// Only the end-call glyph is told apart; any other value gets the grey disc and the answer image.
// The image and colour are set here alone, so a new button needs one call to this method before it
// shows either.
void TPHRoundButton::setGlyph(int32_t glyph) {
    _glyph = glyph;
    const bool end = glyph == TPHRoundButtonGlyphEndCall;
    setBackgroundColor(end ? UIColor::redColor() : platform::phoneui::TPHTheme::systemDarkGreyColor());
    setImageForState(end ? platform::phoneui::TPHTheme::endCallImage() : platform::phoneui::TPHTheme::answerCallImage(), 0);
    setAccessibilityLabel(end ? TPHLocalizedString("END_CALL") : std::string());
}

// ---- the view ----

PLATFORM_RUNTIME_REGISTER(TPHRemoteInCallView) {
    // The timer and the buttons reach this class by selector name. The strings given to
    // TPHMakeDurationUpdater and addTargetActionForControlEvents must match the ones registered
    // here, since the compiler cannot check them.
    c.method<&TPHRemoteInCallView::initWithFrame>("initWithFrame:");
    c.property<&TPHRemoteInCallView::delegate, &TPHRemoteInCallView::setDelegate>("delegate");
    c.method<&TPHRemoteInCallView::layoutSubviews>("layoutSubviews");
    c.method<&TPHRemoteInCallView::_updateDuration>("_updateDuration:");
    c.method<&TPHRemoteInCallView::_remoteInCallTouchUp>("_remoteInCallTouchUp:");
    c.method<&TPHRemoteInCallView::_pullCallTouchUp>("_pullCallTouchUp:");
    c.method<&TPHRemoteInCallView::_pullCallRevealTouchUp>("_pullCallRevealTouchUp:");
    c.ivar<&TPHRemoteInCallView::_displayLabel>("_displayLabel");
    c.ivar<&TPHRemoteInCallView::_descriptionLabel>("_descriptionLabel");
    c.ivar<&TPHRemoteInCallView::_hangupButton>("_hangupButton");
    c.ivar<&TPHRemoteInCallView::_pullCallButton>("_pullCallButton");
    c.ivar<&TPHRemoteInCallView::_pullCallRevealButton>("_pullCallRevealButton");
}

// Creates the subviews with empty frames; layoutSubviews places them once the width is known. The
// superclass initialiser runs first because the buttons need the finished object as their target.
Id TPHRemoteInCallView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    const Metrics m = metrics();
    auto label = [](CGFloat size, std::shared_ptr<UIColor> colour) {
        auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        l->setTextColor(std::move(colour));
        l->setFont(UIFont::systemFontOfSizeWeight(size, 0.23));
        l->setTextAlignment(1);
        return l;
    };
    _displayLabel = label(m.callerFont, UIColor::whiteColor());
    _descriptionLabel = label(m.statusFont, UIColor::systemGreenColor());
    // A placeholder until setDisplayedCall brings in a call with a status of its own.
    _descriptionLabel->setText("00:00");
    _hangupButton = make<TPHRoundButton>(TPHRoundButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _hangupButton->setGlyph(TPHRoundButtonGlyphEndCall);
    _hangupButton->addTargetActionForControlEvents(self, "_remoteInCallTouchUp:", UIControlEventTouchUpInside);
    _pullCallButton = UIButton::buttonWithType(0);
    _pullCallButton->setTitleForState(platform::phoneui::tph_localizedUppercaseString(TPHLocalizedString("PULL_CALL")),
                                      0);
    _pullCallButton->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.2, 1));
    _pullCallButton->addTargetActionForControlEvents(self, "_pullCallTouchUp:", UIControlEventTouchUpInside);
    _pullCallRevealButton = TPHButtonWithRevealImage();
    _pullCallRevealButton->setAccessibilityLabel(TPHLocalizedString("PULL_CALL"));
    _pullCallRevealButton->addTargetActionForControlEvents(self, "_pullCallRevealTouchUp:", UIControlEventTouchUpInside);
    // Later subviews lie above earlier ones, so where the grabber meets the end-call button, the
    // grabber is drawn on top and gets the touch.
    for (std::shared_ptr<UIView> v : {std::shared_ptr<UIView>(_displayLabel), std::shared_ptr<UIView>(_descriptionLabel),
                                      std::shared_ptr<UIView>(_hangupButton), std::shared_ptr<UIView>(_pullCallButton),
                                      std::shared_ptr<UIView>(_pullCallRevealButton)})
        addSubview(v);
    // Both flags start out false, so this hides the pull button and the grabber until the
    // controller allows them.
    refreshPullCallButtons();
    return self;
}

// Stops the timer at once. Without this it would run until its next tick found the view gone.
TPHRemoteInCallView::~TPHRemoteInCallView() {
    if (_durationUpdater) _durationUpdater->invalidate();
}

// Without a pull button the content is one screen high. With it, the content reaches at least
// below the button: 168.5 + 37.5 + 1 = 207 on the compact screen and 195 + 40 + 1 = 236 on the
// larger one.
CGFloat TPHRemoteInCallView::contentHeight() const {
    const Metrics m = metrics();
    const CGFloat screen = UIScreen::mainScreen()->bounds().size.height;
    if (!_showPullCallButton) return screen;
    return std::max(screen, m.pullTop + m.pullHeight + m.pullBottom);
}

void TPHRemoteInCallView::layoutSubviews() {
    const Metrics m = metrics();
    const CGFloat width = bounds().size.width;
    // For the compact caller label the line is 18 * 1.25 = 22.5 high and its baseline lies 22.5 *
    // 0.8 = 18 down, so the frame starts at 74 - 18 = 56. The status label starts at 93.5 - 13 =
    // 80.5 in the same way.
    const CGFloat callerHeight = m.callerFont * 1.25, statusHeight = m.statusFont * 1.25;
    // Labels are placed by their baselines (about four fifths down their line).
    _displayLabel->setFrame(CGRectMake(0, m.callerBaseline - callerHeight * 0.8, width, callerHeight));
    _descriptionLabel->setFrame(
        CGRectMake(0, m.callerBaseline + m.statusBaseline - statusHeight * 0.8, width, statusHeight));
    const CGFloat side = TPHRoundButton::side();
    // Centred across the width: on a view 136 wide, a side of 52 leaves (136 - 52) / 2 = 42 on
    // each side.
    _hangupButton->setFrame(CGRectMake((width - side) / 2, m.endCallTop, side, side));
    _pullCallButton->setFrame(CGRectMake(m.pullInset, m.pullTop, width - 2 * m.pullInset, m.pullHeight));
    _pullCallRevealButton->setFrame(CGRectMake((width - 30) / 2, m.grabberTop, 30, 12));
}

// The pull button follows the permission alone. The grabber also needs the button to be out of
// sight still, so it goes once the page rests at the bottom. Both setters of these flags must end
// here.
void TPHRemoteInCallView::refreshPullCallButtons() {
    _pullCallButton->setHidden(!_showPullCallButton);
    _pullCallRevealButton->setHidden(!_showPullCallButton || _showFullPullCallButton);
}

// Refreshes the status right away, so a new caller's name does not stand beside the previous
// call's status until the next tick.
void TPHRemoteInCallView::setDisplayedCall(std::shared_ptr<TPHCall> call) {
    _displayedCall = std::move(call);
    _displayLabel->setText(_displayedCall ? _displayedCall->displayName() : std::string());
    _updateDuration(nullptr);
}

void TPHRemoteInCallView::showFullPullCallButton(bool full) {
    _showFullPullCallButton = full;
    refreshPullCallButtons();
}

// The flag also changes contentHeight, but the view cannot resize itself in its scroll view: the
// controller has to lay out its page again after this call.
void TPHRemoteInCallView::setShowPullCallButton(bool show) {
    _showPullCallButton = show;
    refreshPullCallButtons();
    setNeedsLayout();
}

// Turning it on needs the view to be owned by a shared_ptr already, because shared_from_this is
// called. Turning it off skips that call, so the controller's destructor can use it too.
void TPHRemoteInCallView::setUpdatingDuration(bool updating) {
    _updatingDuration = updating;
    setDurationUpdater(updating ? TPHMakeDurationUpdater(shared_from_this(), "_updateDuration:") : nullptr);
}

// The old timer is stopped before its pointer is replaced, so at most one timer refreshes the
// label. Passing null just stops it.
void TPHRemoteInCallView::setDurationUpdater(std::shared_ptr<QFTimer> timer) {
    if (_durationUpdater) _durationUpdater->invalidate();
    _durationUpdater = std::move(timer);
}

// Asks the call for its text each time and keeps no count of its own. With no call the label keeps
// the text it had.
void TPHRemoteInCallView::_updateDuration(const Id &) {
    if (_displayedCall) _descriptionLabel->setText(_displayedCall->statusString());
}

// The delegate is held weakly because the controller owns this view. The interface is no base of
// the runtime object type, so dynamic_cast finds it from the real object and gives null if it is
// not implemented. The returned pointer keeps nothing alive: use it at once and do not store it.
TPHRemoteInCallViewDelegate *TPHRemoteInCallView::delegateObject() const {
    Id d = _delegate.lock();
    return d ? dynamic_cast<TPHRemoteInCallViewDelegate *>(d.get()) : nullptr;
}

void TPHRemoteInCallView::_remoteInCallTouchUp(const Id &) {
    if (auto d = delegateObject()) d->remoteInCallViewReceivedTapOnDisconnect(shared_from_this());
}

void TPHRemoteInCallView::_pullCallTouchUp(const Id &) {
    if (auto d = delegateObject()) d->remoteInCallViewReceivedTapOnPullCall(shared_from_this());
}

void TPHRemoteInCallView::_pullCallRevealTouchUp(const Id &) {
    if (auto d = delegateObject()) d->remoteInCallViewReceivedTapOnPullCallReveal(shared_from_this());
}

// ---- the controller ----

PLATFORM_RUNTIME_REGISTER(TPHRemoteInCallController) {
    // The scroll view calls its delegate by selector, so the dragging method has to be registered.
    // The taps from the view and the updates from the state manager arrive through C++ virtual
    // methods and need no entry here.
    c.method<&TPHRemoteInCallController::init>("init");
    c.method<&TPHRemoteInCallController::loadView>("loadView");
    c.method<&TPHRemoteInCallController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&TPHRemoteInCallController::scrollViewWillEndDraggingWithVelocityTargetContentOffset>(
        "scrollViewWillEndDragging:withVelocity:targetContentOffset:");
    c.method<&TPHRemoteInCallController::remoteInCallViewAllowPullCall>("remoteInCallViewAllowPullCall:");
    c.ivar<&TPHRemoteInCallController::_inCallView>("_inCallView");
    c.ivar<&TPHRemoteInCallController::_allowShowingOfPullCallButtons>("_allowShowingOfPullCallButtons");
}

// The order matters: the in-call view first, then the load of the page that contains it, then the
// first call, and the timer last, when there is something to refresh.
Id TPHRemoteInCallController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    _stateManager = TPHStateManager::initWithDelegate(
        std::shared_ptr<TPHStateManagerDelegate>(std::static_pointer_cast<TPHRemoteInCallController>(self)));
    _inCallView = make<TPHRemoteInCallView>(TPHRemoteInCallView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _inCallView->setDelegate(self);
    _inCallView->showFullPullCallButton(false);
    // Asking for the view makes loadView run now, so the scroll view exists before the first call
    // is set.
    view();
    setTitle(TPHLocalizedString("REMOTE_IN_CALL_NAV_TITLE"));
    // Takes the configuration as it stands, so the page opens with a call and need not wait for
    // the next update. The string names the cause of the request.
    auto configuration = TPHStateManager::currentCallConfigurationWithSource(
        TPHCallConfigurationChangeSource::initWithUTF8String("-[TPHRemoteInCallController init]"));
    setDisplayedCallFromConfiguration(callToShowForConfiguration(*configuration), *configuration);
    _inCallView->setUpdatingDuration(true);
    return self;
}

// Detaches from the scroll view and stops the timer, since others may still hold the scroll view
// or the in-call view through the shared pointers handed out by the accessors.
TPHRemoteInCallController::~TPHRemoteInCallController() {
    if (_scrollView) _scrollView->setDelegate(nullptr);
    if (_inCallView) _inCallView->setUpdatingDuration(false);
}

void TPHRemoteInCallController::loadView() {
    _scrollView = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel,
                                     UIScreen::mainScreen()->bounds());
    _scrollView->setDelegate(shared_from_this());
    _scrollView->setShowsVerticalScrollIndicator(false);
    // With bounces off, a drag stops at the two ends of the content, the two positions at which
    // the page comes to rest.
    _scrollView->setBounces(false);
    _scrollView->addSubview(_inCallView);
    setView(_scrollView);
}

// Runs before each layout pass, so a change in contentHeight takes effect here once a layout is
// asked for. Frame and content size get the same height, or part of the view could not be scrolled
// to.
void TPHRemoteInCallController::viewWillLayoutSubviews() {
    const CGSize page = _scrollView->bounds().size;
    const CGFloat height = _inCallView->contentHeight();
    _inCallView->setFrame(CGRectMake(0, 0, page.width, height));
    _scrollView->setContentSize(CGSizeMake(page.width, height));
}

std::shared_ptr<TPHCall> TPHRemoteInCallController::callToShowForConfiguration(
    const TPHCallConfiguration &configuration) {
    const auto &paired = configuration.callsOnDefaultPairedDevice();
    // The status is the outer loop, so a ringing call wins wherever it stands in the list: for an
    // active call followed by a ringing one, the ringing one is returned.
    for (int status : {kTUCallStatusRinging, kTUCallStatusActive})
        for (const auto &call : paired)
            if (call->status() == status) return call;
    // Calls in other states, such as one still being set up, fall back to the first in the list.
    // With no paired call left, the one handing off keeps the page filled, and null means there is
    // nothing to show.
    if (!paired.empty()) return paired.front();
    return configuration.callHandingOffToQuib();
}

bool TPHRemoteInCallController::canDisplayCallConfiguration(const TPHCallConfiguration &configuration) {
    return callToShowForConfiguration(configuration) != nullptr;
}

// The call is replaced before the early return below, so an update that leaves the permission
// unchanged still shows the new call.
void TPHRemoteInCallController::setDisplayedCallFromConfiguration(std::shared_ptr<TPHCall> call,
                                                                  const TPHCallConfiguration &configuration) {
    _displayedCall = call;
    _inCallView->setDisplayedCall(call);
    const auto &paired = configuration.callsOnDefaultPairedDevice();
    // One conferenced call on the phone is enough to forbid pulling, even if the displayed call is
    // another one, because the pull request names no single call.
    const bool conferenced = std::any_of(paired.begin(), paired.end(), [](const auto &c) { return c->isConferenced(); });
    const bool allow = !conferenced && call && call->supportsRelay();
    if (allow == _allowShowingOfPullCallButtons) return;
    _allowShowingOfPullCallButtons = allow;
    _inCallView->setShowPullCallButton(allow);
    // The layout is asked of the controller's view, since viewWillLayoutSubviews is what gives the
    // content its new height. The check keeps this from loading the view early.
    if (isViewLoaded()) view()->setNeedsLayout();
}

void TPHRemoteInCallController::stateManagerCallConfigurationUpdated(
    TPHStateManager &, std::shared_ptr<TPHCallConfiguration> configuration) {
    auto call = callToShowForConfiguration(*configuration);
    const auto &log = tph_general_log();
    log.notice("");
    log.notice("%s", kTPHRemoteInCallSeparator);
    log.notice("TPHRemoteInCallController stateManager:callConfigurationUpdated:");
    log.notice("\tdue to: %s", configuration->source() ? configuration->source()->description().value_or("(null)")
                                                       : std::string("(null)"));
    log.notice("%s", kTPHRemoteInCallSeparator);
    // With nothing to show, the page keeps the last call instead of going blank; taking the page
    // away is the root menu's task.
    if (call) {
        log.notice("%s: showing call %@", "-[TPHRemoteInCallController stateManager:callConfigurationUpdated:]",
                   call->description());
        setDisplayedCallFromConfiguration(call, *configuration);
    }
    log.notice("%s", kTPHRemoteInCallSeparator);
}

void TPHRemoteInCallController::remoteInCallViewReceivedTapOnDisconnect(const Id &) {
    const char *source = "-[TPHRemoteInCallController remoteInCallViewReceivedTapOnDisconnect:]";
    tph_general_log().notice("%s", source);
    // The status is read at the moment of the tap, so a call answered since the last update is
    // ended with the reason for a running call.
    if (!_displayedCall) return;
    _displayedCall->disconnectWithReasonFromSource(_displayedCall->status() == kTUCallStatusRinging ? 2 : 0, source);
}

// The request goes to the call centre for the phone's calls as a whole, so it does not depend on
// the displayed call.
void TPHRemoteInCallController::remoteInCallViewReceivedTapOnPullCall(const Id &) {
    tph_general_log().notice("%s", "-[TPHRemoteInCallController remoteInCallViewReceivedTapOnPullCall:]");
    if (auto centre = TPHStateManager::sharedCallCenter()) centre->pullHostedCallsFromPairedHostDevice();
}

// Does by tap what a drag to the bottom does: the grabber is hidden and the page scrolls to the
// same offset that the dragging method snaps to.
void TPHRemoteInCallController::remoteInCallViewReceivedTapOnPullCallReveal(const Id &) {
    _inCallView->showFullPullCallButton(true);
    _scrollView->setContentOffsetAnimated(CGPointMake(0, _maxScrollContentOffsetY()), true);
}

CGFloat TPHRemoteInCallController::_maxScrollContentOffsetY() const {
    if (!_scrollView) return 0;
    // Content shorter than the page does not scroll: never above the top.
    return std::max<CGFloat>(0, _scrollView->contentSize().height - _scrollView->bounds().size.height);
}

void TPHRemoteInCallController::scrollViewWillEndDraggingWithVelocityTargetContentOffset(
    const Id &, CGPoint, platform::geometry::CGPointPointer target) {
    tph_general_log().notice(
        "%s", "-[TPHRemoteInCallController scrollViewWillEndDragging:withVelocity:targetContentOffset:]");
    // The offset is changed through this pointer, so without one there is nothing to steer.
    if (!target.pointer) return;
    const CGFloat max = _maxScrollContentOffsetY();
    // The page snaps to whichever end is nearer. With content 207 high on a page of 170, max is
    // 37: a target of 20 is past 18.5 and becomes 37, while 18 becomes 0. If nothing scrolls, max
    // is 0, the strict comparison fails and the grabber stays as the permission allows.
    const bool bottom = target.pointer->y > max / 2;
    target.pointer->y = bottom ? max : 0;
    _inCallView->showFullPullCallButton(bottom);
}

// ---- the in-call menu cell ----

PLATFORM_RUNTIME_REGISTER(TPHRemoteCallMenuItemCell) {
    // The table creates this cell from its registered class, so the initialiser and the reuse and
    // layout methods must be known to the runtime.
    c.method<&TPHRemoteCallMenuItemCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&TPHRemoteCallMenuItemCell::callerText, &TPHRemoteCallMenuItemCell::setCallerText>("callerText");
    c.property<&TPHRemoteCallMenuItemCell::statusText, &TPHRemoteCallMenuItemCell::setStatusText>("statusText");
    c.method<&TPHRemoteCallMenuItemCell::prepareForReuse>("prepareForReuse");
    c.method<&TPHRemoteCallMenuItemCell::layoutSubviews>("layoutSubviews");
    c.ivar<&TPHRemoteCallMenuItemCell::_callerLabel>("_callerLabel");
    c.ivar<&TPHRemoteCallMenuItemCell::_statusLabel>("_statusLabel");
}

Id TPHRemoteCallMenuItemCell::initWithStyleReuseIdentifier(int64_t style, const std::string &identifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                  "initWithStyle:reuseIdentifier:"_sel, style, identifier);
    _imageView = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _callerLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _callerLabel->setFont(UIFont::systemFontOfSizeWeight(TPHDeviceSizeDouble(15, 16), 0.23));
    _callerLabel->setTextColor(UIColor::whiteColor());
    _statusLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _statusLabel->setFont(UIFont::systemFontOfSize(TPHDeviceSizeDouble(13, 14)));
    _statusLabel->setTextColor(UIColor::systemGreenColor());
    // The subviews go into the content view, whose bounds layoutSubviews measures; the two have to
    // stay the same view.
    for (std::shared_ptr<UIView> v : {std::shared_ptr<UIView>(_imageView), std::shared_ptr<UIView>(_callerLabel),
                                      std::shared_ptr<UIView>(_statusLabel)})
        contentView()->addSubview(v);
    return self;
}

void TPHRemoteCallMenuItemCell::setCallerText(const std::string &text) { _callerLabel->setText(text); }

void TPHRemoteCallMenuItemCell::setStatusText(const std::string &text) { _statusLabel->setText(text); }

// Clears both texts so that a reused cell cannot show the previous caller before it is filled
// again.
void TPHRemoteCallMenuItemCell::prepareForReuse() {
    setCallerText("");
    setStatusText("");
}

void TPHRemoteCallMenuItemCell::layoutSubviews() {
    // The superclass goes first, so the content view has its size before it is measured below.
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    const CGRect b = contentView()->bounds();
    // The text starts after a margin of 10, the icon and a gap of 8: 10 + 26 + 8 = 44, or 46 with
    // the larger icon.
    const CGFloat icon = TPHDeviceSizeDouble(26, 28), left = 10 + icon + 8;
    _imageView->setFrame(CGRectMake(10, (b.size.height - icon) / 2, icon, icon));
    // The two lines meet at the middle of the row. In a row 44 high the caller takes 2 to 22 and
    // the status 22 to 40.
    _callerLabel->setFrame(CGRectMake(left, b.size.height / 2 - 20, b.size.width - left - 6, 20));
    _statusLabel->setFrame(CGRectMake(left, b.size.height / 2, b.size.width - left - 6, 18));
}

}  // namespace apps
