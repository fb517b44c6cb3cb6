#pragma once
// Responders and views. A view owns a layer (its geometry lives there),
// lays out its subviews in `layoutSubviews` during the one layout pass of
// each run-loop turn, draws custom content in `drawRect:`, and answers the
// accessibility attributes. Hooks that subclasses and bundles override are
// always reached by dynamic send.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "platform/ui/layer.h"
#include "platform/ui/screen_sizes.h"

namespace platform::ui {

class UIView;
class UIWindow;
class UIGestureRecognizer;

enum UIViewAutoresizing : uint64_t {
    UIViewAutoresizingNone = 0,
    UIViewAutoresizingFlexibleLeftMargin = 1 << 0,
    UIViewAutoresizingFlexibleWidth = 1 << 1,
    UIViewAutoresizingFlexibleRightMargin = 1 << 2,
    UIViewAutoresizingFlexibleTopMargin = 1 << 3,
    UIViewAutoresizingFlexibleHeight = 1 << 4,
    UIViewAutoresizingFlexibleBottomMargin = 1 << 5,
};

enum UIViewAnimationOptions : uint64_t {
    UIViewAnimationOptionLayoutSubviews = 1 << 0,
    UIViewAnimationOptionAllowUserInteraction = 1 << 1,
    UIViewAnimationOptionBeginFromCurrentState = 1 << 2,
    UIViewAnimationOptionRepeat = 1 << 3,
    UIViewAnimationOptionAutoreverse = 1 << 4,
    UIViewAnimationOptionCurveEaseInOut = 0 << 16,
    UIViewAnimationOptionCurveEaseIn = 1 << 16,
    UIViewAnimationOptionCurveEaseOut = 2 << 16,
    UIViewAnimationOptionCurveLinear = 3 << 16,
};

enum UIViewContentMode : int64_t {
    UIViewContentModeScaleToFill = 0,
    UIViewContentModeScaleAspectFit = 1,
    UIViewContentModeScaleAspectFill = 2,
    UIViewContentModeRedraw = 3,
    UIViewContentModeCenter = 4,
};

class UIResponder : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIResponder, QFObject)

    Id nextResponder() const { return nullptr; }
    bool canBecomeFirstResponder() const { return false; }
    bool canResignFirstResponder() const { return true; }
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    // The process's first responder (of the key window), or null.
    static Id currentFirstResponder();

    // Touches go up the chain until something handles them.
    void touchesBeganWithEvent(const Id &touches, const Id &event);
    void touchesMovedWithEvent(const Id &touches, const Id &event);
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    void touchesCancelledWithEvent(const Id &touches, const Id &event);

    // The wrist framework's firm-press menu: a responder that can provide one
    // answers it; the press goes up the chain to the first that can.
    bool canProvideActionController() const { return false; }
    Id actionController() const { return nullptr; }
};

class UILayoutConstraint;

