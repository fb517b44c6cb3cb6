/*
 * Holds the launch descriptions that travel through a keyed archive, the trait collections used to
 * match them, and a few process-wide screen and status bar settings. Each archived type writes its
 * fields under string keys and reads them back under the same keys, so the two sides must change
 * together. Decoding returns false for input it refuses, and the object may then be half filled
 * and should be dropped. The settings are separate atomics: each can be read from any thread, but
 * two read in a row need not belong together.
 */
#include "platform/ui/launch_interface.h"

#include <atomic>

#include "platform/base/format.h"
#include "platform/runtime/boxes.h"

namespace platform::ui {

using runtime::QFArray;

PLATFORM_RUNTIME_REGISTER(UILaunchInterface) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UIApplicationLaunchCompatibilityInfo) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UILaunchStateRequest) { c.conformsTo(archive::kSecureCodingProtocol); }
// Unlike the three types above, trait collections declare no secure coding.
PLATFORM_RUNTIME_REGISTER(UITraitCollection) {}

void UILaunchInterface::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(identifier_, "identifier");
    coder.encodeStringForKey(name_, "name");
    coder.encodeBoolForKey(storyboard_, "storyboard");
}

// A missing string is read as empty and does not fail the decode; only an error reported by the
// coder does.
bool UILaunchInterface::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    identifier_ = coder.decodeStringForKey("identifier").value_or("");
    name_ = coder.decodeStringForKey("name").value_or("");
    storyboard_ = coder.decodeBoolForKey("storyboard");
    return !coder.error();
}

// With duplicate identifiers the first in the list wins; null means none matched.
std::shared_ptr<UILaunchInterface> UIApplicationLaunchCompatibilityInfo::launchInterfaceWithIdentifier(
    const std::string &identifier) const {
    for (const auto &interface : launchInterfaces_)
        if (interface->identifier() == identifier) return interface;
    return nullptr;
}

void UIApplicationLaunchCompatibilityInfo::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(bundleIdentifier_, "bundleIdentifier");
    coder.encodeStringForKey(bundlePath_, "bundlePath");
    coder.encodeObjectForKey(
        std::make_shared<QFArray>(std::vector<Id>(launchInterfaces_.begin(), launchInterfaces_.end())),
        "launchInterfaces");
    coder.encodeBoolForKey(launchesOpaque_, "launchesOpaque");
}

bool UIApplicationLaunchCompatibilityInfo::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    bundleIdentifier_ = coder.decodeStringForKey("bundleIdentifier").value_or("");
    bundlePath_ = coder.decodeStringForKey("bundlePath").value_or("");
    launchesOpaque_ = coder.decodeBoolForKey("launchesOpaque");
    // Both classes have to be named: the array itself and the elements in it.
    auto list = runtime::cast<QFArray>(coder.decodeObjectOfClassesForKey(
        {QFArray::runtimeClass(), UILaunchInterface::runtimeClass()}, "launchInterfaces"));
    // One check after all the reads covers every field decoded above.
    if (coder.error()) return false;
    launchInterfaces_.clear();
    // An archive without the list is valid and means no interfaces.
    if (!list) return true;
    if (list->count() > kMaxLaunchInterfaces) return false;
    for (const auto &item : list->objects()) {
        auto interface = runtime::cast<UILaunchInterface>(item);
        // One element of another kind fails the whole decode instead of leaving a shorter list.
        if (!interface) return false;
        launchInterfaces_.push_back(std::move(interface));
    }
    return true;
}

std::string UIApplicationLaunchCompatibilityInfo::description() const {
    return format("<UIApplicationLaunchCompatibilityInfo %s interfaces=%zu opaque=%d>", bundleIdentifier_.c_str(),
                  launchInterfaces_.size(), launchesOpaque_ ? 1 : 0);
}

void UILaunchStateRequest::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(launchInterfaceIdentifier_, "launchInterfaceIdentifier");
    coder.encodeDoubleForKey(naturalSize_.width, "width");
    coder.encodeDoubleForKey(naturalSize_.height, "height");
    coder.encodeInt64ForKey(interfaceOrientation_, "interfaceOrientation");
    coder.encodeInt64ForKey(statusBarState_, "statusBarState");
}

bool UILaunchStateRequest::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    launchInterfaceIdentifier_ = coder.decodeStringForKey("launchInterfaceIdentifier").value_or("");
    // Read as doubles and checked at that width, before being narrowed to CGFloat.
    const double width = coder.decodeDoubleForKey("width"), height = coder.decodeDoubleForKey("height");
    interfaceOrientation_ = coder.decodeInt64ForKey("interfaceOrientation");
    statusBarState_ = coder.decodeInt64ForKey("statusBarState");
    // A size no screen has is refused rather than drawn.
    auto sane = [](double v) { return v >= 0 && v <= kMaxLaunchImageSide; };
    if (coder.error() || !sane(width) || !sane(height)) return false;
    naturalSize_ = {static_cast<CGFloat>(width), static_cast<CGFloat>(height)};
    return true;
}

