#include "companion/setup/tour/kw_exercise_pages.h"

#include <cmath>

#include "companion/setup/app/kw_button_event_override_controller.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/views/shared_views.h"
#include "platform/passes/payment_services.h"
#include "platform/prefs/prefs.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

constexpr const char *kTikoDomain = "com.ovrin.tiko";
constexpr uint64_t kCrownHoldEvents = 4;
constexpr uint64_t kSideButtonHoldEvents = 32;
constexpr double kCrownVelocityToReplay = 3.5;

template <class Page>
std::shared_ptr<UIViewController> newPage() {
    return make<Page>(Page::runtimeClass(), "init"_sel);
}

}  // namespace

// --- Steps and sub-exercises ---

PLATFORM_RUNTIME_REGISTER(KWExerciseStepViewController) {}

std::shared_ptr<KWPagedExerciseViewController> KWExerciseStepViewController::flowDelegate() const {
    return runtime::cast<KWPagedExerciseViewController>(flowDelegate_.lock());
}

void KWExerciseStepViewController::setFlowDelegate(const std::shared_ptr<KWPagedExerciseViewController> &d) { flowDelegate_ = d; }

PLATFORM_RUNTIME_REGISTER(KWSubExerciseViewController) {
    c.method<&KWSubExerciseViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWSubExerciseViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&KWSubExerciseViewController::playAnimation>("playAnimation");
    c.method<&KWSubExerciseViewController::pauseAnimation>("pauseAnimation");
}

int32_t KWSubExerciseViewController::mapColumnCount() const {
    if (!animationMapName().empty()) KWSetupLog("Subclass Must Override %s", "mapColumnCount");
    return 0;
}
int32_t KWSubExerciseViewController::animationFrameCount() const {
    if (!animationMapName().empty()) KWSetupLog("Subclass Must Override %s", "animationFrameCount");
    return 0;
}
double KWSubExerciseViewController::animationDuration() const {
    if (!animationMapName().empty()) KWSetupLog("Subclass Must Override %s", "animationDuration");
    return 0;
}

bool KWSubExerciseViewController::isCrownOnLeft() { return prefs::copyValue(kTikoDomain, "invertUI").boolValue(); }

std::shared_ptr<QFAttributedString> KWSubExerciseViewController::attributedDetailString() const {
    const std::string text = detailText();
    if (text.empty()) return nullptr;
    const CGFloat size = KWVariant(15, 14);
    auto out = std::make_shared<QFAttributedString>(
        text, std::map<std::string, Id>{{QFFontAttributeName, UIFont::systemFontOfSizeWeight(size, UIFontWeightRegular)},
                                        {QFForegroundColorAttributeName, UIColor::lightGrayColor()}});
    for (const std::string &bold : {boldDetailText(), secondBoldDetailText()}) {
        if (bold.empty()) continue;
        const size_t at = text.find(bold);
        if (at == std::string::npos) continue;
        out->addAttributesRange({{QFFontAttributeName, UIFont::systemFontOfSizeWeight(size, UIFontWeightSemibold)},
                                 {QFForegroundColorAttributeName, UIColor::whiteColor()}},
                                at, bold.size());
    }
    return out;
}

std::string KWSubExerciseViewController::sheetName() const {
    std::string name = animationMapName();
    if (name.empty()) return name;
    auto self = const_cast<KWSubExerciseViewController *>(this);
    if (wantsRTLImage() && self->view()->_shouldReverseLayoutDirection()) name += "-RTL";
    name += isCrownOnLeft() ? "-Left" : "-Right";
    return name;
}

