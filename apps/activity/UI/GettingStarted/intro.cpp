/*
 * Runs a five-page introduction: an animation, one page each for three rings, and a summary. The
 * scroll view lies on top and mostly supplies an offset; the rings, icons, titles and descriptions
 * are its siblings, and scrollViewDidScroll places them from that offset on each step. Layout
 * first puts everything at base positions, then replays the scroll handlers to bring it to the
 * current page. Placed values are remembered to skip needless setters, so code that moves those
 * views by another way must call forgetPlacement. Scrolling by touch stays off until the opening
 * animation completes, and wheelchair use selects some of the texts.
 */
#include "apps/activity/UI/GettingStarted/intro.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/fitness/settings.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

constexpr uint32_t kFLIntroLaunchTracePoint = 0x2BBD000C;
// Shared by all controllers in the process, so the launch is reported once however many of them
// appear.
std::atomic<bool> introLaunchTestReported{false};

// Per ring of the pages: 0 Stand, 1 Move, 2 Exercise.
std::shared_ptr<VUZOMetricColors> colorsOf(size_t ring) {
    // The default takes 2 and anything above it, so no index is left without colours.
    switch (ring) {
        case 0: return VUZOMetricColors::sedentaryColors();
        case 1: return VUZOMetricColors::energyColors();
        default: return VUZOMetricColors::briskColors();
    }
}

// Needs lo <= hi. A NaN passes through unchanged, because both comparisons with it are false.
CGFloat clampf(CGFloat v, CGFloat lo, CGFloat hi) { return std::min(std::max(v, lo), hi); }

// The suffix is appended to a localization key, so each key used with it needs an entry for every
// suffix that can be returned.
std::string suffixFor(bool wheelchair) { return platform::fitness::vuzo_localizationStringSuffixForWheelchairUser(wheelchair); }

