#pragma once
// The health UI framework's activity rings: a view that draws groups of
// concentric rings with cairo, each ring a track and a fill that goes round
// clockwise from the top for its fraction (1.0 a full ring; more overlaps,
// less than 0 draws the track alone), in its top-to-bottom colours.
//
// Fractions set animated are recorded on the view's layer as an animation
// of "ringGroups.<g>.rings.<r>.percentage" (the toolkit shows the final
// value at once); their completions run when the clock passes the end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::healthui {

using ui::CGFloat;
using ui::CGPoint;
using ui::Id;

// Ring types: 0 Move, 1 Exercise, 2 Stand.
struct RingColors {
    std::shared_ptr<ui::UIColor> top, bottom;
};
RingColors ringColorsForType(int64_t type);

class VKRingsView;

// Animations of a ring group's property (addAnimation:forRingGroupPropertyType:,
// types 0 the centre, 2 the diameter, 3 the thickness): the group takes the
// end value at once, the animation is recorded on its view's layer, and the
// completion runs when the clock passes its end.
class VKCGPointPropertyAnimation : public ui::CABasicAnimation {
  public:
    PLATFORM_RUNTIME_CLASS(VKCGPointPropertyAnimation, ui::CABasicAnimation)
    static std::shared_ptr<VKCGPointPropertyAnimation> animationWithEndingCGPointValueDurationTimingFunctionCompletion(
        CGPoint end, double duration, const std::string &timing, const std::function<void(bool)> &completion);
    CGPoint endingValue() const { return end_; }
    std::function<void(bool)> completion() const { return completion_; }

  private:
    CGPoint end_;
    std::function<void(bool)> completion_;
};

class VKFloatPropertyAnimation : public ui::CABasicAnimation {
  public:
    PLATFORM_RUNTIME_CLASS(VKFloatPropertyAnimation, ui::CABasicAnimation)
    static std::shared_ptr<VKFloatPropertyAnimation> animationWithEndingFloatValueDurationTimingFunctionCompletion(
        CGFloat end, double duration, const std::string &timing, const std::function<void(bool)> &completion);
    CGFloat endingValue() const { return end_; }
    std::function<void(bool)> completion() const { return completion_; }

  private:
    CGFloat end_ = 0;
    std::function<void(bool)> completion_;
};

class VKRingGroupController : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKRingGroupController, runtime::QFObject)
    // The standard fill timing.
    static std::string animationTimingFunction() { return ui::kCAMediaTimingFunctionEaseInEaseOut; }
    // How long an animated fill takes.
    static constexpr double kFillDuration = 1.0;

    Id initWithNumberOfRings(int64_t rings);
    int64_t numberOfRings() const { return static_cast<int64_t>(rings_.size()); }
    // The group's centre, as an offset from the middle of its view.
    CGPoint center() const { return center_; }
    void setCenter(CGPoint c);
    CGFloat ringDiameter() const { return diameter_; }
    void setRingDiameter(CGFloat d);
    CGFloat ringThickness() const { return thickness_; }
    void setRingThickness(CGFloat t);
    CGFloat ringInterspacing() const { return interspacing_; }
    void setRingInterspacing(CGFloat s);
    void setTopColorBottomColorOfRingAtIndex(const std::shared_ptr<ui::UIColor> &top,
                                             const std::shared_ptr<ui::UIColor> &bottom, int64_t index);
    // A fill or opacity set at once is inline: scroll steps set them on every group.
    void setPercentageOfRingAtIndexAnimated(float percentage, int64_t index, bool animated);
    void setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(float percentage, int64_t index,
                                                                           bool animated, double duration,
                                                                           const std::string &timing,
                                                                           const std::function<void(bool)> &completion);
    void setOpacityOfRingAtIndexAnimated(float opacity, int64_t index, bool animated);
    void addAnimationForRingGroupPropertyType(const Id &animation, int64_t type);
    float percentageOfRingAtIndex(int64_t index) const;
    float opacityOfRingAtIndex(int64_t index) const;

    struct Ring {
        float percentage = 0;
        float opacity = 1;
        std::shared_ptr<ui::UIColor> top, bottom;
    };
    const std::vector<Ring> &rings() const { return rings_; }
    void _attach(const std::shared_ptr<VKRingsView> &view, int64_t index) {
        view_ = view;
        viewSeen_ = view.get();
        index_ = index;
    }

  private:
    void redraw() const;
    std::vector<Ring> rings_;
    CGPoint center_;
    CGFloat diameter_ = 100, thickness_ = 10, interspacing_ = 2;
    std::weak_ptr<VKRingsView> view_;
    // view_'s object, for marking it without taking a reference; used only
    // while view_ has not expired (views live on the main thread).
    VKRingsView *viewSeen_ = nullptr;
    int64_t index_ = 0;
};