void KWSubExerciseViewController::viewDidLoad() {
    view()->setClipsToBounds(true);
    detailLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    detailLabel_->setAttributedText(attributedDetailString());
    detailLabel_->setNumberOfLines(0);
    view()->addSubview(detailLabel_);
    animationView_ = make<KWImageAnimationView>(KWImageAnimationView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    const std::string name = sheetName();
    if (!name.empty())
        animationView_->setAnimationImagesWithMapNamedWithHorizontalCountAndTotalCountDuration(
            name, mapColumnCount(), animationFrameCount(), animationDuration());
    view()->addSubview(animationView_);
}

void KWSubExerciseViewController::viewDidLayoutSubviews() {
    if (!animationView_) return;
    const CGRect b = view()->bounds();
    const CGSize size = animationView_->frameSize();
    const CGFloat shift = isCrownOnLeft() ? 40 : -40;
    animationView_->setFrame(CGRectMake(std::floor((b.size.width - (size.width + shift)) * 0.5f), 18.5f, size.width, size.height));
    const CGFloat y = animationView_->frame().origin.y + animationView_->frame().size.height + KWVariant(4, 1);
    detailLabel_->setFrame(CGRectMake(0, y, b.size.width, b.size.height - y));
}

void KWSubExerciseViewController::playAnimation() {
    const bool was = animationView_ && animationView_->isAnimating();
    KWSetupLog("Play Animation (%@ -- %@)", animationMapName(), was ? "Was Animating" : "Not Animating");
    if (animationView_ && !was) animationView_->startAnimating();
}

void KWSubExerciseViewController::pauseAnimation() {
    const bool was = animationView_ && animationView_->isAnimating();
    KWSetupLog("Pause Animation (%@ -- %@)", animationMapName(), was ? "Was Animating" : "Not Animating");
    if (animationView_) animationView_->stopAnimating();
}

void KWSubExerciseViewController::didBecomeKeyPageController() {
    if (!isViewLoaded()) view();
    playAnimation();
    key_ = true;
    becameKey();
}

void KWSubExerciseViewController::didResignAsKeyPageController() {
    if (!isViewLoaded()) view();
    pauseAnimation();
    const bool was = key_;
    key_ = false;
    if (was) resignedKey();
}

void KWSubExerciseViewController::observeWhileKey(const char *notification) {
    stopObserving();
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    token_ = notify::Center::defaultCenter().addObserver(notification, nullptr, nullptr, [weak](const notify::Notification &) {
        if (auto page = runtime::cast<KWSubExerciseViewController>(weak.lock())) page->playAnimation();
    });
}

void KWSubExerciseViewController::stopObserving() {
    if (token_) notify::Center::defaultCenter().removeObserver(token_);
    token_ = 0;
}

// --- The eight pages ---

#define KW_PAGE(Name, Map, Frames, Duration, RTL, Detail, Bold, Second)                      \
    std::string Name::animationMapName() const { return Map; }                               \
    int32_t Name::animationFrameCount() const { return Frames; }                             \
    double Name::animationDuration() const { return Duration; }                              \
    bool Name::wantsRTLImage() const { return RTL; }                                         \
    std::string Name::detailText() const { return KWLocalizedString(Detail); }               \
    std::string Name::boldDetailText() const { return KWLocalizedString(Bold); }             \
    std::string Name::secondBoldDetailText() const {                                         \
        const std::string key = Second;                                                      \
        return key.empty() ? std::string() : KWLocalizedString(key);                         \
    }                                                                                        \
    PLATFORM_RUNTIME_REGISTER(Name) {}

KW_PAGE(KWSwipeSubExerciseViewController, "SwipeTap", 440, 7.33, true, "SWIPE_EXERCISE_EXPLANATION",
        "SWIPE_EXERCISE_EXPLANATION_BOLD", "SWIPE_EXERCISE_EXPLANATION_BOLD_SECOND")
KW_PAGE(KWForcePressSubExerciseViewController, "ForcePress", 230, 3.83, false, "FORCE_PRESS_EXERCISE_EXPLANATION",
        "FORCE_PRESS_EXERCISE_EXPLANATION_BOLD", "")
KW_PAGE(KWCrownClickSubExerciseViewController, "CrownPress", 340, 5.66, false, "CROWN_CLICK_EXERCISE_EXPLANATION",
        "CROWN_CLICK_EXERCISE_EXPLANATION_BOLD", "")
KW_PAGE(KWCrownHoldSubExerciseViewController, "CrownHold", 260, 4.33, false, "CROWN_HOLD_EXERCISE_EXPLANATION",
        "CROWN_HOLD_EXERCISE_EXPLANATION_BOLD", "")
KW_PAGE(KWButtonClickSubExerciseViewController, "ButtonPress", 180, 3.0, false, "BUTTON_CLICK_EXERCISE_EXPLANATION",
        "BUTTON_CLICK_EXERCISE_EXPLANATION_BOLD", "")
KW_PAGE(KWButtonDoubleClickSubExerciseViewController, "ButtonDoubleTap", 200, 3.33, false,
        "BUTTON_DOUBLE_CLICK_EXERCISE_EXPLANATION", "BUTTON_DOUBLE_CLICK_EXERCISE_EXPLANATION_BOLD", "")
KW_PAGE(KWButtonHoldSubExerciseViewController, "ButtonHold", 250, 4.17, true, "BUTTON_HOLD_EXERCISE_EXPLANATION",
        "BUTTON_HOLD_EXERCISE_EXPLANATION_BOLD", "")
#undef KW_PAGE

void KWSwipeSubExerciseViewController::becameKey() {}
void KWSwipeSubExerciseViewController::resignedKey() {}

// A force press on this page does not open the restart menu.
void KWForcePressSubExerciseViewController::becameKey() {
    if (auto w = runtime::cast<KWWindow>(UIWindow::keyWindow()); w && w->objectClass() == KWWindow::runtimeClass())
        w->setShouldSuppressPresselAction(true);
}
void KWForcePressSubExerciseViewController::resignedKey() {
    if (auto w = runtime::cast<KWWindow>(UIWindow::keyWindow()); w && w->objectClass() == KWWindow::runtimeClass())
        w->setShouldSuppressPresselAction(false);
}

void KWCrownClickSubExerciseViewController::becameKey() { observeWhileKey(KWCrownButtonTappedEventNotification); }
void KWCrownClickSubExerciseViewController::resignedKey() { stopObserving(); }
void KWButtonClickSubExerciseViewController::becameKey() { observeWhileKey(KWSideButtonTappedEventNotification); }
void KWButtonClickSubExerciseViewController::resignedKey() { stopObserving(); }
void KWButtonDoubleClickSubExerciseViewController::becameKey() {
    observeWhileKey(KWSideButtonButtonDoubleTappedEventNotification);
}
void KWButtonDoubleClickSubExerciseViewController::resignedKey() { stopObserving(); }

// Crown holds reach the shell (the restart menu) on this page; side-button
// holds are taken on its own.
void KWCrownHoldSubExerciseViewController::becameKey() {
    KWButtonEventOverrideController::sharedController().stopOverridingEventTypes(kCrownHoldEvents);
}
void KWCrownHoldSubExerciseViewController::resignedKey() {
    KWButtonEventOverrideController::sharedController().beginOverridingEventTypes(kCrownHoldEvents);
}
void KWButtonHoldSubExerciseViewController::becameKey() {
    KWButtonEventOverrideController::sharedController().beginOverridingEventTypes(kSideButtonHoldEvents);
}
void KWButtonHoldSubExerciseViewController::resignedKey() {
    KWButtonEventOverrideController::sharedController().stopOverridingEventTypes(kSideButtonHoldEvents);
}

PLATFORM_RUNTIME_REGISTER(KWCrownScrollSubExerciseViewController) {
    c.method<&KWCrownScrollSubExerciseViewController::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&KWCrownScrollSubExerciseViewController::crownInputSequencer>("crownInputSequencer");
    c.method<&KWCrownScrollSubExerciseViewController::crownInputSequencerVelocityDidChange>(
        "crownInputSequencerVelocityDidChange:");
}

std::string KWCrownScrollSubExerciseViewController::detailText() const {
    return KWLocalizedString("CROWN_SCROLL_EXERCISE_EXPLANATION");
}
std::string KWCrownScrollSubExerciseViewController::boldDetailText() const {
    return KWLocalizedString("CROWN_SCROLL_EXERCISE_EXPLANATION_BOLD");
}

void KWCrownScrollSubExerciseViewController::becameKey() {
    crownInputSequencer_ = std::make_shared<KUICCrownInputSequencer>();
    crownInputSequencer_->setStart(0);
    crownInputSequencer_->setEnd(1);
    crownInputSequencer_->setOffset(0);
    crownInputSequencer_->setDelegate(shared_from_this());
    crownInputSequencer_->start();
    becomeFirstResponder();
}

void KWCrownScrollSubExerciseViewController::resignedKey() {
    if (crownInputSequencer_) crownInputSequencer_->setDelegate(nullptr);
    crownInputSequencer_.reset();
    resignFirstResponder();
}

void KWCrownScrollSubExerciseViewController::crownInputSequencerVelocityDidChange(const Id &sequencer) {
    auto s = runtime::cast<KUICCrownInputSequencer>(sequencer);
    if (s && std::fabs(s->averageVelocity()) > kCrownVelocityToReplay) playAnimation();
}

// --- The paged controller ---

PLATFORM_RUNTIME_REGISTER(KWPagedExerciseViewController) {
    c.method<&KWPagedExerciseViewController::loadView>("loadView");
    c.method<&KWPagedExerciseViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWPagedExerciseViewController::viewWillAppear>("viewWillAppear:");
    c.method<&KWPagedExerciseViewController::viewDidDisappear>("viewDidDisappear:");
    c.method<&KWPagedExerciseViewController::scrollViewWillBeginDragging>("scrollViewWillBeginDragging:");
    c.method<&KWPagedExerciseViewController::scrollViewDidEndDraggingWillDecelerate>("scrollViewDidEndDragging:willDecelerate:");
    c.method<&KWPagedExerciseViewController::scrollViewDidEndDecelerating>("scrollViewDidEndDecelerating:");
    c.method<&KWPagedExerciseViewController::scrollViewDidEndScrollingAnimation>("scrollViewDidEndScrollingAnimation:");
    c.method<&KWPagedExerciseViewController::prepareForReuse>("prepareForReuse");
}

KWPagedExerciseViewController::~KWPagedExerciseViewController() = default;

CGPoint KWPagedExerciseViewController::offsetForPage(uint32_t page) const {
    const CGFloat W = UIScreen::mainScreen()->bounds().size.width;
    const uint32_t count = controllerCount();
    const uint32_t slot = isRTL_ && count ? count - 1 - std::min(page, count - 1) : page;
    return CGPointMake(CGFloat(slot) * W, mainScrollView_ ? mainScrollView_->contentOffset().y : 0);
}

uint32_t KWPagedExerciseViewController::_pageForOffset(CGPoint offset) const {
    const CGFloat W = UIScreen::mainScreen()->bounds().size.width;
    const int64_t d = W > 0 ? int64_t(std::floor(offset.x / W)) : 0;
    const int64_t count = controllerCount();
    const int64_t page = std::clamp<int64_t>(d, 0, std::max<int64_t>(count - 1, 0));
    return uint32_t(isRTL_ ? count - 1 - page : page);
}

void KWPagedExerciseViewController::loadView() {
    auto container = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    isRTL_ = container->_shouldReverseLayoutDirection();
    const CGSize screen = UIScreen::mainScreen()->bounds().size;
    const CGFloat W = screen.width, H = screen.height;
    mainScrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 20, W, H - 20));
    mainScrollView_->setDirectionalLockEnabled(true);
    mainScrollView_->setShowsHorizontalScrollIndicator(false);
    mainScrollView_->setAlwaysBounceVertical(false);
    mainScrollView_->setBackgroundColor(UIColor::blackColor());
    mainScrollView_->setPagingEnabled(true);
    mainScrollView_->setDelegate(shared_from_this());
    mainScrollView_->setContentInsetAdjustmentBehavior(2);  // never
    const uint32_t count = controllerCount();
    pageControl_ = make<KUICPageIndicatorView>(KUICPageIndicatorView::runtimeClass(), "initWithNumberOfPages:"_sel, int64_t(count));
    container->addSubview(mainScrollView_);
    container->addSubview(pageControl_);
    setView(container);
    mainScrollView_->setContentSize(CGSizeMake(CGFloat(count) * W, H - 20));
    auto self = runtime::cast<KWPagedExerciseViewController>(shared_from_this());
    viewControllers_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        auto page = viewControllerForPage(i);
        if (!page) continue;
        CGRect f = page->view()->frame();
        f.origin = CGPointMake(offsetForPage(i).x, 20);
        f.size.height -= 20;
        page->view()->setFrame(f);
        addChildViewController(page);
        mainScrollView_->addSubview(page->view());
        page->didMoveToParentViewController(self);
        if (auto step = runtime::cast<KWExerciseStepViewController>(page)) step->setFlowDelegate(self);
        viewControllers_.push_back(page);
    }
    const CGSize fit = pageControl_->sizeThatFits(screen);
    pageControl_->setFrame(CGRectMake(std::floor((W - fit.width) * 0.5f), H - fit.height - 1.5f, fit.width, fit.height));
    pageControl_->setClipsToBounds(false);
    auto layer = pageControl_->layer();
    layer->setShadowColor(UIColor::blackColor());
    layer->setShadowOffset(CGSizeMake(0, 0));
    layer->setShadowOpacity(0.9f);
    layer->setShadowPath(UIBezierPath::bezierPathWithRect(CGRectInset(pageControl_->bounds(), -3, -3)));
    mainScrollView_->setContentInset(UIEdgeInsets{-32, 0, -20, 0});
    mainScrollView_->setContentOffset(offsetForPage(0));
}