// Moves a view of the default anchor so that its frame starts at x, by its
// centre: the size stays as laid out. Reading the frame back and setting it
// again costs several times more on each step and works the size out anew.
[[gnu::always_inline]] inline void moveLeftEdgeTo(UIView &view, CGFloat x) {
    // With a width of 100 and x 20 the centre goes to 70. The mirroring used for right-to-left
    // layouts leaves the width as it is, so the sum holds there too.
    view.setCenter(CGPointMake(x + 0.5f * view.bounds().size.width, view.center().y));
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(FLGSIntroViewController) {
    c.method<&FLGSIntroViewController::initWithHealthStoreWheelchairCharacteristicCache>(
        "initWithHealthStore:wheelchairCharacteristicCache:");
    c.property<&FLGSIntroViewController::delegate, &FLGSIntroViewController::setDelegate>("delegate");
    c.method<&FLGSIntroViewController::viewDidLoad>("viewDidLoad");
    c.method<&FLGSIntroViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&FLGSIntroViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&FLGSIntroViewController::viewDidAppear>("viewDidAppear:");
    c.method<&FLGSIntroViewController::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&FLGSIntroViewController::scrollViewDidScroll>("scrollViewDidScroll:");
    c.method<&FLGSIntroViewController::scrollViewDidEndDecelerating>("scrollViewDidEndDecelerating:");
    c.method<&FLGSIntroViewController::scrollViewDidEndScrollingAnimation>("scrollViewDidEndScrollingAnimation:");
    c.method<&FLGSIntroViewController::gettingStartedSummaryViewContinueButtonTapped>("gettingStartedSummaryViewContinueButtonTapped:");
    c.method<&FLGSIntroViewController::wheelchairUseCharacteristicCacheWheelchairUsageDidChange>(
        "wheelchairUseCharacteristicCache:wheelchairUsageDidChange:");
    // These two are reached by selector name within this class, from the page control's action and
    // the become-active block, so the strings must match.
    c.method<&FLGSIntroViewController::_changedPageIndex>("_changedPageIndex:");
    c.method<&FLGSIntroViewController::_loadAndPlayIntroAnimation>("_loadAndPlayIntroAnimation");
    c.ivar<&FLGSIntroViewController::healthStore_>("_healthStore", "VKHealthStore");
    c.ivar<&FLGSIntroViewController::cache_>("_wheelchairCharacteristicCache", "_VKWheelchairUseCharacteristicCache");
    c.ivar<&FLGSIntroViewController::wheelchairUser_>("_wheelchairUser");
    c.ivar<&FLGSIntroViewController::scrollView_>("_scrollView", "UIScrollView");
    c.ivar<&FLGSIntroViewController::pageControl_>("_pageControl", "UIPageControl");
    c.ivar<&FLGSIntroViewController::introduction_>("_activityIntroductionAnimationViewController",
                                                     "FLGSActivityIntroductionAnimationViewController");
    c.ivar<&FLGSIntroViewController::summaryView_>("_gettingStartedSummaryView", "FLGSGettingStartedSummaryView");
    c.ivar<&FLGSIntroViewController::littleRingsView_>("_littleRingsView", "VKRingsView");
    c.ivar<&FLGSIntroViewController::backlightAssertion_>("_backlightAssertion", "WHLSBacklightAssertion");
    c.ivar<&FLGSIntroViewController::hasPlayedIntroAnimation_>("_hasPlayedIntroAnimation");
    c.conformsTo("UIScrollViewDelegate");
    c.conformsTo("FLGSGettingStartedSummaryViewDelegate");
    c.conformsTo("_VKWheelchairUseCharacteristicCacheObserver");
}

FLGSIntroViewController::~FLGSIntroViewController() {
    // The scroll view may outlive the controller if something else holds it, and must not call
    // back into a destroyed delegate.
    if (scrollView_) scrollView_->setDelegate(nullptr);
    // A block observer stays registered until its token is removed; the weak capture alone would
    // leave an idle block behind.
    if (becomeActiveToken_) QFNotificationCenter::defaultCenter()->removeObserver(becomeActiveToken_);
    // The cache holds observers weakly: this drops the one that has gone.
    if (cache_) cache_->removeObserver(nullptr);
}

Id FLGSIntroViewController::initWithHealthStoreWheelchairCharacteristicCache(
    const std::shared_ptr<VKHealthStore> &store, const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    healthStore_ = store;
    cache_ = cache;
    if (cache_) {
        // Observing starts before the value is read, so a change that falls between the two lines
        // is still reported. Without a cache the flag keeps its initial value.
        cache_->addObserver(self);
        wheelchairUser_ = cache_->isWheelchairUser();
    }
    return self;
}

std::string FLGSIntroViewController::standTitle() const { return FLLocalizedString("Stand" + suffixFor(wheelchairUser_)); }
std::string FLGSIntroViewController::standDescription() const {
    return FLLocalizedString("STAND_DESCRIPTION" + suffixFor(wheelchairUser_));
}
std::string FLGSIntroViewController::exerciseDescription() const {
    // The translation is itself a format of one argument: checked before use.
    std::string thirty = VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(int64_t{30}), 1);
    // The English text is chosen by the same flag as the key's suffix, so the format and its
    // reference speak of the same activity. Each holds exactly one %@, matching the single
    // argument.
    const char *english = wheelchairUser_ ? "Do %@ minutes of activity at a brisk push or above."
                                          : "Do %@ minutes of activity at a brisk walk or above.";
    return FLFormatChecked(FLLocalizedString("EXERCISE_DESCRIPTION" + suffixFor(wheelchairUser_)), english, {thirty});
}

// Writes into a slot of titleLabels_, which must already have its three entries. The label goes on
// the root view rather than the scroll view, since scrollViewDidScroll moves it.
void FLGSIntroViewController::addTitle(const std::string &text, const std::shared_ptr<UIColor> &color, size_t index) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSize(FLByVariant(31.0f, 36.5f)));
    label->setText(text);
    label->setTextColor(color);
    label->setAdjustsFontSizeToFitWidth(true);
    titleLabels_[index] = label;
    view()->addSubview(label);
}

