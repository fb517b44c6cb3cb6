/*
 * The views here keep content and style in fields, and a setter whose change affects the picture
 * or geometry can ask for a redraw or a layout, in which those fields are read again. UIControl
 * adds the touch path: the touch methods work with the enabled, selected, highlighted and tracking
 * flags, state() reports a state mask, and sendActionsForControlEvents serves the registered
 * targets. UIButton uses that mask to pick a title, image or background from its per-state maps
 * and shows them through a UILabel and UIImageView of its own. Inline accessibility getters return
 * the value set in ax_ first and fall back to the view's own content.
 */
#pragma once
// Labels, image views, controls (buttons, switches) and text views, with
// the accessibility answers of each.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/gesture.h"

namespace platform::ui {

// Each value is a separate bit, so one registration can cover several events:
// UIControlEventTouchUpInside | UIControlEventValueChanged is 64 + 4096 = 4160. A new event needs
// an unused bit, or it would also match registrations made for another one.
enum UIControlEvents : uint64_t {
    UIControlEventTouchDown = 1 << 0,
    UIControlEventTouchUpInside = 1 << 6,
    UIControlEventTouchUpOutside = 1 << 7,
    UIControlEventTouchCancel = 1 << 8,
    UIControlEventValueChanged = 1 << 12,
    UIControlEventPrimaryActionTriggered = 1 << 13,
};

// States combine as bits: highlighted and selected together is 1 | 4 = 5. UIControlStateNormal is
// the absence of bits, so test for it with == 0; masking with it always gives 0.
enum UIControlState : uint64_t {
    UIControlStateNormal = 0,
    UIControlStateHighlighted = 1 << 0,
    UIControlStateDisabled = 1 << 1,
    UIControlStateSelected = 1 << 2,
};

class UILabel : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UILabel, UIView)
    Id initWithFrame(CGRect frame);

    std::string text() const;
    void setText(const std::string &text);
    std::shared_ptr<QFAttributedString> attributedText() const;
    // Passing a non-null string makes hasAttributedText() true, since that test looks only at the
    // pointer and not at whether the string has characters.
    void setAttributedText(const std::shared_ptr<QFAttributedString> &text);
    // Whether the text shown is an attributed one (its runs may carry fonts).
    bool hasAttributedText() const { return attributed_ != nullptr; }
    std::shared_ptr<UIFont> font() const { return font_; }
    void setFont(const std::shared_ptr<UIFont> &f);
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(const std::shared_ptr<UIColor> &c);
    int64_t textAlignment() const { return alignment_; }
    void setTextAlignment(int64_t a);
    int64_t numberOfLines() const { return lines_; }
    void setNumberOfLines(int64_t n);
    int64_t lineBreakMode() const { return lineBreak_; }
    void setLineBreakMode(int64_t m);
    bool adjustsFontSizeToFitWidth() const { return adjusts_; }
    void setAdjustsFontSizeToFitWidth(bool a) { adjusts_ = a; }
    CGFloat minimumScaleFactor() const { return minScale_; }
    void setMinimumScaleFactor(CGFloat s) { minScale_ = s; }
    bool allowsDefaultTighteningForTruncation() const { return tightening_; }
    void setAllowsDefaultTighteningForTruncation(bool t) { tightening_ = t; }
    std::shared_ptr<UIColor> shadowColor() const { return shadowColor_; }
    void setShadowColor(const std::shared_ptr<UIColor> &c) { shadowColor_ = c; }
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize s) { shadowOffset_ = s; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    // The width a label of several lines wraps at for its natural size (0: none).
    CGFloat preferredMaxLayoutWidth() const { return preferredMaxWidth_; }
    void setPreferredMaxLayoutWidth(CGFloat w) { preferredMaxWidth_ = w; }

    CGSize sizeThatFits(CGSize size) const;
    CGSize intrinsicContentSize() const;
    void drawRect(CGRect rect);
    CGFloat _baselineOffsetFromBottom() const;

    bool isAccessibilityElement() const;
    std::string accessibilityLabel() const;
    accessibility::Traits accessibilityTraits() const;

    // What is drawn: the attributed text, or the text in the label's style.
    QFAttributedString displayedText() const;
    TextLayoutOptions layoutOptions() const;

  private:
    std::string text_;
    std::shared_ptr<QFAttributedString> attributed_;
    // The member initialisers give a new label a font and a text colour before any setter runs, so
    // measuring and drawing have a style to start from.
    std::shared_ptr<UIFont> font_ = UIFont::systemFontOfSize(17);
    std::shared_ptr<UIColor> textColor_ = UIColor::blackColor();
    // Null until setShadowColor is called, while shadowOffset_ has a value from the start; an
    // offset alone therefore doesn't mean that a shadow colour exists.
    std::shared_ptr<UIColor> shadowColor_;
    CGSize shadowOffset_{0, -1};
    // Kept as plain integers, so the setters' parameter types don't restrict callers to the named
    // constants. A new label has a limit of one line and truncates at the tail.
    int64_t alignment_ = QFTextAlignmentNatural, lines_ = 1, lineBreak_ = QFLineBreakByTruncatingTail;
    bool adjusts_ = false, tightening_ = false, enabled_ = true;
    CGFloat minScale_ = 0;
    CGFloat preferredMaxWidth_ = 0;
    // The last few measures of plain text: layouts ask the same again and
    // again (a fitting size, then the frame's width).
    struct Measure {
        // The fields from text to width are the inputs of a measure and size is its result. An
        // entry may be reused only when every input matches; a further setting that changes the
        // measured size has to be added here, or a stale size could be returned.
        std::string text;
        std::shared_ptr<UIFont> font;
        int64_t alignment = 0, lineBreak = 0, lines = 0;
        bool rightToLeft = false;
        CGFloat width = 0;
        CGSize size{0, 0};
    };
    // Mutable because sizing methods such as sizeThatFits are const, yet a remembered measure has
    // to be stored. As the newest entry is last, the oldest is at the front, and that is the one
    // to give up when a fifth arrives. Const calls may thus write to the label, so they are not
    // free of shared state across threads.
    mutable std::vector<Measure> measured_;  // newest last, at most kMeasuresKept
    static constexpr size_t kMeasuresKept = 4;
};

