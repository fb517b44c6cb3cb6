/*
 * Keeps one stopwatch face on screen as a child controller and swaps it when a press-menu item is
 * picked. Picking performs the item, whose action counts the choice for analytics and sends
 * switchToStyle:, which replaces the child, stores the style and posts the change. Loading the
 * view goes through the same method to show the first face from the stored preference. Menu items
 * are cached between menus and rebuilt once used or after a locale rebuild. The Sequencer counts
 * its closures in a dispatch group, so they must be set before a wait can cover them.
 */
#include "apps/clock/stopwatch/switcher.h"

#include <chrono>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/analog_face.h"
#include "apps/clock/stopwatch/digital_face.h"
#include "apps/clock/stopwatch/graph_face.h"
#include "apps/clock/stopwatch/hybrid_face.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/analytics/analytics.h"
#include "platform/dispatch/clock.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;

// ---- the sequencer ----

PLATFORM_RUNTIME_REGISTER(Sequencer) {
    c.method<&Sequencer::init>("init");
    c.method<&Sequencer::initWithSequenceName>("initWithSequenceName:");
    c.property<&Sequencer::name>("name");
    c.method<&Sequencer::waitForSequenceWithTimeout>("waitForSequenceWithTimeout:");
}

// Must come before any closure is set: a wrapper leaves whichever group sequence_ holds when it
// runs, so a group swapped in later would have its enters and leaves out of balance.
Id Sequencer::initWithSequenceName(const std::string &name) {
    name_ = name;
    sequence_ = std::make_shared<platform::dispatch::Group>();
    return shared_from_this();
}

// Enters the group when a closure is set, not when it runs, so a wait begun before the menu comes
// up already has something to wait for. With both blocks set the count is two, and it reaches zero
// once both wrappers have run. A null block still gives a wrapper that leaves the group.
std::function<void()> Sequencer::wrap(const std::function<void()> &block) {
    if (!sequence_) sequence_ = std::make_shared<platform::dispatch::Group>();
    sequence_->enter();
    // The wrapper is stored in this object, so a strong reference here would form a cycle and keep
    // the Sequencer alive.
    std::weak_ptr<Sequencer> weak = selfOf(this);
    // The getters return copies of the std::function. The flag is shared by those copies, so
    // running the stored wrapper and then a copy still leaves the group once.
    auto left = std::make_shared<bool>(false);
    return [weak, block, left] {
        // Runs before the leave, so a waiter that wakes up finds the block's work done.
        if (block) block();
        auto self = weak.lock();
        // Each wrapper entered once, so it leaves once however often it runs.
        if (!self || *left) return;
        *left = true;
        self->sequence_->leave();
    };
}

void Sequencer::setActionControllerDidAppearBlock(const std::function<void()> &block) { didAppear_ = wrap(block); }

void Sequencer::setActionControllerDidDisappearBlock(const std::function<void()> &block) {
    didDisappear_ = wrap(block);
}

bool Sequencer::waitForSequenceWithTimeout(double seconds) {
    // The local copy keeps the group alive during the wait. Without a group no closure was ever
    // wrapped, so the sequence counts as finished.
    auto group = sequence_;
    if (!group) return true;
    // Converted as any wait in seconds: a time-out past the clock's range is no
    // cast out of range (it wrapped to no wait at all).
    if (group->wait(platform::dispatch::waitOfSeconds(seconds))) return true;
    TTALogForCategory(TTALoggingCategoryLapTimerApp).error("Timed out waiting for %@ sequence.", name_);
    return false;
}

// ---- the switcher ----