// Unlimited lines let the text wrap inside the fixed-height frame that layout gives it;
// _adjustDescriptionLabelsTextToFit later replaces the plain text with a fitted one.
void FLGSIntroViewController::addDescription(const std::string &text, size_t index) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f)));
    label->setTextColor(UIColor::whiteColor());
    label->setNumberOfLines(0);
    label->setTextAlignment(QFTextAlignmentNatural);
    label->setText(text);
    descriptionLabels_[index] = label;
    view()->addSubview(label);
}

// Order matters here: the introduction must exist before the texts are fitted, the label slots
// before they are filled, and all views before the mirroring near the end. Frames are left to
// viewWillLayoutSubviews.
void FLGSIntroViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    auto root = view();
    root->setBackgroundColor(UIColor::blackColor());
    introduction_ = make<FLGSActivityIntroductionAnimationViewController>(FLGSActivityIntroductionAnimationViewController::runtimeClass(),
                                                                          "init"_sel);
    root->addSubview(introduction_->view());
    addChildViewController(introduction_);
    // addTitle and addDescription assign by index and do not grow these vectors.
    titleLabels_.assign(3, nullptr);
    descriptionLabels_.assign(3, nullptr);
    addTitle(standTitle(), colorsOf(0)->nonGradientTextColor(), 0);
    addTitle(FLLocalizedString("Move"), colorsOf(1)->nonGradientTextColor(), 1);
    addTitle(FLLocalizedString("Exercise"), colorsOf(2)->gradientLightColor(), 2);
    addDescription(standDescription(), 0);
    auto formatting = VUZOSharedApplication::sharedApplication()->formattingManager();
    addDescription(FLLocalizedString(formatting->localizationKeyForEnergyBaseKey("MOVE_DESCRIPTION")), 1);
    addDescription(exerciseDescription(), 2);
    // Runs after all three descriptions are in place, so one set of attributes can be worked out
    // for all of them.
    _adjustDescriptionLabelsTextToFit();

    // Three groups of one ring each, instead of one group of three, let every ring move and fade
    // by itself. Inside its group each ring therefore has index 0.
    littleRingsView_ = make<VKRingsView>(VKRingsView::runtimeClass(), "initWithRingGroups:numberOfRingsPerGroup:"_sel, int64_t{3},
                                         int64_t{1});
    const auto &groups = littleRingsView_->ringGroupList();
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i]->setCenter(CGPointZero);
        groups[i]->setRingDiameter(40.0f);
        groups[i]->setRingThickness(6.0f);
        groups[i]->setTopColorBottomColorOfRingAtIndex(colorsOf(i)->gradientDarkColor(), colorsOf(i)->gradientLightColor(), 0);
    }
    root->addSubview(littleRingsView_);
    auto glyph = [](const char *name, size_t ring) {
        auto image = UIImage::imageNamed(name);
        // In UIKit rendering mode 2 treats the image as a template, so the tint colour below
        // decides its colour. A missing image leaves an empty view, which layout counts as zero
        // wide.
        auto v = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image ? image->imageWithRenderingMode(2) : nullptr);
        v->setTintColor(colorsOf(ring)->nonGradientTextColor());
        return v;
    };
    standIconView_ = glyph("arrow_stand_sm", 0);
    moveIconView_ = glyph("arrow_move_sm", 1);
    briskIconView_ = glyph("arrow_exercise_sm", 2);
    // The order must match the ring groups, as the scroll handler pairs icon i with group i.
    iconImageViews_ = {standIconView_, moveIconView_, briskIconView_};
    for (const auto &v : iconImageViews_) littleRingsView_->addSubview(v);

    scrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    scrollView_->setPagingEnabled(true);
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setDelegate(shared_from_this());
    // Swipes are ignored until the opening animation's completion turns this back on.
    scrollView_->setUserInteractionEnabled(false);
    root->addSubview(scrollView_);
    summaryView_ = make<FLGSGettingStartedSummaryView>(FLGSGettingStartedSummaryView::runtimeClass(),
                                                       "initWithFrame:wheelchairCharacteristicCache:"_sel, root->bounds(), cache_);
    summaryView_->setDelegate(shared_from_this());
    scrollView_->addSubview(summaryView_);
    pageControl_ = make<UIPageControl>(UIPageControl::runtimeClass(), "init"_sel);
    // Five has to agree with the content width of 5 * W, the summary's place at 4 * W and the five
    // tints in scrollViewDidEndDecelerating.
    pageControl_->setNumberOfPages(5);
    pageControl_->addTargetActionForControlEvents(shared_from_this(), "_changedPageIndex:", UIControlEventValueChanged);
    pageControl_->setHidden(true);
    root->addSubview(pageControl_);

    if (root->_shouldReverseLayoutDirection()) {
        // Pages and ring positions run right to left; the texts and glyphs read normally.
        CGAffineTransform flip = CGAffineTransformMakeScale(-1, 1);
        // Mirroring the root reverses the paging, and the same flip on a child cancels it, as -1
        // times -1 is 1. A new view with text or a glyph needs its own flip here, or it would
        // appear mirrored.
        root->setTransform(flip);
        for (const auto &v : littleRingsView_->subviewList()) v->setTransform(flip);
        for (const std::shared_ptr<UIView> &v : std::vector<std::shared_ptr<UIView>>{summaryView_, pageControl_, introduction_->view()})
            v->setTransform(flip);
        for (const auto &l : titleLabels_) l->setTransform(flip);
        for (const auto &l : descriptionLabels_) l->setTransform(flip);
    }

    // The notification centre keeps the block, so a strong capture would keep the controller alive
    // and its destructor would never remove the token.
    std::weak_ptr<FLGSIntroViewController> weak = selfOf(this);
    becomeActiveToken_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        UIApplicationDidBecomeActiveNotification, nullptr, nullptr, [weak](const auto &) {
            if (auto me = weak.lock()) send<void>(me, "_loadAndPlayIntroAnimation"_sel);
        });
}

