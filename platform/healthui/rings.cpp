/*
 * Holds the state of concentric progress rings and paints them with cairo. A view creates its
 * group controllers and attaches itself to each with an index. Setters store the new value at once
 * and ask for a redraw; the animated ones also record the old and new values on the view's layer
 * inside an animation block. drawRect reads nothing but the groups' stored values, so it needs no
 * knowledge of where they came from. The one-day view at the end turns an activity summary into
 * three percentages and sizes its rings from its bounds.
 */
#include "platform/healthui/rings.h"

#include <cmath>

#include "platform/base/format.h"
#include "platform/health/objects.h"

namespace platform::healthui {

using namespace runtime::literals;
using namespace ui;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::shared_ptr<runtime::QFNumber> number(double v) { return std::make_shared<runtime::QFNumber>(v); }

void pathArc(cairo_t *cr, double cx, double cy, double r, double from, double to) {
    // cairo_arc draws a straight line from the current point to the start of the arc; a new
    // sub-path leaves no current point, so no stray line appears.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, from, to);
}

}  // namespace

// Callers also pass a ring's index as the type, so 0, 1 and 2 must stay in the order of the
// setRing calls below. Type 0 and unknown values share the default, so there is a colour pair for
// any input.
RingColors ringColorsForType(int64_t type) {
    switch (type) {
        case 1: return {UIColor::colorWithRedGreenBlueAlpha(0.78f, 1.0f, 0.16f, 1), UIColor::colorWithRedGreenBlueAlpha(0.55f, 0.9f, 0.0f, 1)};
        case 2: return {UIColor::colorWithRedGreenBlueAlpha(0.2f, 1.0f, 0.95f, 1), UIColor::colorWithRedGreenBlueAlpha(0.0f, 0.78f, 0.94f, 1)};
        default: return {UIColor::colorWithRedGreenBlueAlpha(1.0f, 0.25f, 0.5f, 1), UIColor::colorWithRedGreenBlueAlpha(0.88f, 0.0f, 0.2f, 1)};
    }
}

// ---- ring groups ----

PLATFORM_RUNTIME_REGISTER(VKRingGroupController) {
    c.classMethod<&VKRingGroupController::animationTimingFunction>("animationTimingFunction");
    // The string is the name the runtime finds the method by. VKRingsView sends this one when it
    // builds its groups, so a changed string needs the same change at the sender.
    c.method<&VKRingGroupController::initWithNumberOfRings>("initWithNumberOfRings:");
    c.property<&VKRingGroupController::center, &VKRingGroupController::setCenter>("center");
    c.property<&VKRingGroupController::ringDiameter, &VKRingGroupController::setRingDiameter>("ringDiameter");
    c.property<&VKRingGroupController::ringThickness, &VKRingGroupController::setRingThickness>("ringThickness");
    c.property<&VKRingGroupController::ringInterspacing, &VKRingGroupController::setRingInterspacing>("ringInterspacing");
    c.method<&VKRingGroupController::setTopColorBottomColorOfRingAtIndex>("setTopColor:bottomColor:ofRingAtIndex:");
    c.method<&VKRingGroupController::setPercentageOfRingAtIndexAnimated>("setPercentage:ofRingAtIndex:animated:");
    c.method<&VKRingGroupController::setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion>(
        "setPercentage:ofRingAtIndex:animated:duration:timingFunction:completion:");
    c.method<&VKRingGroupController::setOpacityOfRingAtIndexAnimated>("setOpacity:ofRingAtIndex:animated:");
    c.method<&VKRingGroupController::addAnimationForRingGroupPropertyType>("addAnimation:forRingGroupPropertyType:");
    c.method<&VKRingGroupController::percentageOfRingAtIndex>("percentageOfRingAtIndex:");
}

PLATFORM_RUNTIME_REGISTER(VKCGPointPropertyAnimation) {
    c.classMethod<&VKCGPointPropertyAnimation::animationWithEndingCGPointValueDurationTimingFunctionCompletion>(
        "animationWithEndingCGPointValue:duration:timingFunction:completion:");
}

PLATFORM_RUNTIME_REGISTER(VKFloatPropertyAnimation) {
    c.classMethod<&VKFloatPropertyAnimation::animationWithEndingFloatValueDurationTimingFunctionCompletion>(
        "animationWithEndingFloatValue:duration:timingFunction:completion:");
}