class UIView : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(UIView, UIResponder)
    UIView();
    ~UIView() override;

    Id init();
    Id initWithFrame(CGRect frame);

    std::shared_ptr<CALayer> layer() const { return layer_; }
    static Class *layerClass();

    // The geometry setters are inline, what an animation block records out
    // of line: layout and every scroll step set them.
    [[gnu::always_inline]] CGRect frame() const { return layer_->frame(); }
    [[gnu::always_inline]] void setFrame(CGRect frame) {
        const CGRect oldBounds = layer_->bounds();
        const CGPoint oldCenter = layer_->position();
        layer_->setFrame(frame);
        if (insideAnimationBlock()) [[unlikely]] recordFrameChange(oldBounds, oldCenter);
        if (!(oldBounds.size == layer_->bounds().size)) sizeChanged(oldBounds.size);
    }
    CGRect bounds() const { return layer_->bounds(); }
    void setBounds(CGRect bounds);
    CGPoint center() const { return layer_->position(); }
    void setCenter(CGPoint center) {
        const CGPoint old = layer_->position();
        layer_->setPosition(center);
        if (insideAnimationBlock()) [[unlikely]] recordCenterChange(old, center);
    }
    CGAffineTransform transform() const { return layer_->affineTransform(); }
    void setTransform(CGAffineTransform t);
    CGFloat alpha() const { return layer_->opacity(); }
    void setAlpha(CGFloat a) {
        const CGFloat old = layer_->opacity();
        layer_->setOpacity(a);
        if (insideAnimationBlock()) [[unlikely]] recordAlphaChange(old, a);
    }
    bool isHidden() const { return layer_->isHidden(); }
    void setHidden(bool h);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool o) { opaque_ = o; }
    bool clipsToBounds() const { return layer_->masksToBounds(); }
    void setClipsToBounds(bool c) { layer_->setMasksToBounds(c); }
    std::shared_ptr<UIColor> backgroundColor() const { return layer_->backgroundColor(); }
    void setBackgroundColor(const std::shared_ptr<UIColor> &c);
    // Its own, or inherited from the superview (the window's, or blue).
    std::shared_ptr<UIColor> tintColor() const;
    void setTintColor(const std::shared_ptr<UIColor> &c);
    void tintColorDidChange() {}
    int64_t tag() const { return tag_; }
    void setTag(int64_t t) { tag_ = t; }
    bool isUserInteractionEnabled() const { return userInteraction_; }
    void setUserInteractionEnabled(bool e) { userInteraction_ = e; }
    uint64_t autoresizingMask() const { return autoresizing_; }
    void setAutoresizingMask(uint64_t m) { autoresizing_ = m; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool a) { autoresizesSubviews_ = a; }
    int64_t contentMode() const { return contentMode_; }
    void setContentMode(int64_t m) { contentMode_ = m; }
    bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool t) { translatesMask_ = t; }
    std::shared_ptr<UIView> maskView() const { return maskView_; }
    void setMaskView(const std::shared_ptr<UIView> &m);

    // The tree.
    std::shared_ptr<UIView> superview() const { return superview_.lock(); }
    Id subviews() const;
    const std::vector<std::shared_ptr<UIView>> &subviewList() const { return subviews_; }
    std::shared_ptr<UIWindow> window() const;
    void addSubview(const std::shared_ptr<UIView> &view);
    void insertSubviewAtIndex(const std::shared_ptr<UIView> &view, int64_t index);
    void insertSubviewBelowSubview(const std::shared_ptr<UIView> &view, const std::shared_ptr<UIView> &sibling);
    void insertSubviewAboveSubview(const std::shared_ptr<UIView> &view, const std::shared_ptr<UIView> &sibling);
    void removeFromSuperview();
    void bringSubviewToFront(const std::shared_ptr<UIView> &view);
    void sendSubviewToBack(const std::shared_ptr<UIView> &view);
    bool isDescendantOfView(const std::shared_ptr<UIView> &view) const;
    std::shared_ptr<UIView> viewWithTag(int64_t tag) const;
    // Hooks, sent around moves.
    void willMoveToSuperview(const std::shared_ptr<UIView> &) {}
    void didMoveToSuperview() {}
    void willMoveToWindow(const std::shared_ptr<UIWindow> &) {}
    void didMoveToWindow() {}
    void didAddSubview(const std::shared_ptr<UIView> &) {}
    void willRemoveSubview(const std::shared_ptr<UIView> &) {}

    // Layout.
    void setNeedsLayout();
    void layoutIfNeeded();
    void layoutSubviews();
    bool needsLayout() const { return needsLayout_; }
    CGSize sizeThatFits(CGSize size) const;
    void sizeToFit();
    CGSize intrinsicContentSize() const { return {-1, -1}; }
    bool _shouldReverseLayoutDirection() const;
    int64_t semanticContentAttribute() const { return semantic_; }
    void setSemanticContentAttribute(int64_t s) { semantic_ = s; }

    // Drawing.
    void setNeedsDisplay() { layer_->setNeedsDisplay(); }
    void drawRect(CGRect) {}
    std::shared_ptr<UIView> snapshotViewAfterScreenUpdates(bool afterUpdates) const;

    // Geometry between views (null: the window's, or the screen's).
    CGPoint convertPointToView(CGPoint p, const std::shared_ptr<UIView> &view) const;
    CGPoint convertPointFromView(CGPoint p, const std::shared_ptr<UIView> &view) const;
    CGRect convertRectToView(CGRect r, const std::shared_ptr<UIView> &view) const;
    CGRect convertRectFromView(CGRect r, const std::shared_ptr<UIView> &view) const;
    // Points in the view to screen coordinates and back.
    CGAffineTransform transformToScreen() const;

    // Touches.
    Id hitTestWithEvent(CGPoint point, const Id &event);
    bool pointInsideWithEvent(CGPoint point, const Id &event) const;
    void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer> &g);
    void removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer> &g);
    Id gestureRecognizers() const;
    const std::vector<std::shared_ptr<UIGestureRecognizer>> &gestureRecognizerList() const { return gestures_; }

    // The responder chain: the view controller whose view this is, else the superview.
    Id nextResponder() const;
    Id _viewControllerForAncestor() const;
    void _setViewDelegate(const Id &controller) { controller_ = controller; }
    Id _viewDelegate() const { return controller_.lock(); }

    // Constraints held by this view (as their first item).
    std::vector<std::shared_ptr<UILayoutConstraint>> constraints_;

    // Animation blocks (class side).
    static void animateWithDurationAnimations(double duration, const std::function<void()> &animations);
    static void animateWithDurationAnimationsCompletion(double duration, const std::function<void()> &animations,
                                                        const std::function<void(bool)> &completion);
    static void animateWithDurationDelayOptionsAnimationsCompletion(double duration, double delay, uint64_t options,
                                                                    const std::function<void()> &animations,
                                                                    const std::function<void(bool)> &completion);
    static void performWithoutAnimation(const std::function<void()> &actions);
    // The older style: changes between begin and commit are one block.
    static void beginAnimationsContext(const std::string &name, const Id &context);
    static void setAnimationDuration(double seconds);
    static void setAnimationDelay(double seconds);
    static void setAnimationCurve(int64_t curve);
    static void commitAnimations();
    static void setAnimationsEnabled(bool enabled);
    // Inside an animation block: the changes replace running animations of
    // the same properties rather than adding to them (kept, for tests).
    static void setAnimationPreventsAdditive(bool prevents);
    static bool _animationPreventsAdditive();
    static bool areAnimationsEnabled();

    // Accessibility: what host code set, else the class's answer.
    bool isAccessibilityElement() const;
    void setIsAccessibilityElement(bool v) { ax_.isElement = v; }
    std::string accessibilityLabel() const { return ax_.label.value_or(""); }
    void setAccessibilityLabel(const std::string &v) { ax_.label = v; }
    std::string accessibilityValue() const { return ax_.value.value_or(""); }
    void setAccessibilityValue(const std::string &v) { ax_.value = v; }
    std::string accessibilityHint() const { return ax_.hint.value_or(""); }
    void setAccessibilityHint(const std::string &v) { ax_.hint = v; }
    std::string accessibilityIdentifier() const { return ax_.identifier.value_or(""); }
    void setAccessibilityIdentifier(const std::string &v) { ax_.identifier = v; }
    accessibility::Traits accessibilityTraits() const { return ax_.traits.value_or(0); }
    void setAccessibilityTraits(accessibility::Traits t) { ax_.traits = t; }
    CGRect accessibilityFrame() const;
    void setAccessibilityFrame(CGRect f) { ax_.frame = f; }
    CGPoint accessibilityActivationPoint() const;
    void setAccessibilityActivationPoint(CGPoint p) { ax_.activationPoint = p; }
    Id accessibilityElements() const;
    void setAccessibilityElements(const Id &e);
    Id accessibilityCustomActions() const;
    void setAccessibilityCustomActions(const Id &a) { ax_.customActions = objectsOf(a); }
    bool accessibilityElementsHidden() const { return ax_.elementsHidden.value_or(false); }
    void setAccessibilityElementsHidden(bool v) { ax_.elementsHidden = v; }
    bool accessibilityViewIsModal() const { return ax_.viewIsModal.value_or(false); }
    void setAccessibilityViewIsModal(bool v) { ax_.viewIsModal = v; }
    Id accessibilityContainer() const;
    bool accessibilityActivate() { return false; }
    void accessibilityIncrement() {}
    void accessibilityDecrement() {}
    bool accessibilityScroll(int64_t) { return false; }
    bool accessibilityPerformEscape();
    // The implicit children the inspector reads: visible subviews.
    Id _accessibilitySubelements() const;
    // What host code set explicitly, for classes that answer otherwise.
    const accessibility::Attributes &accessibilityAttributes() const { return ax_; }

    std::string description() const override;

    // For the toolkit: window membership changed below this view.
    void _propagateWindow(const std::shared_ptr<UIWindow> &old, const std::shared_ptr<UIWindow> &now);
    void _applyConstraintsOfSubviews();

  protected:
    std::shared_ptr<CALayer> layer_;
    std::weak_ptr<UIView> superview_;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::weak_ptr<UIWindow> window_;
    std::weak_ptr<QFObject> controller_;
    std::vector<std::shared_ptr<UIGestureRecognizer>> gestures_;
    std::shared_ptr<UIColor> tintColor_;
    std::shared_ptr<UIView> maskView_;
    int64_t tag_ = 0, contentMode_ = 0, semantic_ = 0;
    uint64_t autoresizing_ = 0;
    bool userInteraction_ = true, opaque_ = true, autoresizesSubviews_ = true, translatesMask_ = true;
    bool needsLayout_ = true;
    accessibility::Attributes ax_;

  private:
    // Some view below this one needs layout; set on every view above one
    // that does, so a layout pass steps only into subtrees with work.
    bool subviewNeedsLayout_ = false;
    void markAncestorsNeedLayout();
    void sizeChanged(CGSize oldSize);
    void recordFrameChange(CGRect oldBounds, CGPoint oldCenter);
    void recordCenterChange(CGPoint old, CGPoint now);
    void recordAlphaChange(CGFloat old, CGFloat now);
    void resizeSubviewsWithOldSize(CGSize oldSize);
};