namespace {

struct FaceEntry {
    const char *className, *titleKey, *image, *analyticsKey;
};

// The index is the style number, and doFace, sharedImage and the item builders rely on it. Keep
// the order in step with LapTimerAppFaceClassForStyle and actionItemForFaceStyle.
constexpr FaceEntry kFaces[] = {
    {"LapTimerAppAnalogViewController", "ANALOG_TITLE", "Pressel_stopwatch_analog", "com.ovrin.laptimerapp.analog"},
    {"LapTimerAppDigitalViewController", "DIGITAL_TITLE", "Pressel_stopwatch_digital", "com.ovrin.laptimerapp.digital"},
    {"LapTimerAppGraphViewController", "GRAPH_TITLE", "Pressel_stopwatch_graph", "com.ovrin.laptimerapp.graph"},
    {"LapTimerAppHybridViewController", "HYBRID_TITLE", "Pressel_stopwatch_hybrid", "com.ovrin.laptimerapp.hybrid"},
};

// True for an item not built yet and for one in the state actionControllerWillSelectActionItem
// leaves behind, with its target and action cleared.
bool usedOrMissing(const std::shared_ptr<KUICActionItem> &item) {
    return !item || !item->target() || item->action().empty();
}

// The plain artwork of the analog and graph items, loaded once per process.
std::shared_ptr<UIImage> sharedImage(int style) {
    // The array is allocated on the first call and never freed, so no destructor touches the
    // images at process exit. Slot 0 is analog and slot 1 is graph; since every style but 0 gives
    // the graph image, callers pass only 0 or 2.
    static auto *images = new std::shared_ptr<UIImage>[2]{UIImage::imageNamed(kFaces[0].image),
                                                          UIImage::imageNamed(kFaces[2].image)};
    return images[style == 0 ? 0 : 1];
}

}  // namespace

Class *LapTimerAppFaceClassForStyle(uint64_t style) {
    // Named here, the faces are linked into the app and registered.
    switch (style) {
        case StopwatchFaceStyleAnalog: return LapTimerAppAnalogViewController::runtimeClass();
        case StopwatchFaceStyleDigital: return LapTimerAppDigitalViewController::runtimeClass();
        case StopwatchFaceStyleGraph: return LapTimerAppGraphViewController::runtimeClass();
        case StopwatchFaceStyleHybrid: return LapTimerAppHybridViewController::runtimeClass();
        default: return nullptr;
    }
}

PLATFORM_RUNTIME_REGISTER(LapTimerAppSwitcherViewController) {
    c.method<&LapTimerAppSwitcherViewController::loadView>("loadView");
    c.method<&LapTimerAppSwitcherViewController::viewDidLoad>("viewDidLoad");
    c.method<&LapTimerAppSwitcherViewController::switchToStyle>("switchToStyle:");
    c.method<&LapTimerAppSwitcherViewController::canProvideActionController>("canProvideActionController");
    c.method<&LapTimerAppSwitcherViewController::actionController>("actionController");
    c.method<&LapTimerAppSwitcherViewController::actionItemForFaceStyle>("actionItemForFaceStyle:");
    c.method<&LapTimerAppSwitcherViewController::actionControllerWillSelectActionItem>(
        "actionController:willSelectActionItem:");
    c.method<&LapTimerAppSwitcherViewController::actionControllerDidAppear>("actionControllerDidAppear:");
    c.method<&LapTimerAppSwitcherViewController::actionControllerDidDisappear>("actionControllerDidDisappear:");
    // The item builders pass these four names as action strings, so a rename here must be made
    // there too.
    c.method<&LapTimerAppSwitcherViewController::doAnalog>("doAnalog");
    c.method<&LapTimerAppSwitcherViewController::doDigital>("doDigital");
    c.method<&LapTimerAppSwitcherViewController::doGraph>("doGraph");
    c.method<&LapTimerAppSwitcherViewController::doHybrid>("doHybrid");
    c.method<&LapTimerAppSwitcherViewController::_rebuildLocalizedUI>("_rebuildLocalizedUI");
    c.method<&LapTimerAppSwitcherViewController::_hybridActionItem>("_hybridActionItem");
    c.method<&LapTimerAppSwitcherViewController::_digitalActionItem>("_digitalActionItem");
    c.method<&LapTimerAppSwitcherViewController::_analogActionItem>("_analogActionItem");
    c.method<&LapTimerAppSwitcherViewController::_graphActionItem>("_graphActionItem");
    c.property<&LapTimerAppSwitcherViewController::currentStyle>("currentStyle");
    c.property<&LapTimerAppSwitcherViewController::currentViewController>("currentViewController");
    c.property<&LapTimerAppSwitcherViewController::sequencer, &LapTimerAppSwitcherViewController::setSequencer>(
        "sequencer");
}

LapTimerAppSwitcherViewController::~LapTimerAppSwitcherViewController() {
    // Pairs with viewDidLoad, which registers its observer with this pointer as the owner.
    platform::notify::Center::defaultCenter().removeObservers(this);
}

