#pragma once
// What a launch screen is rendered from: an app's launch interfaces and
// launch compatibility information, a launch state request (size,
// orientation, status bar), all securely coded; trait collections with the
// launch-image traits of the main screen; the status-bar orientation and
// heights of an app; the screen's periphery-insets switch for interface
// loading.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/ui/ui.h"

namespace platform::ui {

// A rendering context no window has.
inline constexpr uint32_t GDInvalidContextId = 0xFFFFFFFF;

inline constexpr int64_t UISemanticContentAttributeForceRightToLeft = 4;

enum UIInterfaceOrientation : int64_t {
    UIInterfaceOrientationUnknown = 0,
    UIInterfaceOrientationPortrait = 1,
    UIInterfaceOrientationPortraitUpsideDown = 2,
    UIInterfaceOrientationLandscapeRight = 3,
    UIInterfaceOrientationLandscapeLeft = 4,
};

inline constexpr CGFloat kUIStatusBarDefaultHeight = 20;
inline constexpr CGFloat kUIStatusBarDefaultDoubleHeight = 40;

class UILaunchInterface : public QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UILaunchInterface, platform::runtime::QFObject)
    UILaunchInterface() = default;
    UILaunchInterface(std::string identifier, std::string name, bool storyboard)
        : identifier_(std::move(identifier)), name_(std::move(name)), storyboard_(storyboard) {}
    const std::string &identifier() const { return identifier_; }
    const std::string &name() const { return name_; }
    bool isStoryboard() const { return storyboard_; }
    bool isNib() const { return !storyboard_ && !name_.empty(); }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

  private:
    std::string identifier_, name_;
    bool storyboard_ = false;
};

inline constexpr size_t kMaxLaunchInterfaces = 64;
// The longest side of a launch image, in points: far beyond any wrist
// screen, and a picture of it at twice the scale still a bounded allocation.
inline constexpr double kMaxLaunchImageSide = 1024;

class UIApplicationLaunchCompatibilityInfo : public QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UIApplicationLaunchCompatibilityInfo, platform::runtime::QFObject)
    std::string bundleIdentifier_, bundlePath_;
    std::vector<std::shared_ptr<UILaunchInterface>> launchInterfaces_;
    bool launchesOpaque_ = true;

    // The interface of that identifier, or null.
    std::shared_ptr<UILaunchInterface> launchInterfaceWithIdentifier(const std::string &identifier) const;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;
};

class UILaunchStateRequest : public QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UILaunchStateRequest, platform::runtime::QFObject)
    std::string launchInterfaceIdentifier_;
    CGSize naturalSize_{};
    int64_t interfaceOrientation_ = UIInterfaceOrientationPortrait;
    int64_t statusBarState_ = 1;

    bool isEmpty() const { return naturalSize_.width <= 0 || naturalSize_.height <= 0; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    bool isEqual(const QFObject &other) const override;
    std::string description() const override;
};

inline constexpr int64_t UIUserInterfaceIdiomUnspecified = -1;

class UITraitCollection : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UITraitCollection, QFObject)
    static std::shared_ptr<UITraitCollection> traitCollectionWithUserInterfaceIdiom(int64_t idiom);
    // Later collections' specified traits win.
    static std::shared_ptr<UITraitCollection> traitCollectionWithTraitsFromCollections(
        const std::vector<std::shared_ptr<UITraitCollection>> &collections);
    int64_t userInterfaceIdiom() const { return idiom_; }
    CGFloat displayScale() const { return scale_; }
    int64_t interfaceOrientation() const { return orientation_; }
    CGSize boundsSize() const { return size_; }
    std::string description() const override;

    int64_t idiom_ = UIUserInterfaceIdiomUnspecified;
    CGFloat scale_ = 0;
    int64_t orientation_ = UIInterfaceOrientationUnknown;
    CGSize size_{};
};

// The main screen's launch-image traits for an orientation within bounds:
// its scale, the orientation and the bounds' size.
std::shared_ptr<UITraitCollection> launchImageTraitCollection(int64_t orientation, CGRect bounds);
// The idiom of the screen's user interface (the device's), which the screen
// takes again on each call of updateScreenUserInterfaceIdiom.
int64_t screenUserInterfaceIdiom();
void updateScreenUserInterfaceIdiom();
void setScreenInterfaceOrientation(int64_t orientation);
int64_t screenInterfaceOrientation();

// The app's status bar as interface loading sees it.
void setApplicationStatusBarOrientation(int64_t orientation);
int64_t applicationStatusBarOrientation();
void setApplicationStatusBarHeight(CGFloat height);
CGFloat applicationStatusBarHeight();

// When on, interface loading lays out with the screen's periphery insets.
void setAlwaysProvidesPeripheryInsetsForInterfaceLoading(bool on);
bool alwaysProvidesPeripheryInsetsForInterfaceLoading();

// Forces right-to-left semantic content on a view and all below it.
void forceRightToLeftSemanticContent(const std::shared_ptr<UIView> &view);

}  // namespace platform::ui