enum UILayoutAttribute : int64_t {
    UILayoutAttributeNotAnAttribute = 0,
    UILayoutAttributeLeft = 1,
    UILayoutAttributeRight = 2,
    UILayoutAttributeTop = 3,
    UILayoutAttributeBottom = 4,
    UILayoutAttributeLeading = 5,
    UILayoutAttributeTrailing = 6,
    UILayoutAttributeWidth = 7,
    UILayoutAttributeHeight = 8,
    UILayoutAttributeCenterX = 9,
    UILayoutAttributeCenterY = 10,
    UILayoutAttributeLastBaseline = 11,
    UILayoutAttributeFirstBaseline = 12,
};

// item1.attribute1 = multiplier × item2.attribute2 + constant, equalities
// only, applied in the layout pass of item1's superview (for a window's
// root view, of the window) in the order they were activated.
class UILayoutConstraint : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UILayoutConstraint, QFObject)
    static std::shared_ptr<UILayoutConstraint> constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
        const Id &item1, int64_t attribute1, int64_t relation, const Id &item2, int64_t attribute2,
        CGFloat multiplier, CGFloat constant);
    static void activateConstraints(const Id &constraints);
    static void deactivateConstraints(const Id &constraints);
    bool isActive() const { return active_; }
    void setActive(bool active);
    CGFloat constant() const { return constant_; }
    void setConstant(CGFloat c);
    // -1 at most, 0 equal, 1 at least.
    int64_t relation() const { return relation_; }
    // Required (1000) by default; where constraints disagree the higher wins.
    float priority() const { return priority_; }
    void setPriority(float p) { priority_ = p; }
    // Sets item1 from item2; the frame is in item1's superview.
    void apply() const;

    std::shared_ptr<UIView> firstItem() const { return item1_.lock(); }
    std::shared_ptr<UIView> secondItem() const { return item2_.lock(); }
    // The same questions without taking a reference to the items.
    bool isFirstItem(const std::shared_ptr<UIView> &view) const {
        return !item1_.owner_before(view) && !view.owner_before(item1_);
    }
    bool isSecondItem(const std::shared_ptr<UIView> &view) const {
        return !item2_.owner_before(view) && !view.owner_before(item2_);
    }
    bool hasSecondItem() const { return !item2_.expired(); }
    int64_t firstAttribute() const { return attribute1_; }
    int64_t secondAttribute() const { return attribute2_; }
    CGFloat multiplier() const { return multiplier_; }

  private:
    std::weak_ptr<UIView> item1_, item2_;
    int64_t attribute1_ = 0, attribute2_ = 0;
    CGFloat multiplier_ = 1, constant_ = 0;
    int64_t relation_ = 0;
    float priority_ = 1000;
    bool active_ = false;
};

// rect moved so its middle is at the middle of within across (its y kept),
// its x then rounded to the pixels of the scale (0: the main screen's).
CGRect UIRectCenteredXInRectScale(CGRect rect, CGRect within, CGFloat scale);
// rect moved so its middle is at the middle of within down (its x kept), or
// at the point, rounded to the pixels of the scale (0: the main screen's).
CGRect UIRectCenteredYInRectScale(CGRect rect, CGRect within, CGFloat scale);
CGRect UIRectCenteredAboutPointScale(CGRect rect, CGPoint point, CGFloat scale);

// A length rounded to the pixels of the view's screen (every screen is at
// kScreenScale), as UIRoundToScale rounds. Inline: scroll steps round the
// places of their views with it.
inline CGFloat UIRoundToViewScale(CGFloat value, const std::shared_ptr<UIView> &) {
    return std::round(value * kScreenScale) / kScreenScale;
}

// The one layout pass of this run-loop turn, for every window; the toolkit
// queues it on the main queue when a view first needs layout.
void scheduleLayoutPass();
void runLayoutPass();
// Turns the pass marker off; for a toolkit reset between tests.
void resetLayoutPass();

}  // namespace platform::ui
