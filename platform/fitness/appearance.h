#pragma once
// How the fitness UI framework looks: the metric colour sets (one per ring
// and per kind of workout goal), the rounded numeral font and its
// variants, the tile every tiled page is made of, generated images, the
// single-line fitting of texts, and the screen an app shows while fitness
// tracking is off.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::fitness {

using ui::CGFloat;
using ui::CGRect;
using ui::CGSize;
using ui::Id;
using ui::UIColor;
using ui::UIFont;

// A two-colour gradient, what charts fill their bars with.
class VUZOGradient : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOGradient, runtime::QFObject)
    VUZOGradient() = default;
    VUZOGradient(std::shared_ptr<UIColor> start, std::shared_ptr<UIColor> end) : start_(std::move(start)), end_(std::move(end)) {}
    std::shared_ptr<UIColor> startColor() const { return start_; }
    std::shared_ptr<UIColor> endColor() const { return end_; }

  private:
    std::shared_ptr<UIColor> start_, end_;
};

class VUZOMetricColors : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOMetricColors, runtime::QFObject)
    // Move, Exercise, Stand.
    static std::shared_ptr<VUZOMetricColors> energyColors();
    static std::shared_ptr<VUZOMetricColors> briskColors();
    static std::shared_ptr<VUZOMetricColors> sedentaryColors();
    static std::shared_ptr<VUZOMetricColors> distanceColors();
    static std::shared_ptr<VUZOMetricColors> elapsedTimeColors();
    // A workout goal type: 0 open and 3 energy take the Move colours, 1 distance, 2 time.
    static std::shared_ptr<VUZOMetricColors> metricColorsForGoalTypeIdentifier(int64_t goalType);
    static std::shared_ptr<UIColor> systemGrayTextColor();
    static std::shared_ptr<VUZOGradient> newGradientForStartColorEndColor(const std::shared_ptr<UIColor> &start,
                                                                          const std::shared_ptr<UIColor> &end);

    std::shared_ptr<UIColor> nonGradientTextColor() const { return text_; }
    std::shared_ptr<UIColor> gradientDarkColor() const { return dark_; }
    std::shared_ptr<UIColor> gradientLightColor() const { return light_; }
    std::shared_ptr<UIColor> adjustmentButtonBackgroundColor() const { return button_; }
    std::shared_ptr<UIColor> buttonDisabledTextColor() const { return disabled_; }

    static std::shared_ptr<VUZOMetricColors> make(std::shared_ptr<UIColor> text, std::shared_ptr<UIColor> dark,
                                                  std::shared_ptr<UIColor> light);

  private:
    std::shared_ptr<UIColor> text_, dark_, light_, button_, disabled_;
};

// The rounded numeral font (semibold figures), and its variants: a short
// slash between figures, straight-sided figures, centred colons.
std::shared_ptr<UIFont> fu_sausageFontOfSize(CGFloat size);
std::shared_ptr<UIFont> fu_sausageFontOfSizeCenteredColons(CGFloat size, bool centeredColons);
std::shared_ptr<UIFont> fu_shortSlashFont(const std::shared_ptr<UIFont> &font);
std::shared_ptr<UIFont> fu_fontWithStraightSidedNumbers(const std::shared_ptr<UIFont> &font);
// The body text of fitness screens, plain and emphasised, and the medium
// weight of the system font.
std::shared_ptr<UIFont> fu_bodyShortFont();
std::shared_ptr<UIFont> fu_bodyEmphasizeFont();
std::shared_ptr<UIFont> fu_mediumFontOfSize(CGFloat size);
// The font rebuilt from its descriptor with one more feature setting, at
// the same size: what "type t, selector s" asks of a font.
std::shared_ptr<UIFont> fontWithFeature(const std::shared_ptr<UIFont> &font, int64_t type, int64_t selector);

// A tile of the tiled pages. Its background colour follows its state: 0 while
// touched, 1 at rest, 2 while scrolling leaves it partly shown; a darkening
// view over everything deepens as the tiled layout eases it out.
class VUZOTileView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOTileView, ui::UIView)
    Id initWithFrame(CGRect frame);
    void setBackgroundColorForState(const std::shared_ptr<UIColor> &color, int64_t state);
    std::shared_ptr<UIColor> backgroundColorForState(int64_t state) const;
    int64_t tileState() const { return state_; }
    void setTileState(int64_t state);
    std::shared_ptr<ui::UIView> darkeningView() const { return darkening_; }
    // Drawn behind everything at the tile's bounds; with one, the tile's own
    // colour is left to it.
    std::shared_ptr<ui::UIView> backgroundView() const { return background_; }
    void setBackgroundView(const std::shared_ptr<ui::UIView> &view);
    float easing() const { return easing_; }
    void setEasing(float easing);
    void layoutSubviews();
    void touchesBeganWithEvent(const Id &touches, const Id &event);
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    void touchesCancelledWithEvent(const Id &touches, const Id &event);

  private:
    void applyState();
    std::map<int64_t, std::shared_ptr<UIColor>> colors_;
    std::shared_ptr<ui::UIView> darkening_, background_;
    int64_t state_ = 1;
    float easing_ = 1;
};

// A filled rounded rectangle of the size, the corners of every tile.
std::shared_ptr<ui::UIImage> VUZOGenerateRoundedCornerImage(const std::shared_ptr<UIColor> &color, CGSize size);
inline constexpr CGFloat kVUZOTileCornerRadius = 8;
// One pixel of the colour, to stretch behind a button.
std::shared_ptr<ui::UIImage> vuzo_pixelImageWithColor(const std::shared_ptr<UIColor> &color);

// The attributes (a font, under QFFontAttributeName) at which every string
// fits one line of maxWidth: the font's own size when they fit, else the
// largest size that makes them, never under minimumFontSize.
// Attributes (a font no larger than the given one) with which every string,
// wrapped, fits the rectangle's size; the smallest tried when none does.
std::map<std::string, Id> VUZOComputeAttributesToFitStringsInRectangle(const std::vector<std::string> &strings,
                                                                      const std::shared_ptr<UIFont> &font, CGSize size);
std::map<std::string, Id> VUZOComputeAttributesToFitStringsOnSingleLineWithMaximumWidthAndMinimumFontSize(
    const std::vector<std::string> &strings, const std::shared_ptr<UIFont> &font, CGFloat minimumFontSize,
    CGFloat maxWidth);

// What an app shows instead of itself while fitness tracking is off.
class VUZOAppDisabledViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOAppDisabledViewController, ui::UIViewController)
    Id initWithAppNameDisabledReason(const std::string &appName, int64_t reason);
    std::string appName() const { return appName_; }
    int64_t disabledReason() const { return reason_; }
    void loadView();

  private:
    std::string appName_;
    int64_t reason_ = 0;
};

}  // namespace platform::fitness