void KWPagedExerciseViewController::viewDidLoad() { _setResponderForPage(0); }

void KWPagedExerciseViewController::_setResponderForPage(uint32_t page) {
    for (size_t i = 0; i < viewControllers_.size(); ++i) {
        auto step = runtime::cast<KWExerciseStepViewController>(viewControllers_[i]);
        if (!step) continue;
        if (i == page) step->didBecomeKeyPageController();
        else
            step->didResignAsKeyPageController();
    }
    setResponderForPage(page);
}

void KWPagedExerciseViewController::resignAll() {
    for (auto &vc : viewControllers_)
        if (auto step = runtime::cast<KWExerciseStepViewController>(vc)) step->didResignAsKeyPageController();
}

void KWPagedExerciseViewController::viewWillAppear(bool) {
    for (size_t i = 0; i < viewControllers_.size(); ++i)
        if (auto step = runtime::cast<KWExerciseStepViewController>(viewControllers_[i])) {
            if (i == lastPage_) step->didBecomeKeyPageController();
            else
                step->didResignAsKeyPageController();
        }
}

void KWPagedExerciseViewController::viewDidDisappear(bool) { resignAll(); }

void KWPagedExerciseViewController::scrollViewWillBeginDragging(const Id &scrollView) {
    if (scrollView == Id(mainScrollView_)) resignAll();
}

