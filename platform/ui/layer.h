#pragma once
// Layers, the tree the screen is drawn from (views own one each), and the
// animations recorded on them.
//
// The toolkit is headless: an animation never interpolates. Setting a value
// inside an animation block (or adding an animation to a layer) sets the
// final value at once and records the animation (key, from, to, duration,
// delay, curve, repeat); when the clock passes its end the animation is
// removed and its completion runs. Repeating without end means it stays
// until removed. Under the test clock this is instant and exact.

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/graphics.h"

namespace platform::ui {

class CALayer;

// A 4 × 4 transform for row vectors (x, y, z, 1): y grows downwards, z
// towards the viewer; m34 gives perspective (−1 / the eye's distance).
struct CATransform3D {
    CGFloat m11 = 1, m12 = 0, m13 = 0, m14 = 0;
    CGFloat m21 = 0, m22 = 1, m23 = 0, m24 = 0;
    CGFloat m31 = 0, m32 = 0, m33 = 1, m34 = 0;
    CGFloat m41 = 0, m42 = 0, m43 = 0, m44 = 1;
    bool operator==(const CATransform3D &) const = default;
};
inline constexpr CATransform3D CATransform3DIdentity{};
CATransform3D CATransform3DMakeTranslation(CGFloat tx, CGFloat ty, CGFloat tz);
// About the axis (x, y, z), by the angle in radians.
CATransform3D CATransform3DMakeRotation(CGFloat angle, CGFloat x, CGFloat y, CGFloat z);
// a, then b.
CATransform3D CATransform3DConcat(const CATransform3D &a, const CATransform3D &b);
bool CATransform3DIsIdentity(const CATransform3D &t);
// Without depth or perspective: the same as its 2-D part.
bool CATransform3DIsAffine(const CATransform3D &t);
CGAffineTransform CATransform3DGetAffineTransform(const CATransform3D &t);
CATransform3D CATransform3DMakeAffineTransform(CGAffineTransform t);

inline constexpr const char *kCAMediaTimingFunctionDefault = "default";
inline constexpr const char *kCAMediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr const char *kCAMediaTimingFunctionEaseIn = "easeIn";
inline constexpr const char *kCAMediaTimingFunctionEaseOut = "easeOut";
inline constexpr const char *kCAMediaTimingFunctionLinear = "linear";
// Fill modes: what the layer shows outside the animation's active time.
inline constexpr const char *kCAFillModeRemoved = "removed";
inline constexpr const char *kCAFillModeBackwards = "backwards";
inline constexpr const char *kCAFillModeForwards = "forwards";
// A property animation's value function: the values are one part of a transform.
inline constexpr const char *kCAValueFunctionTranslateX = "translateX";
// The timing function of an animation given by control points.
inline constexpr const char *kCAMediaTimingFunctionCustom = "custom";

inline constexpr const char *kCAAnimationLinear = "linear";
inline constexpr const char *kCAAnimationDiscrete = "discrete";

class CAAnimation : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CAAnimation, QFObject)
    static std::shared_ptr<CAAnimation> animation();

    std::string keyPath() const { return keyPath_; }
    void setKeyPath(const std::string &k) { keyPath_ = k; }
    double duration() const { return duration_; }
    void setDuration(double d) { duration_ = d; }
    double beginTime() const { return beginTime_; }  // the delay, in seconds from adding
    void setBeginTime(double t) { beginTime_ = t; }
    float repeatCount() const { return repeatCount_; }
    void setRepeatCount(float r) { repeatCount_ = r; }
    bool autoreverses() const { return autoreverses_; }
    void setAutoreverses(bool a) { autoreverses_ = a; }
    std::string timingFunction() const { return timing_; }
    void setTimingFunction(const std::string &t) { timing_ = t; }
    // A cubic Bézier timing curve through (0,0), the two points and (1,1).
    void setTimingFunctionWithControlPoints(float c1x, float c1y, float c2x, float c2y);
    const std::array<float, 4> &timingControlPoints() const { return controlPoints_; }
    std::string fillMode() const { return fillMode_; }
    void setFillMode(const std::string &m) { fillMode_ = m; }
    bool isRemovedOnCompletion() const { return removedOnCompletion_; }
    void setRemovedOnCompletion(bool r) { removedOnCompletion_ = r; }
    Id delegate() const { return delegate_; }
    void setDelegate(const Id &d) { delegate_ = d; }  // strong, as animations hold theirs

    // Without end: repeats forever.
    bool repeatsForever() const;
    // Delay plus every repeat, in seconds.
    double totalTime() const;

    // Runs once when the animation stops: finished, or removed first.
    std::vector<std::function<void(bool finished)>> stopHandlers_;
    bool stopped_ = false;
    bool held_ = false;  // on a paused layer
    void stop(bool finished);
    // Where the animation's records are in the list, while the list is
    // the one of that generation (the records' lock guards both).
    std::vector<size_t> recordPlaces_;
    uint64_t recordsGeneration_ = 0;

  protected:
    std::string keyPath_;
    double duration_ = 0.25, beginTime_ = 0;
    float repeatCount_ = 0;
    bool autoreverses_ = false, removedOnCompletion_ = true;
    std::string timing_ = kCAMediaTimingFunctionDefault;
    std::array<float, 4> controlPoints_{0, 0, 1, 1};
    std::string fillMode_ = kCAFillModeRemoved;
    Id delegate_;
};