// Carries just the target, timing and completion. There is no start value, because the group reads
// its own current value when the animation is added.
std::shared_ptr<VKCGPointPropertyAnimation> VKCGPointPropertyAnimation::animationWithEndingCGPointValueDurationTimingFunctionCompletion(
    CGPoint end, double duration, const std::string &timing, const std::function<void(bool)> &completion) {
    auto a = std::make_shared<VKCGPointPropertyAnimation>();
    a->end_ = end;
    a->setDuration(duration);
    a->setTimingFunction(timing);
    a->completion_ = completion;
    return a;
}

std::shared_ptr<VKFloatPropertyAnimation> VKFloatPropertyAnimation::animationWithEndingFloatValueDurationTimingFunctionCompletion(
    CGFloat end, double duration, const std::string &timing, const std::function<void(bool)> &completion) {
    auto a = std::make_shared<VKFloatPropertyAnimation>();
    a->end_ = end;
    a->setDuration(duration);
    a->setTimingFunction(timing);
    a->completion_ = completion;
    return a;
}

Id VKRingGroupController::initWithNumberOfRings(int64_t rings) {
    // Clamped before the cast, as a negative count would become a huge size_t: -1 gives no rings,
    // 20 gives 16. A second call drops the percentages and colours set so far.
    rings_.assign(static_cast<size_t>(std::clamp<int64_t>(rings, 0, 16)), Ring{});
    for (size_t i = 0; i < rings_.size(); ++i) {
        // Colours repeat after three rings, so ring 3 looks like ring 0 until it is given its own.
        RingColors c = ringColorsForType(static_cast<int64_t>(i % 3));
        rings_[i].top = c.top;
        rings_[i].bottom = c.bottom;
    }
    // Needs the controller to be owned by a shared_ptr already; on a plain stack object this
    // throws.
    return shared_from_this();
}

void VKRingGroupController::setRingDiameter(CGFloat d) {
    diameter_ = d;
    redraw();
}
void VKRingGroupController::setRingThickness(CGFloat t) {
    thickness_ = t;
    redraw();
}
void VKRingGroupController::setRingInterspacing(CGFloat s) {
    interspacing_ = s;
    redraw();
}

void VKRingGroupController::setTopColorBottomColorOfRingAtIndex(const std::shared_ptr<UIColor> &top,
                                                                const std::shared_ptr<UIColor> &bottom, int64_t index) {
    // The check comes before the indexing because operator[] does none; a bad index changes
    // nothing and causes no redraw.
    if (index < 0 || index >= numberOfRings()) return;
    rings_[index].top = top;
    rings_[index].bottom = bottom;
    redraw();
}

// Stores the percentage first and animates second, so percentageOfRingAtIndex returns the target
// as soon as this is called. The completion gets false for a bad index and true when there is
// nothing to animate; otherwise it is handed to the animation block.
void VKRingGroupController::setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(
    float percentage, int64_t index, bool animated, double duration, const std::string &timing,
    const std::function<void(bool)> &completion) {
    if (index < 0 || index >= numberOfRings()) {
        if (completion) completion(false);
        return;
    }
    float old = rings_[index].percentage;
    rings_[index].percentage = percentage;
    if (old != percentage) redraw();
    // The view is held weakly, so this is null before a group is attached and after its view is
    // gone. The percentage has been stored by then either way.
    auto view = view_.lock();
    if (!animated || !view) {
        if (completion) completion(true);
        return;
    }
    AnimationTiming t;
    t.duration = duration;
    t.curve = timing;
    // Names the group and the ring, as in "ringGroups.0.rings.2.percentage", so that rings
    // animating together are recorded under separate keys.
    std::string key = platform::format("ringGroups.%lld.rings.%lld.percentage", (long long)index_, (long long)index);
    runAnimationBlock(
        t, [&] { recordViewAnimation(*view->layer(), key, number(old), number(percentage)); },
        completion ? completion : std::function<void(bool)>([](bool) {}));
}