void LapTimerAppSwitcherViewController::loadView() {
    // The view has to exist before switchToStyle runs below, because that adds the face's view to
    // it.
    setView(make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds()));
    UIView::performWithoutAnimation([this] { kuic_applicationStatusBarItem(); });
    if (!currentViewController_) {
        bool exists = false;
        // The range is checked while the value is still signed. Cast first, a stored -1 would
        // become a huge style that switchToStyle refuses, leaving the screen without a face.
        int64_t style = StopwatchStylePref(&exists);
        // A stored value that names no face reads as the analog face.
        if (!exists || style < 0 || style > 3) style = StopwatchFaceStyleAnalog;
        send<void(uint64_t)>(this, "switchToStyle:"_sel, static_cast<uint64_t>(style));
    }
}

void LapTimerAppSwitcherViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    // The notification center holds the closure, so a strong reference in it would keep this
    // controller alive and its destructor, which removes the observer, would not run.
    std::weak_ptr<LapTimerAppSwitcherViewController> weak = selfOf(this);
    platform::notify::Center::defaultCenter().addObserver(
        std::string(TTARebuildLocalizedUI), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto self = weak.lock()) send<void()>(self, "_rebuildLocalizedUI"_sel);
        },
        this);
}

void LapTimerAppSwitcherViewController::switchToStyle(uint64_t style) {
    // currentStyle_ starts at the largest uint64_t, so a first call with style 0 is not mistaken
    // for a repeat.
    if (style == currentStyle_) return;
    Class *cls = LapTimerAppFaceClassForStyle(style);
    // Only a style that names a face is shown and stored.
    if (!cls) {
        TTALogForCategory(TTALoggingCategoryLapTimerApp).error("No stopwatch face of style %llu",
                                                               (unsigned long long)style);
        return;
    }
    // Set only once a class was found, so a refused style leaves the current style, the face on
    // screen and the preference unchanged.
    currentStyle_ = style;
    auto face = make<UIViewController>(cls, "init"_sel);
    auto old = currentViewController_;
    // The old face is told it will leave before anything moves, and the new one is told it has
    // arrived only after the old one is out, in the usual order for child view controllers.
    if (old) send<void(Id)>(old, "willMoveToParentViewController:"_sel, Id());
    auto self = selfOf(this);
    if (face) {
        addChildViewController(face);
        view()->addSubview(face->view());
        // The new view goes in behind the old one, which keeps covering it until it is removed
        // below.
        view()->sendSubviewToBack(face->view());
        std::string title = face->kuic_applicationStatusBarItem()->title();
        UIView::performWithoutAnimation([this, title] { kuic_applicationStatusBarItem()->setTitle(title); });
    }
    if (old) {
        // Asking an unloaded controller for its view would load one just to remove it.
        if (old->isViewLoaded()) old->view()->removeFromSuperview();
        old->removeFromParentViewController();
    }
    if (face) send<void(Id)>(face, "didMoveToParentViewController:"_sel, Id(self));
    // Updated before the post, so an observer that asks for the current controller gets the new
    // face.
    currentViewController_ = face;
    SetStopwatchStylePref(static_cast<int64_t>(style));
    platform::notify::Center::defaultCenter().post(TSWSwitcherDidChangeStyle, self);
}

Id LapTimerAppSwitcherViewController::actionController() {
    std::vector<Id> items;
    // Items are listed in style order: analog, digital, graph, hybrid.
    for (uint64_t s = 0; s < 4; ++s)
        if (auto item = actionItemForFaceStyle(s)) items.push_back(item);
    auto group = KUICActionGroup::actionGroupWithActionItemsActionStyle(arrayOf(std::move(items)), 2);
    auto controller = make<KUICActionController>(KUICActionController::runtimeClass(), "initWithActionGroup:"_sel, group);
    // As the delegate, this object receives the will-select, did-appear and did-disappear calls
    // handled below.
    controller->setDelegate(shared_from_this());
    return controller;
}

std::shared_ptr<KUICActionItem> LapTimerAppSwitcherViewController::actionItemForFaceStyle(uint64_t style) {
    switch (style) {
        case 0: return send<std::shared_ptr<KUICActionItem>()>(this, "_analogActionItem"_sel);
        case 1: return send<std::shared_ptr<KUICActionItem>()>(this, "_digitalActionItem"_sel);
        case 2: return send<std::shared_ptr<KUICActionItem>()>(this, "_graphActionItem"_sel);
        case 3: return send<std::shared_ptr<KUICActionItem>()>(this, "_hybridActionItem"_sel);
        default: return nullptr;
    }
}