class VKRingsView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(VKRingsView, ui::UIView)
    // Three rings (Move, Exercise, Stand) in one group sized for the screen.
    static std::shared_ptr<VKRingsView> ringsViewConfiguredForThreeRingsOnZidiz();
    // One ring of the type; the icon flag asks for the type's glyph in it.
    static std::shared_ptr<VKRingsView> ringsViewConfiguredForOneRingOnZidizOfTypeWithIcon(int64_t type, bool icon);

    Id initWithRingGroupsNumberOfRingsPerGroup(int64_t groups, int64_t ringsPerGroup);
    Id ringGroups() const;
    const std::vector<std::shared_ptr<VKRingGroupController>> &ringGroupList() const { return groups_; }
    // The first group's rings 0, 1 and 2.
    void setActiveEnergyPercentageAnimated(float percentage, bool animated);
    void setBriskPercentageAnimated(float percentage, bool animated);
    void setMovingHoursPercentageAnimated(float percentage, bool animated);
    bool isPaused() const { return paused_; }
    void setPaused(bool p) { paused_ = p; }
    void drawRect(ui::CGRect rect);

  private:
    void setRing(int64_t ring, float percentage, bool animated);
    std::vector<std::shared_ptr<VKRingGroupController>> groups_;
    bool paused_ = false;
};

// One day's three rings from an activity summary, sized to the view; no
// summary shows empty rings.
class VKActivityRingView : public VKRingsView {
  public:
    PLATFORM_RUNTIME_CLASS(VKActivityRingView, VKRingsView)
    Id initWithFrame(ui::CGRect frame);
    Id activitySummary() const { return summary_; }
    void setActivitySummaryAnimated(const Id &summary, bool animated);
    void _setActivityRingViewBackgroundColor(const std::shared_ptr<ui::UIColor> &color) { setBackgroundColor(color); }
    bool _activityRingViewBackgroundTransparent() const { return transparent_; }
    void _setActivityRingViewBackgroundTransparent(bool transparent);
    void layoutSubviews();

  private:
    Id summary_;
    bool transparent_ = false;
};

inline void VKRingGroupController::redraw() const {
    // Every change of a ring on a scroll step asks: no reference is taken.
    if (!view_.expired()) viewSeen_->setNeedsDisplay();
}

inline void VKRingGroupController::setCenter(CGPoint c) {
    // Callers that place rings on every scroll step mostly set what is there.
    if (c == center_) return;
    center_ = c;
    redraw();
}

inline void VKRingGroupController::setPercentageOfRingAtIndexAnimated(float percentage, int64_t index, bool animated) {
    if (animated) {
        setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(percentage, index, animated, kFillDuration,
                                                                          animationTimingFunction(), nullptr);
        return;
    }
    // A fill set at once needs no timing.
    if (index < 0 || index >= numberOfRings()) return;
    const float old = rings_[index].percentage;
    rings_[index].percentage = percentage;
    if (old != percentage) redraw();
}

inline void VKRingGroupController::setOpacityOfRingAtIndexAnimated(float opacity, int64_t index, bool) {
    if (index < 0 || index >= numberOfRings() || rings_[index].opacity == opacity) return;
    rings_[index].opacity = opacity;
    redraw();
}

}  // namespace platform::healthui