class CABasicAnimation : public CAAnimation {
  public:
    PLATFORM_RUNTIME_CLASS(CABasicAnimation, CAAnimation)
    static std::shared_ptr<CABasicAnimation> animationWithKeyPath(const std::string &keyPath);
    Id fromValue() const { return from_; }
    void setFromValue(const Id &v) { from_ = v; }
    Id toValue() const { return to_; }
    void setToValue(const Id &v) { to_ = v; }
    std::string valueFunction() const { return valueFunction_; }
    void setValueFunction(const std::string &f) { valueFunction_ = f; }

  private:
    Id from_, to_;
    std::string valueFunction_;
};

// A spring's motion from the from value to the to value, recorded like the
// others (the headless toolkit does not simulate it).
class CASpringAnimation : public CABasicAnimation {
  public:
    PLATFORM_RUNTIME_CLASS(CASpringAnimation, CABasicAnimation)
    static std::shared_ptr<CASpringAnimation> animationWithKeyPath(const std::string &keyPath);
    double mass() const { return mass_; }
    void setMass(double m) { mass_ = m; }
    double stiffness() const { return stiffness_; }
    void setStiffness(double s) { stiffness_ = s; }
    double damping() const { return damping_; }
    void setDamping(double d) { damping_ = d; }
    double initialVelocity() const { return initialVelocity_; }
    void setInitialVelocity(double v) { initialVelocity_ = v; }

  private:
    double mass_ = 1, stiffness_ = 100, damping_ = 10, initialVelocity_ = 0;
};

class CAKeyframeAnimation : public CAAnimation {
  public:
    PLATFORM_RUNTIME_CLASS(CAKeyframeAnimation, CAAnimation)
    static std::shared_ptr<CAKeyframeAnimation> animationWithKeyPath(const std::string &keyPath);
    Id values() const { return arrayOf(values_); }
    void setValues(const Id &v) { values_ = objectsOf(v); }
    std::string calculationMode() const { return mode_; }
    void setCalculationMode(const std::string &m) { mode_ = m; }
    const std::vector<Id> &valueList() const { return values_; }

  private:
    std::vector<Id> values_;
    std::string mode_ = kCAAnimationLinear;
};

// Groups layer changes; implicit animations are never made, so turning
// them off only records the wish.
class CATransaction : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CATransaction, QFObject)
    static void begin();
    static void commit();
    static void setDisableActions(bool disable);
    static bool disableActions();
    // Runs once the changes made so far are on screen: after the next layout
    // pass, on the main queue. The phase is accepted and not told apart.
    static void addCommitHandlerForPhase(std::function<void()> handler, int64_t phase);
    // The layout pass's call: the handlers added before it.
    static void _runCommitHandlers();
};