// Sets sizes and heights for good but horizontal places only provisionally: what belongs to the
// ring pages starts at x = W, and viewDidLayoutSubviews then moves it to suit the offset.
void FLGSIntroViewController::viewWillLayoutSubviews() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewWillLayoutSubviews"_sel);
    CGRect b = view()->bounds();
    CGFloat W = b.size.width, H = b.size.height, T = scrollView_->contentInset().top;
    scrollView_->setFrame(b);
    scrollView_->setContentSize(CGSizeMake(5 * W, H));
    introduction_->view()->setFrame(CGRectMake(0, 0, W, H - T));
    // The summary is the fifth page, so with W 100 it starts at 400, inside the scroll view's own
    // content.
    summaryView_->setFrame(CGRectMake(4 * W, 20.0f, W, H - T));
    littleRingsView_->setFrame(CGRectMake(W, T + 20.0f, W, 42.0f));
    // Frames and fills are set directly below. If the remembered places were kept, the scroll
    // handler could find its values unchanged and leave the views at these provisional positions.
    forgetPlacement();
    for (const auto &g : littleRingsView_->ringGroupList()) {
        g->setPercentageOfRingAtIndexAnimated(0.25f, 0, false);
        g->setCenter(CGPointMake(W, 0));
    }
    for (const auto &v : iconImageViews_) {
        CGFloat iw = v->image() ? v->image()->size().width : 0;
        v->setCenter(CGPointMake(W + 0.5f * iw, 0.5f * littleRingsView_->frame().size.height));
    }
    for (const auto &t : titleLabels_) {
        // The height follows the text, so a title changed later needs a new layout pass.
        CGFloat h = t->sizeThatFits(CGSizeMake(W, 37.0f)).height;
        t->setFrame(CGRectMake(W, CGRectGetMaxY(littleRingsView_->frame()) + 5.0f, W - 5.0f, h));
    }
    // All descriptions hang from the first title, which keeps them level with each other; the
    // titles must therefore be laid out first. With T 0 and a title 37 high, the title runs from
    // 67 to 104 and the descriptions start at 103.
    for (const auto &d : descriptionLabels_)
        d->setFrame(CGRectMake(W, CGRectGetMaxY(titleLabels_[0]->frame()) - 1.0f, W - 5.0f, FLByVariant(55.0f, 65.0f)));
}