void KWPagedExerciseViewController::scrollViewDidEndDraggingWillDecelerate(const Id &scrollView, bool decelerate) {
    if (!decelerate) scrollStopped(scrollView);
}
void KWPagedExerciseViewController::scrollViewDidEndDecelerating(const Id &scrollView) { scrollStopped(scrollView); }
void KWPagedExerciseViewController::scrollViewDidEndScrollingAnimation(const Id &scrollView) { scrollStopped(scrollView); }

void KWPagedExerciseViewController::scrollStopped(const Id &scrollView) {
    if (!mainScrollView_ || scrollView != Id(mainScrollView_)) return;
    const uint32_t page = _pageForOffset(mainScrollView_->contentOffset());
    // A drag that came to rest on its own page left every page resigned:
    // that page is key again.
    if (page == lastPage_ && page < viewControllers_.size()) {
        _setResponderForPage(page);
        return;
    }
    _setPage(page);
}

void KWPagedExerciseViewController::_setPage(uint32_t page) {
    if (page == lastPage_) return;
    lastPage_ = page;
    if (!pageControl_ || int64_t(page) >= pageControl_->numberOfPages()) return;
    pageControl_->setCurrentPage(page);
    _setResponderForPage(page);
    if (int64_t(page) == pageControl_->numberOfPages() - 1)
        if (auto d = exerciseDelegate()) d->didCompleteExercise(runtime::cast<KWPagedExerciseViewController>(shared_from_this()));
}