// The type picks the property and must go with the matching animation class: 0 with a point moves
// the centre, 2 with a float sets the diameter, 3 with a float sets the thickness. The property
// takes its final value here, before the animation is recorded.
void VKRingGroupController::addAnimationForRingGroupPropertyType(const Id &animation, int64_t type) {
    auto a = runtime::cast<CAAnimation>(animation);
    if (!a) return;
    std::function<void(bool)> completion;
    Id from, to;
    if (auto point = runtime::cast<VKCGPointPropertyAnimation>(animation); point && type == 0) {
        // Read before the setter overwrites it. For a diameter going from 126 to 146, the lines
        // below likewise save 126 first and then set 146.
        from = runtime::QFValue::valueWith(center_);
        setCenter(point->endingValue());
        to = runtime::QFValue::valueWith(center_);
        completion = point->completion();
    } else if (auto f = runtime::cast<VKFloatPropertyAnimation>(animation); f && (type == 2 || type == 3)) {
        from = number(type == 2 ? diameter_ : thickness_);
        if (type == 2) setRingDiameter(f->endingValue());
        else setRingThickness(f->endingValue());
        to = number(f->endingValue());
        completion = f->completion();
    }
    auto view = view_.lock();
    std::string key = platform::format("ringGroups.%lld.property.%lld", (long long)index_, (long long)type);
    if (!view) {
        // With no view the new value is already in place, so the change counts as finished.
        if (completion) completion(true);
        return;
    }
    AnimationTiming t;
    t.duration = a->duration();
    t.curve = a->timingFunction();
    runAnimationBlock(
        t, [&] { recordViewAnimation(*view->layer(), key, from, to); },
        completion ? completion : std::function<void(bool)>([](bool) {}));
}

float VKRingGroupController::percentageOfRingAtIndex(int64_t index) const {
    // A bad index reads as 0, which a caller can't tell from an empty ring.
    return index >= 0 && index < numberOfRings() ? rings_[index].percentage : 0;
}

float VKRingGroupController::opacityOfRingAtIndex(int64_t index) const {
    return index >= 0 && index < numberOfRings() ? rings_[index].opacity : 0;
}

// ---- the view ----

PLATFORM_RUNTIME_REGISTER(VKRingsView) {
    c.classMethod<&VKRingsView::ringsViewConfiguredForThreeRingsOnZidiz>("ringsViewConfiguredForThreeRingsOnZidiz");
    c.classMethod<&VKRingsView::ringsViewConfiguredForOneRingOnZidizOfTypeWithIcon>(
        "ringsViewConfiguredForOneRingOnZidizOfType:withIcon:");
    // Both factories below and VKActivityRingView start through this selector, so the text must
    // match in all those places.
    c.method<&VKRingsView::initWithRingGroupsNumberOfRingsPerGroup>("initWithRingGroups:numberOfRingsPerGroup:");
    c.property<&VKRingsView::ringGroups>("ringGroups");
    c.method<&VKRingsView::setActiveEnergyPercentageAnimated>("setActiveEnergyPercentage:animated:");
    c.method<&VKRingsView::setBriskPercentageAnimated>("setBriskPercentage:animated:");
    c.method<&VKRingsView::setMovingHoursPercentageAnimated>("setMovingHoursPercentage:animated:");
    c.property<&VKRingsView::isPaused, &VKRingsView::setPaused>("paused", "isPaused");
    c.method<&VKRingsView::drawRect>("drawRect:");
}

Id VKRingsView::initWithRingGroupsNumberOfRingsPerGroup(int64_t groups, int64_t ringsPerGroup) {
    // Sent to UIView's class rather than to the object's own, so the base initialiser runs. The
    // frame starts at zero, and whoever creates the view sizes it later.
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    // The rings leave gaps and a hole, so what lies behind the view has to show through.
    setOpaque(false);
    auto me = selfOf(this);
    groups_.clear();
    // Between 0 and 8 groups. With 0 the list stays empty, and front() on it is undefined, so code
    // that uses the first group has to know there is one.
    for (int64_t g = 0; g < std::clamp<int64_t>(groups, 0, 8); ++g) {
        auto group = make<VKRingGroupController>(VKRingGroupController::runtimeClass(), "initWithNumberOfRings:"_sel,
                                                 ringsPerGroup);
        // Gives the group its view and its index, which the redraws and the animation keys depend
        // on.
        group->_attach(me, g);
        groups_.push_back(group);
    }
    return self;
}

std::shared_ptr<VKRingsView> VKRingsView::ringsViewConfiguredForThreeRingsOnZidiz() {
    auto v = make<VKRingsView>(VKRingsView::runtimeClass(), "initWithRingGroups:numberOfRingsPerGroup:"_sel, int64_t{1},
                               int64_t{3});
    if (!v) return nullptr;
    auto &g = v->groups_.front();
    bool large = deviceVariant() == 1;
    // With the smaller set, the stroke centres lie at radii 55.75, 39.75 and 23.75; with the
    // larger, at 64.5, 46 and 27.5.
    g->setRingDiameter(large ? 146 : 126);
    g->setRingThickness(large ? 17 : 14.5f);
    g->setRingInterspacing(1.5f);
    for (int64_t i = 0; i < 3; ++i) {
        RingColors c = ringColorsForType(i);
        g->setTopColorBottomColorOfRingAtIndex(c.top, c.bottom, i);
    }
    return v;
}