void FLGSIntroViewController::viewDidLayoutSubviews() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLayoutSubviews"_sel);
    // Called by hand because layout alone does not scroll: the first call places the views for the
    // current offset, the second settles the page number and the fills.
    scrollViewDidScroll(scrollView_);
    scrollViewDidEndDecelerating(scrollView_);
}

void FLGSIntroViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    auto app = UIApplication::sharedApplication();
    // If the app is not active yet, the become-active observer starts the animation instead.
    if (app && app->applicationState() == UIApplicationStateActive) {
        _loadAndPlayIntroAnimation();
        _reportExtendedLaunchTestFinish();
    }
}

// May be asked for more than once, by appearing and by becoming active. The flag is tested and set
// inside the main-queue block, so of several queued blocks only the first plays.
void FLGSIntroViewController::_loadAndPlayIntroAnimation() {
    std::weak_ptr<FLGSIntroViewController> weak = selfOf(this);
    platform::dispatch::Queue::main()->async([weak] {
        auto me = weak.lock();
        if (!me || me->hasPlayedIntroAnimation_) return;
        me->hasPlayedIntroAnimation_ = true;
        CGRect b = me->view()->bounds();
        CGFloat W = b.size.width, H = b.size.height;
        CGFloat h = me->pageControl_->sizeThatFits(CGSizeMake(W, H)).height;
        // The control is shown just below the bottom edge, out of sight, so that it can slide up
        // when the animation completes.
        me->pageControl_->setFrame(CGRectMake(0, H, W, h));
        me->pageControl_->setHidden(false);
        // The assertion lives in a field so that it lasts beyond this block. It is let go by its
        // own timeout block, given as 4 seconds, and not by the end of the animation.
        me->backlightAssertion_ = make<platform::shell::WHLSBacklightAssertion>(
            platform::shell::WHLSBacklightAssertion::runtimeClass(),
            "initWithReason:forDisplay:willPreventScreenOff:willPreventGestures:timeoutSeconds:timeoutBlock:"_sel,
            std::string("ActivityGetStartedAnimation"), platform::shell::kWHLSMainDisplayBacklight, true, false, 4.0,
            std::function<void()>([weak] {
                if (auto self = weak.lock()) self->backlightAssertion_ = nullptr;
            }));
        me->introduction_->playWithCompletion([weak] {
            auto self = weak.lock();
            if (!self) return;
            auto control = self->pageControl_;
            CGRect f = control->frame();
            CGFloat Hv = self->view()->bounds().size.height;
            // The control comes to rest 12 points lower than flush with the bottom: with a view
            // 200 high and a control of 30, y becomes 182.
            UIView::animateWithDurationDelayOptionsAnimationsCompletion(
                0.3, 0, UIViewAnimationOptionCurveEaseOut,
                [control, f, Hv] { control->setFrame(CGRectMake(f.origin.x, Hv - f.size.height + 12.0f, f.size.width, f.size.height)); },
                nullptr);
            self->scrollView_->setUserInteractionEnabled(true);
        });
    });
}