void KWPagedExerciseViewController::prepareForReuse() {
    _setPage(0);
    if (mainScrollView_) mainScrollView_->setContentOffsetAnimated(offsetForPage(0), false);
}

void KWPagedExerciseViewController::didCompleteExercise() {
    auto d = exerciseDelegate();
    KWSetupLog("didCompleteExercise: %@ / %@", description(), d ? std::string("exercise delegate") : std::string("(null)"));
    if (d) d->shouldDismissExerciseFlow(shared_from_this());
}

// --- The three exercises ---

PLATFORM_RUNTIME_REGISTER(KWTouchExerciseViewController) {}
PLATFORM_RUNTIME_REGISTER(KWCrownExerciseViewController) {}
PLATFORM_RUNTIME_REGISTER(KWButtonExerciseViewController) {}

std::shared_ptr<UIViewController> KWTouchExerciseViewController::viewControllerForPage(uint32_t page) const {
    switch (page) {
    case 0: return newPage<KWSwipeSubExerciseViewController>();
    case 1: return newPage<KWForcePressSubExerciseViewController>();
    default: return nullptr;
    }
}

std::shared_ptr<UIViewController> KWCrownExerciseViewController::viewControllerForPage(uint32_t page) const {
    switch (page) {
    case 0: return newPage<KWCrownClickSubExerciseViewController>();
    case 1: return newPage<KWCrownHoldSubExerciseViewController>();
    case 2: return newPage<KWCrownScrollSubExerciseViewController>();
    default: return nullptr;
    }
}