class UIImageView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIImageView, UIView)
    Id initWithImage(const std::shared_ptr<UIImage> &image);
    Id initWithFrame(CGRect frame);
    std::shared_ptr<UIImage> image() const { return image_; }
    void setImage(const std::shared_ptr<UIImage> &image);
    std::shared_ptr<UIImage> highlightedImage() const { return highlightedImage_; }
    void setHighlightedImage(const std::shared_ptr<UIImage> &image) { highlightedImage_ = image; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h) { highlighted_ = h; }
    CGSize sizeThatFits(CGSize size) const;
    CGSize intrinsicContentSize() const;
    void drawRect(CGRect rect);
    accessibility::Traits accessibilityTraits() const;

  private:
    // Both images are held by shared ownership and start null, so a view without an image is a
    // normal case for sizing and drawing.
    std::shared_ptr<UIImage> image_, highlightedImage_;
    bool highlighted_ = false;
};

class UIControl : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIControl, UIView)
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e);
    bool isSelected() const { return selected_; }
    void setSelected(bool s);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h);
    // UIButton passes this result unchanged to titleForState, imageForState and
    // backgroundImageForState, so the value has to be built from the same UIControlState bits that
    // callers use when they set content.
    uint64_t state() const;
    bool isTracking() const { return tracking_; }

    // 0 centre, 1 left, 2 right, 3 fill (recorded; a button's title keeps its own alignment).
    int64_t contentHorizontalAlignment() const { return horizontalAlignment_; }
    void setContentHorizontalAlignment(int64_t a) { horizontalAlignment_ = a; }
    // The events argument is a mask, so a single call can register one action for several events.
    void addTargetActionForControlEvents(const Id &target, const std::string &action, uint64_t events);
    void removeTargetActionForControlEvents(const Id &target, const std::string &action, uint64_t events);
    void sendActionsForControlEvents(uint64_t events);
    Id allTargets() const;

    void touchesBeganWithEvent(const Id &touches, const Id &event);
    void touchesMovedWithEvent(const Id &touches, const Id &event);
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    void touchesCancelledWithEvent(const Id &touches, const Id &event);

    bool isAccessibilityElement() const;
    // Asked before a recogniser of a view this control sits in recognises a
    // touch on it: an enabled control whose own action is a single tap keeps
    // that tap from a one-tap recogniser, so the window's tap does not
    // swallow a button's.
    bool gestureRecognizerShouldBegin(const Id &recognizer) const;

  protected:
    // The default leaves taps to recognisers. UIButton and UISwitch return true because a single
    // tap is their own action; a new control that acts on a tap needs the same override to keep
    // it.
    virtual bool _takesSingleTaps() const { return false; }
    struct Target {
        // Weak, so registering a target doesn't keep it alive and a target that owns the control
        // forms no ownership cycle. It must be locked before use, and an expired one yields null.
        std::weak_ptr<QFObject> target;
        // Tells an entry registered without a target from one whose target has been destroyed;
        // lock() returns null for both, so the pointer alone can't separate them.
        bool targetless = false;
        std::string action;
        // A mask of UIControlEvents bits. An entry stored with 4160 (64 + 4096) overlaps a send of
        // 64, because 4160 & 64 is non-zero, but not a send of 1.
        uint64_t events = 0;
    };
    std::vector<Target> targets_;
    int64_t horizontalAlignment_ = 0;
    bool enabled_ = true, selected_ = false, highlighted_ = false, tracking_ = false;
};