void FLGSIntroViewController::scrollViewDidScroll(const Id &) {
    // The views are loaded once the scroll view is made; they are looked at, not held.
    const auto &root = viewIfLoaded();
    // Layout or the scroll view may call before the views are ready, and viewIfLoaded does not
    // load them as view() would.
    if (!scrollView_ || !root) return;
    CGFloat W = root->bounds().size.width;
    // W divides the offset below, so an empty view is left alone.
    if (W <= 0) return;
    CGFloat o = scrollView_->contentOffset().x, p = o / W;
    summaryView_->shouldScrollIfNeeded(p >= 4.0f);
    // Both stand still over much of a swipe: moved only when they move.
    const CGFloat ringsX = o <= 2 * W ? clampf(W - o, 0, W) : clampf(3 * W - o, -W, 0);
    if (!(ringsX == placedRingsX_)) {
        moveLeftEdgeTo(*littleRingsView_, ringsX);
        placedRingsX_ = ringsX;
    }
    if (const auto &introView = introduction_->viewIfLoaded()) {
        // Follows the offset out to the left and stops at -W; pulling back past the first page
        // leaves it at 0.
        const CGFloat introX = clampf(-o, -W, 0);
        if (!(introX == placedIntroX_)) {
            moveLeftEdgeTo(*introView, introX);
            placedIntroX_ = introX;
        }
    }
    const auto &groups = littleRingsView_->ringGroupList();
    const size_t n = std::min<size_t>(3, groups.size());
    // Read once: to the compiler the places set below might reach it.
    const CGFloat ringsHalfWidth = 0.5f * littleRingsView_->bounds().size.width;
    // Unrolled: with each ring's index known, its constants are worked out once.
#pragma GCC unroll 3
    for (size_t i = 0; i < 3; ++i) {
        // Guards against fewer than three groups while keeping the loop's count constant for the
        // unrolling.
        if (i >= n) break;
        VKRingGroupController &group = *groups[i];
        UIImageView &icon = *iconImageViews_[i];
        CGFloat fi = static_cast<CGFloat>(i);
        // Ring i is fully opaque up to its own page, i + 1, then fades to 0.15 by the next one.
        // For ring 0 halfway between pages 1 and 2, p is 1.5 and q is 0.15 + 0.85 * 0.5 = 0.575.
        float q = 0.15f + 0.85f * clampf(fi + 2 - p, 0, 1);
        // The ring fills as its page comes in: ring 1 is empty at p 1, half full at 1.5 and full
        // at 2.
        CGFloat v = clampf(p - fi, 0, 1);
        // Parked rings sit a third of the width apart, and a is the offset of slot i.
        CGFloat a = W * fi / 3 - 1.0f;
        // The ring rides in with its page, drifting towards its slot, and max stops it there. With
        // W 150 and i 1, a is 49 and the slot is at 52: p 1 gives 153, p 1.5 gives 102.5, p 2
        // gives 52, and later offsets stay at 52.
        CGFloat left = std::max(a + 3.0f, W * (fi + 1) - o + 3.0f + a * v);
        // The icon's centre lies 20 to the right of the ring's left edge, half the diameter of 40
        // set in viewDidLoad, so the two must change together.
        CGFloat groupX = _offsetTranslatedToRingViewFromOnscreenXOffset(left, ringsHalfWidth), iconX = left + 20.0f;
        PlacedRing &placed = placedRings_[i];
        // Unequal to what was placed, NaN included: set as computed.
        const bool dims = !(q == placed.opacity), moves = !(groupX == placed.groupX), fills = !(v == placed.fill),
                   glyphMoves = !(iconX == placed.iconX);
        // The group's changes, then its icon's: a view setter may record an
        // animation, a call the compiler cannot see through, so the group's
        // fields are read and set in one run rather than reloaded around it.
        if (dims) group.setOpacityOfRingAtIndexAnimated(q, 0, false);
        if (moves) group.setCenter(CGPointMake(groupX, group.center().y));
        if (fills) group.setPercentageOfRingAtIndexAnimated(static_cast<float>(v), 0, false);
        if (dims) icon.setAlpha(q);
        if (glyphMoves) icon.setCenter(CGPointMake(iconX, icon.center().y));
        // Records exactly what was computed, as the next step compares against these values to
        // decide which setters to call.
        placed = {q, v, groupX, iconX};
    }
#pragma GCC unroll 3
    for (size_t j = 0; j < 3; ++j) {
        // Label j belongs to page j + 1, and page is that page's distance from the left edge, 0
        // when it is at rest.
        CGFloat page = W * static_cast<CGFloat>(j + 1) - o;
        moveLeftEdgeTo(*titleLabels_[j], page + 3.0f);
        // The description travels 1.33 times as far as its title, so it trails on the way in and
        // both line up at rest. With page at 75 the title is at 78 and the description near
        // 102.25, before rounding to the view's scale.
        moveLeftEdgeTo(*descriptionLabels_[j], UIRoundToViewScale(1.33f * page + 2.5f, root));
    }
}