std::shared_ptr<VKRingsView> VKRingsView::ringsViewConfiguredForOneRingOnZidizOfTypeWithIcon(int64_t type, bool) {
    auto v = make<VKRingsView>(VKRingsView::runtimeClass(), "initWithRingGroups:numberOfRingsPerGroup:"_sel, int64_t{1},
                               int64_t{1});
    if (!v) return nullptr;
    // Colours follow the type, but the ring is always index 0 of its group. Diameter, thickness
    // and spacing keep the group's defaults.
    RingColors c = ringColorsForType(type);
    v->groups_.front()->setTopColorBottomColorOfRingAtIndex(c.top, c.bottom, 0);
    return v;
}

Id VKRingsView::ringGroups() const { return arrayOf(std::vector<Id>(groups_.begin(), groups_.end())); }

void VKRingsView::setRing(int64_t ring, float percentage, bool animated) {
    // These setters drive the first group alone; a view made with no groups ignores them.
    if (groups_.empty()) return;
    groups_.front()->setPercentageOfRingAtIndexAnimated(percentage, ring, animated);
}

void VKRingsView::setActiveEnergyPercentageAnimated(float p, bool animated) { setRing(0, p, animated); }
void VKRingsView::setBriskPercentageAnimated(float p, bool animated) { setRing(1, p, animated); }
void VKRingsView::setMovingHoursPercentageAnimated(float p, bool animated) { setRing(2, p, animated); }

void VKRingsView::drawRect(CGRect) {
    CGContextRef context = UIGraphicsGetCurrentContext();
    if (!context) return;
    cairo_t *cr = context->cr;
    CGRect b = bounds();
    for (const auto &group : groups_) {
        // A group's centre is an offset from the middle of the view, so (0, 0) is centred.
        double cx = b.origin.x + b.size.width / 2 + group->center().x;
        double cy = b.origin.y + b.size.height / 2 + group->center().y;
        double thickness = group->ringThickness();
        const auto &rings = group->rings();
        for (size_t i = 0; i < rings.size(); ++i) {
            const auto &ring = rings[i];
            // Radius of the middle of the stroke, half a thickness inside the outer edge, so ring
            // 0 just touches the diameter. Each further ring moves in by one thickness plus one
            // gap: 126, 14.5 and 1.5 give 63 - 7.25 = 55.75, then 16 less each time.
            double r = group->ringDiameter() / 2 - thickness / 2 - static_cast<double>(i) * (thickness + group->ringInterspacing());
            // Rings that no longer fit, or are fully clear, are skipped. This stands before
            // cairo_save so that saves and restores stay paired.
            if (r <= 0 || ring.opacity <= 0) continue;
            // A missing bottom colour becomes grey and a missing top takes the bottom, so the
            // colour reads below never meet a null.
            auto bottom = ring.bottom ? ring.bottom : UIColor::grayColor();
            auto top = ring.top ? ring.top : bottom;
            cairo_save(cr);
            cairo_set_line_width(cr, thickness);
            // Round caps reach half a thickness past both ends of the arc, so even a tiny
            // percentage shows as a dot.
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            // The track: the ring's colour, faint.
            cairo_new_path(cr);
            cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
            cairo_set_source_rgba(cr, bottom->red(), bottom->green(), bottom->blue(), 0.25 * ring.opacity);
            cairo_stroke(cr);
            // A fraction of a turn, where 1 is a full ring. NaN and infinity count as 0 and leave
            // just the track.
            double p = std::isfinite(ring.percentage) ? ring.percentage : 0;
            if (p > 0) {
                // Runs down the whole ring, from its top to its bottom, whatever part is filled,
                // so a colour keeps its place as the arc grows.
                cairo_pattern_t *gradient = cairo_pattern_create_linear(cx, cy - r, cx, cy + r);
                cairo_pattern_add_color_stop_rgba(gradient, 0, top->red(), top->green(), top->blue(), ring.opacity);
                cairo_pattern_add_color_stop_rgba(gradient, 1, bottom->red(), bottom->green(), bottom->blue(), ring.opacity);
                cairo_set_source(cr, gradient);
                // Angle 0 points right in cairo, so a quarter turn back starts the arc at the top.
                double start = -kPi / 2;
                // More than a full ring laps over itself; a few laps say it all.
                double turns = std::min(p, 4.0);
                // From one turn up, a full circle goes down first and the remainder is stroked
                // over it: 1.3 gives the circle plus an arc of 0.3 * 360 = 108 degrees.
                if (turns >= 1) {
                    cairo_new_path(cr);
                    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
                    cairo_stroke(cr);
                }
                double rest = turns - std::floor(turns);
                // Exact laps leave no remainder: 2 draws the circle alone, as does 7.5, which is
                // cut to 4. The small threshold keeps rounding noise from adding a dot at the top.
                if (turns < 1 || rest > 0.001) {
                    cairo_new_path(cr);
                    pathArc(cr, cx, cy, r, start, start + 2 * kPi * (turns < 1 ? turns : rest));
                    cairo_stroke(cr);
                }
                // cairo_set_source holds its own reference, so this gives up just ours; without it
                // a pattern would leak for each filled ring on each draw.
                cairo_pattern_destroy(gradient);
            }
            // Undoes the width, cap and source, so they don't carry over to the next ring.
            cairo_restore(cr);
        }
    }
}