enum UIButtonType : int64_t { UIButtonTypeCustom = 0, UIButtonTypeSystem = 1 };

class UIButton : public UIControl {
  public:
    PLATFORM_RUNTIME_CLASS(UIButton, UIControl)
    bool _takesSingleTaps() const override { return true; }
    static std::shared_ptr<UIButton> buttonWithType(int64_t type);
    Id initWithFrame(CGRect frame);

    int64_t buttonType() const { return type_; }
    // Refreshes at once, so the label and image never keep the look of the previous type.
    void _setButtonType(int64_t type) {
        type_ = type;
        _updateForState();
    }
    // The state is a full mask rather than a single flag: a title for highlighted and selected
    // together is set with 5, which is a different map key from 1 or 4.
    void setTitleForState(const std::string &title, uint64_t state);
    std::string titleForState(uint64_t state) const;
    void setTitleColorForState(const std::shared_ptr<UIColor> &color, uint64_t state);
    std::shared_ptr<UIColor> titleColorForState(uint64_t state) const;
    void setImageForState(const std::shared_ptr<UIImage> &image, uint64_t state);
    std::shared_ptr<UIImage> imageForState(uint64_t state) const;
    void setAttributedTitleForState(const std::shared_ptr<QFAttributedString> &title, uint64_t state);
    // Stretched over the whole button, behind its title and image; a
    // disabled button with adjustsImageWhenDisabled shows it at half strength.
    void setBackgroundImageForState(const std::shared_ptr<UIImage> &image, uint64_t state);
    std::shared_ptr<UIImage> backgroundImageForState(uint64_t state) const;
    // Looked up from the live state on each call and not cached, so the answer follows a change of
    // the enabled, selected or highlighted flag.
    std::shared_ptr<UIImage> currentBackgroundImage() const { return backgroundImageForState(state()); }
    bool adjustsImageWhenDisabled() const { return adjustsWhenDisabled_; }
    // The flag alters how a disabled button shows its background, so a button that is already
    // disabled has to be refreshed here and not at its next state change.
    void setAdjustsImageWhenDisabled(bool a) {
        adjustsWhenDisabled_ = a;
        _updateForState();
    }
    std::string currentTitle() const { return titleForState(state()); }
    std::shared_ptr<UIImage> currentImage() const { return imageForState(state()); }
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UIImageView> imageView() const { return imageView_; }
    UIEdgeInsets contentEdgeInsets() const { return contentInsets_; }
    // The insets affect where the title and image are placed, hence the request for a new layout.
    void setContentEdgeInsets(UIEdgeInsets i) { contentInsets_ = i; setNeedsLayout(); }

    CGSize sizeThatFits(CGSize size) const;
    CGSize intrinsicContentSize() const;
    void layoutSubviews();
    void tintColorDidChange();
    std::string accessibilityLabel() const;
    accessibility::Traits accessibilityTraits() const;
    // After a state change: the label and image of the new state.
    void _updateForState();

  private:
    int64_t type_ = UIButtonTypeCustom;
    // This map and the ones below are keyed by state mask, with 0 for the normal state. Use find()
    // in const lookups: operator[] isn't available there, and elsewhere it would insert an empty
    // entry that looks like content set for that state.
    std::map<uint64_t, std::string> titles_;
    std::map<uint64_t, std::shared_ptr<QFAttributedString>> attributedTitles_;
    std::map<uint64_t, std::shared_ptr<UIColor>> titleColors_;
    std::map<uint64_t, std::shared_ptr<UIImage>> images_, backgroundImages_;
    // Like titleLabel_ and imageView_, this pointer is null until a view is assigned to it, so
    // code that may run early has to check it.
    std::shared_ptr<UIImageView> backgroundView_;
    bool adjustsWhenDisabled_ = true;
    std::shared_ptr<UILabel> titleLabel_;
    std::shared_ptr<UIImageView> imageView_;
    UIEdgeInsets contentInsets_;
};