bool KWButtonExerciseViewController::_supportsOvrinPay() {
    return passes::TTKPaymentSetupSupportForRegion() != passes::kTTKPaymentSetupRegionUnsupported;
}

std::shared_ptr<UIViewController> KWButtonExerciseViewController::viewControllerForPage(uint32_t page) const {
    const bool pay = _supportsOvrinPay();
    if (page == 0) return newPage<KWButtonClickSubExerciseViewController>();
    if (pay && page == 1) return newPage<KWButtonDoubleClickSubExerciseViewController>();
    if (page == (pay ? 2u : 1u)) return newPage<KWButtonHoldSubExerciseViewController>();
    return nullptr;
}

void KWRegisterExerciseClasses() {
    for (runtime::Class *cls :
         {KWTouchExerciseViewController::runtimeClass(), KWCrownExerciseViewController::runtimeClass(),
          KWButtonExerciseViewController::runtimeClass(), KWSwipeSubExerciseViewController::runtimeClass(),
          KWForcePressSubExerciseViewController::runtimeClass(), KWCrownClickSubExerciseViewController::runtimeClass(),
          KWCrownHoldSubExerciseViewController::runtimeClass(), KWCrownScrollSubExerciseViewController::runtimeClass(),
          KWButtonClickSubExerciseViewController::runtimeClass(),
          KWButtonDoubleClickSubExerciseViewController::runtimeClass(), KWButtonHoldSubExerciseViewController::runtimeClass()})
        (void)cls;
}

}  // namespace companion