// An object of another type gives a null cast and so is unequal. Sizes are compared exactly,
// without tolerance.
bool UILaunchStateRequest::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const UILaunchStateRequest *>(&other);
    return o && o->launchInterfaceIdentifier_ == launchInterfaceIdentifier_ &&
           o->naturalSize_.width == naturalSize_.width && o->naturalSize_.height == naturalSize_.height &&
           o->interfaceOrientation_ == interfaceOrientation_ && o->statusBarState_ == statusBarState_;
}

std::string UILaunchStateRequest::description() const {
    return format("<UILaunchStateRequest %s size={%g, %g} orientation=%lld statusBar=%lld>",
                  launchInterfaceIdentifier_.c_str(), naturalSize_.width, naturalSize_.height,
                  static_cast<long long>(interfaceOrientation_), static_cast<long long>(statusBarState_));
}

// Sets the idiom alone; the other traits keep their defaults, which the merge below is meant to
// see as unspecified.
std::shared_ptr<UITraitCollection> UITraitCollection::traitCollectionWithUserInterfaceIdiom(int64_t idiom) {
    auto traits = std::make_shared<UITraitCollection>();
    traits->idiom_ = idiom;
    return traits;
}

// Merges from first to last: a later collection overrides an earlier one only in the traits it
// specifies, and null entries are skipped. Scale 2 with an idiom, followed by scale 3 alone, gives
// scale 3 with that idiom.
std::shared_ptr<UITraitCollection> UITraitCollection::traitCollectionWithTraitsFromCollections(
    const std::vector<std::shared_ptr<UITraitCollection>> &collections) {
    auto traits = std::make_shared<UITraitCollection>();
    for (const auto &c : collections) {
        if (!c) continue;
        if (c->idiom_ != UIUserInterfaceIdiomUnspecified) traits->idiom_ = c->idiom_;
        if (c->scale_ > 0) traits->scale_ = c->scale_;
        if (c->orientation_ != UIInterfaceOrientationUnknown) traits->orientation_ = c->orientation_;
        // The size is taken as a pair once either side is positive, so {0, 480} after {320, 0}
        // gives {0, 480}, not a mix of the two.
        if (c->size_.width > 0 || c->size_.height > 0) traits->size_ = c->size_;
    }
    return traits;
}

std::string UITraitCollection::description() const {
    return format("<UITraitCollection idiom=%lld scale=%g orientation=%lld size={%g, %g}>",
                  static_cast<long long>(idiom_), scale_, static_cast<long long>(orientation_), size_.width,
                  size_.height);
}

namespace {
// Unspecified here means that no idiom has been stored yet.
std::atomic<int64_t> screenIdiom{UIUserInterfaceIdiomUnspecified};
std::atomic<int64_t> screenOrientation{UIInterfaceOrientationPortrait};
std::atomic<int64_t> statusBarOrientation{UIInterfaceOrientationPortrait};
std::atomic<double> statusBarHeight{kUIStatusBarDefaultHeight};
std::atomic<bool> peripheryInsets{false};
}  // namespace

// Leaves the idiom at its default; the scale comes from the main screen and the size from the
// bounds, whose origin is not used.
std::shared_ptr<UITraitCollection> launchImageTraitCollection(int64_t orientation, CGRect bounds) {
    auto traits = std::make_shared<UITraitCollection>();
    traits->scale_ = UIScreen::mainScreen()->scale();
    traits->orientation_ = orientation;
    traits->size_ = bounds.size;
    return traits;
}

int64_t screenUserInterfaceIdiom() {
    // Loaded once, so the test and the returned value agree even if another thread stores a new
    // idiom in between.
    int64_t idiom = screenIdiom.load();
    return idiom == UIUserInterfaceIdiomUnspecified ? UIDevice::currentDevice()->userInterfaceIdiom() : idiom;
}
// Takes a copy of the device's idiom. A later change of the device's value shows up only after
// another call.
void updateScreenUserInterfaceIdiom() { screenIdiom = UIDevice::currentDevice()->userInterfaceIdiom(); }
void setScreenInterfaceOrientation(int64_t orientation) { screenOrientation = orientation; }
int64_t screenInterfaceOrientation() { return screenOrientation; }
void setApplicationStatusBarOrientation(int64_t orientation) { statusBarOrientation = orientation; }
int64_t applicationStatusBarOrientation() { return statusBarOrientation; }
void setApplicationStatusBarHeight(CGFloat height) { statusBarHeight = height; }
CGFloat applicationStatusBarHeight() { return statusBarHeight; }
void setAlwaysProvidesPeripheryInsetsForInterfaceLoading(bool on) { peripheryInsets = on; }
bool alwaysProvidesPeripheryInsetsForInterfaceLoading() { return peripheryInsets; }

// Sets the attribute on the view and then on each view below it. Subviews added afterwards are not
// covered and need another call.
void forceRightToLeftSemanticContent(const std::shared_ptr<UIView> &view) {
    if (!view) return;
    view->setSemanticContentAttribute(UISemanticContentAttributeForceRightToLeft);
    for (const auto &sub : view->subviewList()) forceRightToLeftSemanticContent(sub);
}

}  // namespace platform::ui