// A spinning activity indicator (headless: it only records that it spins).
class UIActivityIndicatorView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIActivityIndicatorView, UIView)
    Id initWithActivityIndicatorStyle(int64_t style);
    int64_t activityIndicatorViewStyle() const { return style_; }
    // A plain flag and not a counter: two starts followed by one stop leave the indicator stopped.
    void startAnimating() { animating_ = true; }
    void stopAnimating() { animating_ = false; }
    bool isAnimating() const { return animating_; }
    std::shared_ptr<UIColor> color() const { return color_; }
    void setColor(const std::shared_ptr<UIColor> &c) { color_ = c; }

  private:
    int64_t style_ = 0;
    bool animating_ = false;
    std::shared_ptr<UIColor> color_;
};

class UISwitch : public UIControl {
  public:
    PLATFORM_RUNTIME_CLASS(UISwitch, UIControl)
    bool _takesSingleTaps() const override { return true; }
    Id initWithFrame(CGRect frame);
    bool isOn() const { return on_; }
    // Forwards to setOnAnimated so that both ways of setting the switch share one path; work
    // needed on a change belongs there.
    void setOn(bool on) { setOnAnimated(on, false); }
    void setOnAnimated(bool on, bool animated);
    std::shared_ptr<UIColor> onTintColor() const { return onTint_; }
    void setOnTintColor(const std::shared_ptr<UIColor> &c) { onTint_ = c; }
    CGSize sizeThatFits(CGSize size) const;
    void drawRect(CGRect rect);
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    // A value set in ax_ wins, even an empty string, because value_or tests for presence and not
    // for content. Otherwise the switch reports "1" when on and "0" when off.
    std::string accessibilityValue() const { return ax_.value.value_or(on_ ? "1" : "0"); }
    accessibility::Traits accessibilityTraits() const;
    bool accessibilityActivate();

  private:
    bool on_ = false;
    std::shared_ptr<UIColor> onTint_ = UIColor::systemGreenColor();
};

// Read-only multi-line text (the toolkit does no editing).
class UITextView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UITextView, UIView)
    Id initWithFrame(CGRect frame);
    // There is no separate plain string: the text is read out of attributed_, and a null pointer
    // gives an empty string. Whatever sets text must therefore go through attributed_ to be seen
    // here.
    std::string text() const { return attributed_ ? attributed_->string() : ""; }
    void setText(const std::string &text);
    std::shared_ptr<QFAttributedString> attributedText() const { return attributed_; }
    void setAttributedText(const std::shared_ptr<QFAttributedString> &t);
    std::shared_ptr<UIFont> font() const { return font_; }
    // The font is read again when drawing, so the view is marked for redraw after the new one is
    // stored.
    void setFont(const std::shared_ptr<UIFont> &f) { font_ = f; setNeedsDisplay(); }
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(const std::shared_ptr<UIColor> &c) { textColor_ = c; setNeedsDisplay(); }
    int64_t textAlignment() const { return alignment_; }
    void setTextAlignment(int64_t a) { alignment_ = a; }
    bool isEditable() const { return editable_; }
    void setEditable(bool e) { editable_ = e; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool s) { selectable_ = s; }
    UIEdgeInsets textContainerInset() const { return inset_; }
    void setTextContainerInset(UIEdgeInsets i) { inset_ = i; setNeedsLayout(); }
    CGFloat lineFragmentPadding() const { return padding_; }
    void setLineFragmentPadding(CGFloat p) { padding_ = p; }
    bool usesFontLeading() const { return usesLeading_; }
    void setUsesFontLeading(bool u) { usesLeading_ = u; }
    CGSize sizeThatFits(CGSize size) const;
    void drawRect(CGRect rect);
    // An explicit false in ax_ hides the view from accessibility; only an unset value falls back
    // to true.
    bool isAccessibilityElement() const { return ax_.isElement.value_or(true); }
    // With no label set, the whole text is spoken. text() is evaluated before value_or chooses, so
    // the string is built even when a label exists.
    std::string accessibilityLabel() const { return ax_.label.value_or(text()); }
    accessibility::Traits accessibilityTraits() const {
        return ax_.traits.value_or(accessibility::ViewSpeakTraitStaticText);
    }
    TextLayoutOptions layoutOptions() const;

  private:
    std::shared_ptr<QFAttributedString> attributed_;
    std::shared_ptr<UIFont> font_ = UIFont::systemFontOfSize(17);
    std::shared_ptr<UIColor> textColor_ = UIColor::blackColor();
    int64_t alignment_ = QFTextAlignmentNatural;
    // editable_ is true by default but is only a recorded setting, so it must not be taken as a
    // sign that the view accepts input.
    bool editable_ = true, selectable_ = true, usesLeading_ = true;
    UIEdgeInsets inset_{8, 0, 8, 0};
    CGFloat padding_ = 5;
};

}  // namespace platform::ui