// Seconds on the clock animations run on (the test clock under tests).
double CACurrentMediaTime();

// What the clock has seen animate, in order, for tests and the dump.
struct AnimationRecord {
    std::string owner;  // the layer's view's class, or "CALayer"
    std::string key;
    std::string from, to;  // described values; keyframes list every value
    double duration = 0, delay = 0;
    std::string curve;
    float repeatCount = 0;
    bool autoreverses = false;
    enum State { Running, Finished, Removed } state = Running;
    // On a paused layer (speed 0): it neither moves on nor ends until resumed.
    bool held = false;
};
std::vector<AnimationRecord> animationRecords();
void clearAnimationRecords();
// Animations still running (not finished or removed), across all layers.
size_t runningAnimationCount();
// Of those, the ones moving on: not held still by a paused layer.
size_t movingAnimationCount();
// A value as the dump and the records print it.
std::string describeValue(const Id &value);

class CALayer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CALayer, QFObject)
    static std::shared_ptr<CALayer> layer();
    ~CALayer() override;

    CGRect bounds() const { return bounds_; }
    void setBounds(CGRect b) { bounds_ = b; }
    CGPoint position() const { return position_; }
    void setPosition(CGPoint p) { position_ = p; }
    CGPoint anchorPoint() const { return anchor_; }
    void setAnchorPoint(CGPoint a) { anchor_ = a; }
    // Kept for what draws above its siblings (a pressed key).
    CGFloat zPosition() const { return zPosition_; }
    void setZPosition(CGFloat z) { zPosition_ = z; }
    // Inline: frames are read and set on every layout and scroll step.
    [[gnu::always_inline]] CGRect frame() const {
        if (identity_ && bounds_.size.width >= 0 && bounds_.size.height >= 0) {
            // The translation alone, computed as the full transform computes it.
            CGFloat tx = -(bounds_.origin.x + anchor_.x * bounds_.size.width) + position_.x;
            CGFloat ty = -(bounds_.origin.y + anchor_.y * bounds_.size.height) + position_.y;
            CGFloat x0 = bounds_.origin.x + tx, y0 = bounds_.origin.y + ty;
            CGFloat x1 = (bounds_.origin.x + bounds_.size.width) + tx, y1 = (bounds_.origin.y + bounds_.size.height) + ty;
            // One test for the four corners: a sum is finite only if each
            // part is (one that overflows takes the full way, as any
            // infinite or unset part does, an infinite origin included).
            if (std::isfinite((x0 + x1) + (y0 + y1))) return CGRectMake(x0, y0, x1 - x0, y1 - y0);
        }
        return frameThroughTransform();
    }
    [[gnu::always_inline]] void setFrame(CGRect f) {
        if (f.size.width < 0 || f.size.height < 0) f = CGRectStandardize(f);
        if (identity_) bounds_.size = f.size;
        position_ = {f.origin.x + anchor_.x * f.size.width, f.origin.y + anchor_.y * f.size.height};
    }
    CGAffineTransform affineTransform() const { return transform_; }
    void setAffineTransform(CGAffineTransform t) {
        transform_ = t;
        identity_ = t == CGAffineTransformIdentity;
        has3D_ = false;
    }
    // The full transform. Geometry (frames, hit tests, conversions) uses
    // its 2-D part; the renderer draws the whole, perspective included.
    CATransform3D transform() const { return has3D_ ? transform3D_ : CATransform3DMakeAffineTransform(transform_); }
    void setTransform(const CATransform3D &t);
    // True when the transform has depth or perspective.
    bool hasTransform3D() const { return has3D_; }
    float opacity() const { return opacity_; }
    void setOpacity(float o) { opacity_ = o; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool h) { hidden_ = h; }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool m) { masksToBounds_ = m; }
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r) { cornerRadius_ = r; }
    std::shared_ptr<UIColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const std::shared_ptr<UIColor> &c) { backgroundColor_ = c; }
    std::shared_ptr<UIColor> borderColor() const { return borderColor_; }
    void setBorderColor(const std::shared_ptr<UIColor> &c) { borderColor_ = c; }
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat w) { borderWidth_ = w; }
    std::shared_ptr<UIColor> shadowColor() const { return shadowColor_; }
    void setShadowColor(const std::shared_ptr<UIColor> &c) { shadowColor_ = c; }
    float shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(float o) { shadowOpacity_ = o; }
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize s) { shadowOffset_ = s; }
    CGFloat shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(CGFloat r) { shadowRadius_ = r; }
    std::shared_ptr<UIBezierPath> shadowPath() const { return shadowPath_; }
    void setShadowPath(const std::shared_ptr<UIBezierPath> &p) { shadowPath_ = p; }
    // An image (UIImage) or a pixel buffer (CVPixelBuffer, pixel_buffer.h),
    // drawn over the bounds.
    Id contents() const { return contents_; }
    void setContents(const Id &c) { contents_ = c; }
    // How the contents meet what lies beneath: "" (plain) or kCAFilterNormalBlendMode.
    const std::string &compositingFilter() const { return compositingFilter_; }
    void setCompositingFilter(std::string f) { compositingFilter_ = std::move(f); }
    std::shared_ptr<CALayer> mask() const { return mask_; }
    void setMask(const std::shared_ptr<CALayer> &m) { mask_ = m; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }

    Id sublayers() const;
    const std::vector<std::shared_ptr<CALayer>> &sublayerList() const { return sublayers_; }
    std::shared_ptr<CALayer> superlayer() const { return superlayer_.lock(); }
    void addSublayer(const std::shared_ptr<CALayer> &layer);
    void insertSublayerAtIndex(const std::shared_ptr<CALayer> &layer, uint32_t index);
    void removeFromSuperlayer();
    void setNeedsDisplay() { needsDisplay_ = true; }
    void setNeedsLayout();
    // Draws the layer's own content into the context (in the layer's
    // points) when the screen is drawn; nothing by default. Layers that
    // belong to no view override it.
    virtual void drawInContext(CGContextRef context);

    // The layer holds a copy of what was added is not kept: it holds the
    // animation itself, which must not be changed afterwards.
    void addAnimationForKey(const std::shared_ptr<CAAnimation> &animation, const std::string &key);
    std::shared_ptr<CAAnimation> animationForKey(const std::string &key) const;
    void removeAnimationForKey(const std::string &key);
    void removeAllAnimations();
    Id animationKeys() const;
    const std::vector<std::pair<std::string, std::shared_ptr<CAAnimation>>> &animationList() const { return animations_; }

    // The layer's own time: (media time − beginTime) × speed + timeOffset.
    // Speed 0 freezes its animations where they stand; they go on, to the
    // end each had left, once the time moves again.
    float speed() const { return speed_; }
    void setSpeed(float s);
    double timeOffset() const { return timeOffset_; }
    void setTimeOffset(double t);
    double beginTime() const { return beginTime_; }
    void setBeginTime(double t);
    // A media time (layer null) in this layer's time.
    double convertTimeFromLayer(double t, const std::shared_ptr<CALayer> &layer) const;

    // Where a point in the layer's bounds is in its superlayer.
    CGAffineTransform transformToSuperlayer() const;
    // The name records and the dump give the layer.
    std::string ownerName() const;

  private:
    CGRect frameThroughTransform() const;
    void detachAnimation(size_t index, bool finished);
    double localTime() const { return convertTimeFromLayer(CACurrentMediaTime(), nullptr); }
    // Schedules the animation's end by the layer's time (now, read by the
    // caller), unless frozen.
    void armAnimation(const std::shared_ptr<CAAnimation> &animation, double now);
    void rearmAnimations();
    void finishAnimation(const std::shared_ptr<CAAnimation> &animation);

    CGRect bounds_;
    CGPoint position_;
    CGPoint anchor_{0.5f, 0.5f};
    CGFloat zPosition_ = 0;
    CGAffineTransform transform_;
    // Whether transform_ is the identity, kept as it is set: frames are
    // read and set on every layout and scroll step.
    bool identity_ = true;
    CATransform3D transform3D_;
    bool has3D_ = false;
    float opacity_ = 1;
    bool hidden_ = false, masksToBounds_ = false, needsDisplay_ = false;
    CGFloat cornerRadius_ = 0, borderWidth_ = 0, shadowRadius_ = 3;
    std::shared_ptr<UIColor> backgroundColor_, borderColor_, shadowColor_;
    float shadowOpacity_ = 0;
    CGSize shadowOffset_{0, -3};
    std::shared_ptr<UIBezierPath> shadowPath_;
    Id contents_;
    std::string compositingFilter_;
    std::shared_ptr<CALayer> mask_;
    std::weak_ptr<QFObject> delegate_;
    std::vector<std::shared_ptr<CALayer>> sublayers_;
    std::weak_ptr<CALayer> superlayer_;
    std::vector<std::pair<std::string, std::shared_ptr<CAAnimation>>> animations_;
    std::map<const CAAnimation *, double> animationEnds_;  // in the layer's time
    float speed_ = 1;
    double timeOffset_ = 0, beginTime_ = 0;
    uint64_t timingGeneration_ = 0;

    friend void recordViewAnimation(CALayer &, const std::string &, const Id &, const Id &);
};