// Settles the state once a page is reached: the nearest page number, the tint of its dot and the
// fill of the rings.
void FLGSIntroViewController::scrollViewDidEndDecelerating(const Id &) {
    if (!scrollView_) return;
    CGFloat W = view()->bounds().size.width;
    if (W <= 0) return;
    float raw = std::roundf(static_cast<float>((scrollView_->contentOffset().x + scrollView_->contentInset().left) / W));
    int64_t last = std::max<int64_t>(pageControl_->numberOfPages() - 1, 0);
    // The value is bounded as a float first, because converting one too large for the integer type
    // is undefined; infinity and NaN give page 0. With W 100 and no inset, an offset of 260 rounds
    // to page 3.
    int64_t k = std::isfinite(raw) ? std::clamp<int64_t>(static_cast<int64_t>(std::clamp(raw, -1.0f, 100.0f)), 0, last) : 0;
    pageControl_->setCurrentPage(k);
    std::shared_ptr<UIColor> tints[] = {UIColor::whiteColor(), colorsOf(0)->nonGradientTextColor(), colorsOf(1)->nonGradientTextColor(),
                                        colorsOf(2)->nonGradientTextColor(), UIColor::whiteColor()};
    pageControl_->setCurrentPageIndicatorTintColor(tints[std::clamp<int64_t>(k, 0, 4)]);
    const auto &groups = littleRingsView_->ringGroupList();
    // The fills below bypass the scroll handler's record, so it is dropped to make the next step
    // set everything again.
    forgetPlacement();
    // Page k shows ring k - 1. Page 3 completes rings 2 and 1, page 2 only ring 1; with k 1 or 4
    // the condition fails at once.
    for (int64_t i = k - 1; i >= 1 && i <= 2; --i) groups[i]->setPercentageOfRingAtIndexAnimated(1.0f, 0, true);
    if (k <= 2)
        for (int64_t i = k; i <= 2; ++i) groups[i]->setPercentageOfRingAtIndexAnimated(0.25f, 0, false);
}

// UIKit reports the end of a programmatic animated scroll here and not as a deceleration, so both
// ends lead to the same settling.
void FLGSIntroViewController::scrollViewDidEndScrollingAnimation(const Id &scrollView) { scrollViewDidEndDecelerating(scrollView); }

void FLGSIntroViewController::_changedPageIndex(const Id &) {
    CGFloat W = view()->bounds().size.width;
    scrollView_->setContentOffsetAnimated(
        CGPointMake(W * static_cast<CGFloat>(pageControl_->currentPage()), -scrollView_->contentInset().top), true);
    scrollViewDidEndDecelerating(scrollView_);
}

// The delegate is called by selector name and receives this controller, so it can tell which flow
// has finished; without a delegate nothing happens.
void FLGSIntroViewController::gettingStartedSummaryViewContinueButtonTapped(const Id &) {
    if (Id d = delegate()) send<void(Id)>(d, "viewControllerDidFinishGettingStartedFlow:"_sel, shared_from_this());
}