// ---- one day's rings ----

PLATFORM_RUNTIME_REGISTER(VKActivityRingView) {
    c.method<&VKActivityRingView::initWithFrame>("initWithFrame:");
    c.property<&VKActivityRingView::activitySummary>("activitySummary");
    c.method<&VKActivityRingView::setActivitySummaryAnimated>("setActivitySummary:animated:");
    c.method<&VKActivityRingView::_setActivityRingViewBackgroundColor>("_setActivityRingViewBackgroundColor:");
    c.method<&VKActivityRingView::_setActivityRingViewBackgroundTransparent>("_setActivityRingViewBackgroundTransparent:");
    c.method<&VKActivityRingView::layoutSubviews>("layoutSubviews");
}

Id VKActivityRingView::initWithFrame(CGRect frame) {
    Id self = runtime::send<Id(int64_t, int64_t)>(this, "initWithRingGroups:numberOfRingsPerGroup:"_sel, int64_t{1}, int64_t{3});
    // Must follow the send above, which initialises the view with a zero frame.
    setFrame(frame);
    for (int64_t i = 0; i < 3; ++i) {
        RingColors c = ringColorsForType(i);
        ringGroupList().front()->setTopColorBottomColorOfRingAtIndex(c.top, c.bottom, i);
    }
    return self;
}

void VKActivityRingView::setActivitySummaryAnimated(const Id &summaryId, bool animated) {
    // Keeps the object as given, even when the cast below fails; a null or another class then
    // empties all three rings.
    summary_ = summaryId;
    auto summary = runtime::cast<health::VKActivitySummary>(summaryId);
    // Negative, NaN and infinite values become 0, and the rest is capped at a million before
    // narrowing to float. A stand goal half met arrives as 0.5 and fills half the ring.
    auto finite = [](double v) { return std::isfinite(v) && v > 0 ? static_cast<float>(std::min(v, 1e6)) : 0.0f; };
    setActiveEnergyPercentageAnimated(summary ? finite(summary->_activeEnergyCompletionPercentage()) : 0, animated);
    setBriskPercentageAnimated(summary ? finite(summary->_exerciseTimeCompletionPercentage()) : 0, animated);
    setMovingHoursPercentageAnimated(summary ? finite(summary->_standHoursCompletionPercentage()) : 0, animated);
    setNeedsDisplay();
}

void VKActivityRingView::_setActivityRingViewBackgroundTransparent(bool transparent) {
    transparent_ = transparent;
    // An opaque view promises to cover what is behind it, so the flag has to be the reverse of
    // transparent.
    setOpaque(!transparent);
}

void VKActivityRingView::layoutSubviews() {
    // The parent's layout runs first, with the lookup starting at VKRingsView so that this
    // override doesn't call itself.
    runtime::sendSuper<void()>(VKRingsView::runtimeClass(), this, "layoutSubviews"_sel);
    // The rings fill the smaller side, each a ninth of it thick.
    CGSize s = bounds().size;
    // For a side of 198 the thickness is 22 and the gap 3, which puts the stroke centres at radii
    // 88, 63 and 38. Sizes set by hand are overwritten at the next layout.
    CGFloat side = std::min(s.width, s.height);
    // Relies on initWithFrame having created the one group; there is no check for an empty list.
    auto &g = ringGroupList().front();
    g->setRingDiameter(side);
    g->setRingThickness(side / 9);
    g->setRingInterspacing(side / 66);
    setNeedsDisplay();
}

}  // namespace platform::healthui