// A layer filled with a linear gradient between colours (UIColors) at
// locations (numbers 0 to 1; evenly spread when none), from startPoint to
// endPoint in unit coordinates of its bounds.
class CAGradientLayer : public CALayer {
  public:
    PLATFORM_RUNTIME_CLASS(CAGradientLayer, CALayer)
    static std::shared_ptr<CAGradientLayer> layer();
    Id colors() const { return colors_; }
    void setColors(const Id &c) { colors_ = c; }
    Id locations() const { return locations_; }
    void setLocations(const Id &l) { locations_ = l; }
    CGPoint startPoint() const { return start_; }
    void setStartPoint(CGPoint p) { start_ = p; }
    CGPoint endPoint() const { return end_; }
    void setEndPoint(CGPoint p) { end_ = p; }

  private:
    Id colors_, locations_;
    CGPoint start_{0.5f, 0.0f}, end_{0.5f, 1.0f};
};

struct AnimationTiming {
    double duration = 0.2, delay = 0;
    std::string curve = kCAMediaTimingFunctionEaseInEaseOut;
    float repeatCount = 0;  // with repeat: forever
    bool autoreverses = false;
};
// Runs the changes at once, recording each view change made inside as an
// animation with the timing, and calls the completion (finished or not)
// once every recorded animation has stopped; with none, once the timing's
// delay and duration have passed.
void runAnimationBlock(const AnimationTiming &timing, const std::function<void()> &changes,
                       std::function<void(bool)> completion);