void FLGSIntroViewController::wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &, bool wheelchair) {
    // The cache tells from the store's queue; the texts change on the main thread.
    std::weak_ptr<FLGSIntroViewController> weak = selfOf(this);
    platform::dispatch::Queue::main()->async([weak, wheelchair] {
        auto me = weak.lock();
        // Compared on the main thread, where the flag is also written after initialisation, so
        // repeated reports of the same value cost no new layout.
        if (!me || me->wheelchairUser_ == wheelchair) return;
        me->wheelchairUser_ = wheelchair;
        me->_updateTextForWheelchairUseChange();
    });
}

void FLGSIntroViewController::_updateTextForWheelchairUseChange() {
    // Before viewDidLoad there are no labels. The flag is already stored by then, so the texts are
    // built from it later, and returning here avoids loading the view.
    if (titleLabels_.size() < 3 || descriptionLabels_.size() < 3) return;
    titleLabels_[0]->setText(standTitle());
    descriptionLabels_[0]->setText(standDescription());
    descriptionLabels_[2]->setText(exerciseDescription());
    _adjustDescriptionLabelsTextToFit();
    // The new title may need another height, which viewWillLayoutSubviews works out.
    view()->setNeedsLayout();
}

// Finds one set of text attributes for all descriptions, the introduction's included, so that the
// pages share one look instead of each shrinking alone.
void FLGSIntroViewController::_adjustDescriptionLabelsTextToFit() {
    std::vector<std::shared_ptr<UILabel>> labels;
    if (auto d = introduction_ ? introduction_->descriptionLabel() : nullptr) labels.push_back(d);
    for (const auto &d : descriptionLabels_)
        if (d) labels.push_back(d);
    std::vector<std::string> texts;
    for (const auto &l : labels)
        if (!l->text().empty()) texts.push_back(l->text());
    // Without an introduction view, or with one not yet laid out, the minimum is 0 and the width
    // -5, so the root's width is used: 150 gives 145.
    CGFloat width = std::min(view()->bounds().size.width, introduction_ ? introduction_->view()->bounds().size.width : 0) - 5.0f;
    if (width <= 0) width = view()->bounds().size.width - 5.0f;
    // The 5-point margin and the height of 55 or 65 repeat the description frames in
    // viewWillLayoutSubviews and must change with them, or the text is fitted to the wrong box.
    auto attributes = platform::fitness::VUZOComputeAttributesToFitStringsInRectangle(
        texts, UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f)), CGSizeMake(width, FLByVariant(55.0f, 65.0f)));
    for (const auto &l : labels) {
        // The same test as in the gathering loop, so attributes go only to texts that were
        // measured.
        if (l->text().empty()) continue;
        l->setAttributedText(std::make_shared<QFAttributedString>(l->text(), attributes));
    }
}

void FLGSIntroViewController::_reportExtendedLaunchTestFinish() {
    // exchange returns the earlier value, so even with simultaneous calls only the first goes on.
    if (introLaunchTestReported.exchange(true)) return;
    // The trace is emitted whether or not a launch test is running; the test calls below need a
    // name that the application confirms.
    platform::kdebug::kdebug_trace(kFLIntroLaunchTracePoint, 0, 0, 0, 0);
    if (auto app = UIApplication::sharedApplication()) {
        std::string name = send<std::string>(app, "_launchTestName"_sel);
        if (!name.empty() && send<bool(std::string)>(app, "isRunningTest:"_sel, name))
            send<void(std::string, Id)>(app, "finishedTest:extraResults:"_sel, name, Id());
    }
}

// Lets a later controller in the same process report again.
void FLGSIntroViewController::_clearLaunchTestReportForTesting() { introLaunchTestReported = false; }

}  // namespace apps