void LapTimerAppSwitcherViewController::actionControllerWillSelectActionItem(const Id &, const Id &object) {
    auto item = platform::runtime::cast<KUICActionItem>(object);
    if (!item) return;
    // Performed before the clearing below, since the item needs its target and action to reach
    // doAnalog and its siblings.
    item->perform();
    // A used item is built anew for the next menu.
    item->setTarget(nullptr);
    item->setAction("");
}

void LapTimerAppSwitcherViewController::actionControllerDidAppear(const Id &) {
    // The test closure is optional: without a sequencer or a stored block the menu works
    // unchanged.
    if (sequencer_ && sequencer_->actionControllerDidAppearBlock()) sequencer_->actionControllerDidAppearBlock()();
}

void LapTimerAppSwitcherViewController::actionControllerDidDisappear(const Id &) {
    if (sequencer_ && sequencer_->actionControllerDidDisappearBlock()) sequencer_->actionControllerDidDisappearBlock()();
}

// The style indexes kFaces unchecked, so it must be 0 to 3. Picking the face already shown is
// still counted, although switchToStyle then returns at once.
void LapTimerAppSwitcherViewController::doFace(uint64_t style) {
    platform::analytics::addValueForScalarKey(kFaces[style].analyticsKey, 1);
    send<void(uint64_t)>(this, "switchToStyle:"_sel, style);
}

// Only drops the cached items and localized images; the next menu builds them again with fresh
// titles. The plain images held by sharedImage are kept.
void LapTimerAppSwitcherViewController::_rebuildLocalizedUI() {
    _presselHybridImage.reset();
    _presselDigitalImage.reset();
    _hybridItem.reset();
    _digitalItem.reset();
    _analogItem.reset();
    _graphItem.reset();
}

std::shared_ptr<KUICActionItem> LapTimerAppSwitcherViewController::newItem(const std::shared_ptr<UIImage> &image,
                                                                           const char *titleKey, const char *action) {
    return KUICActionItem::actionItemWithImageTitleTargetAction(image, LapTimerAppLocalizedString(titleKey, ""),
                                                                shared_from_this(), action);
}

std::shared_ptr<KUICActionItem> LapTimerAppSwitcherViewController::_hybridActionItem() {
    // After a pick only the item is made again, as the image outlives it. If the artwork cannot be
    // loaded, the image stays null and both are tried again on every call.
    if (usedOrMissing(_hybridItem) || !_presselHybridImage) {
        if (!_presselHybridImage)
            _presselHybridImage = LapTimerAppLocalizedAssetUtilities::minutesAndSecondsImageWithBaseName(kFaces[3].image);
        _hybridItem = newItem(_presselHybridImage, kFaces[3].titleKey, "doHybrid");
    }
    return _hybridItem;
}

std::shared_ptr<KUICActionItem> LapTimerAppSwitcherViewController::_digitalActionItem() {
    if (usedOrMissing(_digitalItem) || !_presselDigitalImage) {
        if (!_presselDigitalImage)
            _presselDigitalImage =
                LapTimerAppLocalizedAssetUtilities::minutesAndSecondsImageWithBaseName(kFaces[1].image);
        _digitalItem = newItem(_presselDigitalImage, kFaces[1].titleKey, "doDigital");
    }
    return _digitalItem;
}

std::shared_ptr<KUICActionItem> LapTimerAppSwitcherViewController::_analogActionItem() {
    // Needs no image check, unlike the digital and hybrid items, because sharedImage loads its
    // artwork once and keeps it.
    if (usedOrMissing(_analogItem)) _analogItem = newItem(sharedImage(0), kFaces[0].titleKey, "doAnalog");
    return _analogItem;
}

std::shared_ptr<KUICActionItem> LapTimerAppSwitcherViewController::_graphActionItem() {
    if (usedOrMissing(_graphItem)) _graphItem = newItem(sharedImage(2), kFaces[2].titleKey, "doGraph");
    return _graphItem;
}

}  // namespace apps