// The same as a begin/commit pair, for the older block style; blocks nest.
// Either way the block's duration and delay are the timing's times
// animationScale().
void beginAnimationBlock(const AnimationTiming &timing);
// CORVEL_UI_ANIMATION_SCALE (above 0, at most 1), or 1.
double animationScale();
AnimationTiming *currentAnimationBlockTiming();
void endAnimationBlock(std::function<void(bool)> completion);
void setAnimationsEnabled(bool enabled);
bool areAnimationsEnabled();

// Inside an animation block: records a change of a layer's key from one
// value to another under the block's timing. Does nothing outside one.
void recordViewAnimation(CALayer &layer, const std::string &key, const Id &from, const Id &to);
namespace detail {
// Inside a block with animations enabled; kept as blocks open and close.
extern thread_local constinit bool recordingViewChanges;
// How many threads have recordingViewChanges set. Position-independent code
// reaches a thread's own variable through what the compiler takes for a
// call, so every setter asking would save and reload the caller's values
// around it; the count, a plain global, spares that while no thread records.
extern std::atomic<int> threadsRecordingViewChanges;
}  // namespace detail
// Whether view changes are being recorded now (asked by every view setter).
inline bool insideAnimationBlock() {
    return detail::threadsRecordingViewChanges.load(std::memory_order_relaxed) != 0 && detail::recordingViewChanges;
}

}  // namespace platform::ui
