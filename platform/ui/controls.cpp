/*
 * Builds the basic widgets of the view system: text labels, image views, target-action controls
 * with buttons and switches on top of them, a spinner and a text view. Classes register their
 * methods under selector names, and steps made through send can be taken over by a subclass that
 * registers the same selector. A touch sets tracking and highlight on a control, the change runs
 * _updateForState, where a button copies the title, colour and images of its new state into its
 * subviews, and the lift sends actions to the registered targets. Painting happens later, in
 * drawRect, from the same layout options that measuring uses, so sizes and drawn text agree.
 */
#include "platform/ui/controls.h"
#include "platform/ui/gesture.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;
namespace ax = platform::accessibility;

namespace {

// Takes the first object of the collection that really is a touch. With none it answers null,
// which the callers count as a touch outside the control.
std::shared_ptr<UITouch> firstTouch(const Id &touches) {
    for (const Id &t : objectsOf(touches))
        if (auto touch = runtime::cast<UITouch>(t)) return touch;
    return nullptr;
}

}  // namespace

// ---- labels ----

PLATFORM_RUNTIME_REGISTER(UILabel) {
    c.method<&UILabel::initWithFrame>("initWithFrame:");
    c.property<&UILabel::text, &UILabel::setText>("text");
    c.property<&UILabel::attributedText, &UILabel::setAttributedText>("attributedText");
    c.property<&UILabel::font, &UILabel::setFont>("font");
    c.property<&UILabel::textColor, &UILabel::setTextColor>("textColor");
    c.property<&UILabel::textAlignment, &UILabel::setTextAlignment>("textAlignment");
    c.property<&UILabel::numberOfLines, &UILabel::setNumberOfLines>("numberOfLines");
    c.property<&UILabel::lineBreakMode, &UILabel::setLineBreakMode>("lineBreakMode");
    c.property<&UILabel::adjustsFontSizeToFitWidth, &UILabel::setAdjustsFontSizeToFitWidth>("adjustsFontSizeToFitWidth");
    c.property<&UILabel::minimumScaleFactor, &UILabel::setMinimumScaleFactor>("minimumScaleFactor");
    c.property<&UILabel::allowsDefaultTighteningForTruncation, &UILabel::setAllowsDefaultTighteningForTruncation>(
        "allowsDefaultTighteningForTruncation");
    c.property<&UILabel::shadowColor, &UILabel::setShadowColor>("shadowColor");
    c.property<&UILabel::shadowOffset, &UILabel::setShadowOffset>("shadowOffset");
    // The getter goes by a selector of its own, isEnabled, beside the property name enabled.
    c.property<&UILabel::isEnabled, &UILabel::setEnabled>("enabled", "isEnabled");
    c.method<&UILabel::sizeThatFits>("sizeThatFits:");
    c.method<&UILabel::intrinsicContentSize>("intrinsicContentSize");
    c.method<&UILabel::drawRect>("drawRect:");
    c.method<&UILabel::_baselineOffsetFromBottom>("_baselineOffsetFromBottom");
    c.property<&UILabel::preferredMaxLayoutWidth, &UILabel::setPreferredMaxLayoutWidth>("preferredMaxLayoutWidth");
    c.method<&UILabel::isAccessibilityElement>("isAccessibilityElement");
    c.method<&UILabel::accessibilityLabel>("accessibilityLabel");
    c.method<&UILabel::accessibilityTraits>("accessibilityTraits");
}

// Runs the view's own initialiser first, then turns off interaction, so that a label laid over a
// control, as in UIButton, does not take its touches. It is not opaque because drawRect paints
// glyphs and leaves the rest of the bounds untouched.
Id UILabel::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setOpaque(false);
    setUserInteractionEnabled(false);
    return self;
}

// The attributed text wins whenever there is one; text_ is the plain fallback.
std::string UILabel::text() const { return attributed_ ? attributed_->string() : text_; }

// Plain text replaces attributed text, so attributed_ must be cleared or text() and drawing would
// go on using it. The superview is asked for layout because the size this label wants may have
// changed.
void UILabel::setText(const std::string &text) {
    text_ = text;
    attributed_ = nullptr;
    setNeedsDisplay();
    if (auto s = superview()) s->setNeedsLayout();
}

// For plain text this makes a new attributed string on each call, carrying the label's font and
// colour; changing that result does not change the label. An empty plain text gives null.
std::shared_ptr<QFAttributedString> UILabel::attributedText() const {
    if (attributed_) return attributed_;
    if (text_.empty()) return nullptr;
    return std::make_shared<QFAttributedString>(displayedText());
}

// Keeps text_ in step with the attributed string, and empties it when null is passed, so that null
// leaves a label with no text.
void UILabel::setAttributedText(const std::shared_ptr<QFAttributedString> &text) {
    attributed_ = text;
    text_ = text ? text->string() : "";
    setNeedsDisplay();
}

// A null font falls back to the 17 point system font, so later code such as drawRect can use font_
// without a null check.
void UILabel::setFont(const std::shared_ptr<UIFont> &f) {
    font_ = f ? f : UIFont::systemFontOfSize(17);
    setNeedsDisplay();
}
void UILabel::setTextColor(const std::shared_ptr<UIColor> &c) {
    textColor_ = c ? c : UIColor::blackColor();
    setNeedsDisplay();
}
void UILabel::setTextAlignment(int64_t a) {
    alignment_ = a;
    setNeedsDisplay();
}
void UILabel::setNumberOfLines(int64_t n) {
    lines_ = n;
    setNeedsDisplay();
}
void UILabel::setLineBreakMode(int64_t m) {
    lineBreak_ = m;
    setNeedsDisplay();
}

// Gives measuring and drawing one form of text to work on. Attributed text is returned with its
// own attributes; plain text gets the label's font and colour over its whole length.
QFAttributedString UILabel::displayedText() const {
    if (attributed_) return *attributed_;
    return QFAttributedString(text_, {{QFFontAttributeName, font_}, {QFForegroundColorAttributeName, textColor_}});
}

TextLayoutOptions UILabel::layoutOptions() const {
    TextLayoutOptions o;
    o.font = font_;
    o.color = textColor_;
    o.alignment = alignment_;
    o.lineBreakMode = lineBreak_;
    o.numberOfLines = lines_;
    o.rightToLeft = _shouldReverseLayoutDirection();
    return o;
}

namespace {

// Whether two fonts lay text out alike: all but the text style decides it.
bool sameMeasure(const std::shared_ptr<UIFont> &a, const std::shared_ptr<UIFont> &b) {
    if (a == b) return true;
    if (!a || !b) return false;
    const UIFontDescriptor &x = a->descriptor(), &y = b->descriptor();
    return x.size_ == y.size_ && x.weight_ == y.weight_ && x.italic_ == y.italic_ && x.monospaced_ == y.monospaced_ &&
           x.features_ == y.features_;
}

// Only the lines a label's height holds are drawn, and at least one: text
// taller than the label does not run past its frame. Answers the size drawn
// and leaves the number of lines drawn in the options.
CGSize fitLinesToHeight(const QFAttributedString &shown, TextLayoutOptions &o, CGSize bounds, CGSize size) {
    // Half a point of slack absorbs rounding in the measured height: text 60 high in a label of
    // 59.8 counts as fitting and keeps its lines.
    if (size.height <= bounds.height + 0.5f) return size;
    TextLayoutOptions one = o;
    one.numberOfLines = 1;
    CGFloat line = measureText(shown, one, 0).height;
    int64_t fit = line > 0 ? static_cast<int64_t>(std::floor((bounds.height + 0.5f) / line)) : 1;
    o.numberOfLines = std::max<int64_t>(fit, 1);
    // Measures again with the reduced line count, since the size first passed in was that of the
    // taller text. When one line is left it is measured with width 0, the way single-line labels
    // are.
    return measureText(shown, o, o.numberOfLines == 1 ? 0 : bounds.width);
}

}  // namespace

// Answers from a small cache of earlier measures where it can. Layout asks for the same sizes
// again and again, and measuring text is the costly part.
CGSize UILabel::sizeThatFits(CGSize size) const {
    if (text().empty()) return CGSizeZero;
    // Width 0 means no wrapping. A single-line label therefore reports its full text width even
    // when that is more than the size offered.
    CGFloat width = lines_ == 1 ? 0 : size.width;
    // Attributed text skips the cache, whose entries are compared by plain string and font and
    // could not tell two differently styled strings apart.
    if (attributed_) return measureText(displayedText(), layoutOptions(), width);
    const bool rtl = _shouldReverseLayoutDirection();
    // Whatever affects the layout of plain text has to be compared here, or a stale size would be
    // returned. Colour is left out because it does not change the size. A new layout option that
    // matters to measuring needs a place in Measure and in this test.
    for (const Measure &m : measured_)
        if (m.width == width && m.lines == lines_ && m.lineBreak == lineBreak_ && m.alignment == alignment_ &&
            m.rightToLeft == rtl && m.text == text_ && sameMeasure(m.font, font_))
            return m.size;
    const CGSize measuredSize = measureText(displayedText(), layoutOptions(), width);
    // Drops the entry that was added first. A hit does not move its entry, so this goes by age and
    // not by last use.
    if (measured_.size() >= kMeasuresKept) measured_.erase(measured_.begin());
    measured_.push_back(Measure{text_, font_, alignment_, lineBreak_, lines_, rtl, width, measuredSize});
    return measuredSize;
}

CGSize UILabel::intrinsicContentSize() const {
    // A wrapping label is measured at its preferred maximum width; while that is 0 the text is
    // measured unwrapped. The height passed is not used by sizeThatFits.
    return sizeThatFits(CGSizeMake(lines_ == 1 ? 0 : preferredMaxWidth_, 0));
}

// Works in a fixed order: measure, shrink a single line or cut the line count of several, centre
// vertically, then paint the shadow and the text over it.
void UILabel::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || text().empty()) return;
    CGRect b = bounds();
    TextLayoutOptions o = layoutOptions();
    QFAttributedString shown = displayedText();
    CGSize size = measureText(shown, o, lines_ == 1 ? 0 : b.size.width);
    if (adjusts_ && lines_ == 1 && size.width > b.size.width && size.width > 0) {
        // Shrinks the whole text, no further than the minimum scale.
        CGFloat scale = std::max(b.size.width / size.width, minScale_ > 0 ? minScale_ : 0.0f);
        o.font = font_->fontWithSize(font_->pointSize() * scale);
        // Plain text carries its font as an attribute, so the string has to be rebuilt for the
        // smaller font to apply to it.
        if (!attributed_) shown = QFAttributedString(text_, {{QFFontAttributeName, o.font}, {QFForegroundColorAttributeName, textColor_}});
        size = measureText(shown, o, 0);
    }
    // This may lower o.numberOfLines, and the drawing below uses the same o, so it has to come
    // before both drawText calls.
    if (lines_ != 1) size = fitLinesToHeight(shown, o, b.size, size);
    // Centres the text and rounds down to a whole point: text 17 high in a label 40 high starts at
    // floor(11.5) = 11. Text taller than the label starts at its top edge.
    CGFloat y = b.origin.y + std::floor((b.size.height - std::min(size.height, b.size.height)) / 2);
    if (size.height > b.size.height) y = b.origin.y;
    CGRect area = CGRectMake(b.origin.x, y, b.size.width, std::min(size.height, b.size.height));
    if (shadowColor_ && shadowColor_->alpha() > 0) {
        // The shadow is a copy of the string with one colour throughout, so coloured runs of an
        // attributed text do not show in it. It is drawn first, to lie beneath the text.
        QFAttributedString shadow(shown.string(), {{QFFontAttributeName, o.font}, {QFForegroundColorAttributeName, shadowColor_}});
        TextLayoutOptions so = o;
        so.color = shadowColor_;
        drawText(c->cr, shadow, so, CGRectOffset(area, shadowOffset_.width, shadowOffset_.height));
    }
    drawText(c->cr, shown, o, area);
}

// Adds the space under the vertically centred text to the distance from the text's own bottom up
// to its last baseline. In a label 40 high with text 20 high, the space below is 10. It goes
// through the same line fitting as drawRect.
CGFloat UILabel::_baselineOffsetFromBottom() const {
    QFAttributedString shown = displayedText();
    TextLayoutOptions o = layoutOptions();
    // The text as drawn: wrapped at the label's width unless it is one line,
    // and only the lines its height holds, so the offset is that of the last
    // line shown.
    const QFAttributedString measured = shown.string().empty() ? QFAttributedString("X") : shown;
    CGSize size = measureText(measured, o, lines_ == 1 ? 0 : bounds().size.width);
    // Leaves the number of lines shown in o, which baselineOffsetFromBottom then reads; without it
    // the offset would be that of a line cut off by the height.
    if (lines_ != 1) size = fitLinesToHeight(measured, o, bounds().size, size);
    CGFloat below = (bounds().size.height - size.height) / 2;
    return below + baselineOffsetFromBottom(shown, o);
}

// A value set explicitly on the view wins in these accessibility methods. Otherwise a label with
// no text is passed over, and one with text is read as that text.
bool UILabel::isAccessibilityElement() const { return ax_.isElement.value_or(!text().empty()); }
std::string UILabel::accessibilityLabel() const { return ax_.label.value_or(text()); }
ax::Traits UILabel::accessibilityTraits() const {
    return ax_.traits.value_or(ax::ViewSpeakTraitStaticText | (enabled_ ? 0 : ax::ViewSpeakTraitNotEnabled));
}

// ---- image views ----

PLATFORM_RUNTIME_REGISTER(UIImageView) {
    c.method<&UIImageView::initWithImage>("initWithImage:");
    c.method<&UIImageView::initWithFrame>("initWithFrame:");
    c.property<&UIImageView::image, &UIImageView::setImage>("image");
    c.property<&UIImageView::highlightedImage, &UIImageView::setHighlightedImage>("highlightedImage");
    c.property<&UIImageView::isHighlighted, &UIImageView::setHighlighted>("highlighted", "isHighlighted");
    c.method<&UIImageView::sizeThatFits>("sizeThatFits:");
    c.method<&UIImageView::intrinsicContentSize>("intrinsicContentSize");
    c.method<&UIImageView::drawRect>("drawRect:");
    c.method<&UIImageView::accessibilityTraits>("accessibilityTraits");
}

Id UIImageView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setUserInteractionEnabled(false);
    setOpaque(false);
    return self;
}

Id UIImageView::initWithImage(const std::shared_ptr<UIImage> &image) {
    CGSize size = image ? image->size() : CGSizeZero;
    // Sent by selector and not called directly, so that a subclass's own initWithFrame runs too.
    // The frame takes the image's size, or zero size for a null image.
    Id self = send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectMake(0, 0, size.width, size.height));
    image_ = image;
    return self;
}

void UIImageView::setImage(const std::shared_ptr<UIImage> &image) {
    image_ = image;
    setNeedsDisplay();
}

CGSize UIImageView::sizeThatFits(CGSize) const { return image_ ? image_->size() : CGSizeZero; }
// Without an image this answers -1 in both directions, the UIKit mark for no intrinsic size, while
// sizeThatFits answers zero.
CGSize UIImageView::intrinsicContentSize() const { return image_ ? image_->size() : CGSize{-1, -1}; }

void UIImageView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    // The highlighted image shows when the view is highlighted and has one; otherwise the normal
    // image stays.
    auto image = highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
    if (!c || !image || !image->surface()) return;
    CGRect b = bounds();
    CGSize s = image->size();
    CGRect target = b;
    // Modes not named here fill the bounds and may distort the image. An image of 100 by 50 in
    // bounds of 50 by 50 is fitted at 0.5, giving 50 by 25 set 12.5 down, and filled at 1, giving
    // 100 by 50 that starts 25 left of the bounds.
    switch (contentMode_) {
        case UIViewContentModeScaleAspectFit:
        case UIViewContentModeScaleAspectFill: {
            CGFloat k = contentMode_ == UIViewContentModeScaleAspectFit
                            ? std::min(b.size.width / s.width, b.size.height / s.height)
                            : std::max(b.size.width / s.width, b.size.height / s.height);
            target.size = {s.width * k, s.height * k};
            target.origin = {b.origin.x + (b.size.width - target.size.width) / 2, b.origin.y + (b.size.height - target.size.height) / 2};
            break;
        }
        case UIViewContentModeCenter:
            target = CGRectMake(b.origin.x + (b.size.width - s.width) / 2, b.origin.y + (b.size.height - s.height) / 2, s.width, s.height);
            break;
        default: break;
    }
    // An image shown at no size (or no number) draws nothing: scaled to it,
    // the context would draw nothing more.
    const double sx = target.size.width / s.width / image->scale(), sy = target.size.height / s.height / image->scale();
    // Written as a negated test so that a NaN, as from an image of zero width, fails it as well.
    // It returns before cairo_save, so saves and restores stay paired.
    if (!(sx > 0 && sy > 0 && std::isfinite(sx) && std::isfinite(sy) && std::isfinite(target.origin.x) &&
          std::isfinite(target.origin.y)))
        return;
    cairo_t *cr = c->cr;
    cairo_save(cr);
    if (image->flipsForRightToLeftLayoutDirection() && _shouldReverseLayoutDirection()) {
        // Mirrors about the middle of the target: x becomes twice the middle minus x. For a target
        // from 10 to 30 the edge at 10 lands on 30, so the image stays in place. It has to come
        // before the translate and scale of the template branch.
        cairo_translate(cr, CGRectGetMidX(target) * 2, 0);
        cairo_scale(cr, -1, 1);
    }
    if (image->renderingMode() == 2) {
        // A template: its alpha, painted in the tint.
        auto tint = tintColor();
        cairo_translate(cr, target.origin.x, target.origin.y);
        cairo_scale(cr, sx, sy);
        cairo_set_source_rgba(cr, tint->red(), tint->green(), tint->blue(), tint->alpha());
        // Uses the image's alpha as a stencil for the tint set above, so the image's own colours
        // have no effect.
        cairo_mask_surface(cr, image->surface(), 0, 0);
    } else {
        image->drawInRect(target);
    }
    cairo_restore(cr);
}

ax::Traits UIImageView::accessibilityTraits() const { return ax_.traits.value_or(ax::ViewSpeakTraitImage); }

// ---- controls ----

PLATFORM_RUNTIME_REGISTER(UIControl) {
    c.property<&UIControl::isEnabled, &UIControl::setEnabled>("enabled", "isEnabled");
    c.property<&UIControl::isSelected, &UIControl::setSelected>("selected", "isSelected");
    c.property<&UIControl::isHighlighted, &UIControl::setHighlighted>("highlighted", "isHighlighted");
    c.property<&UIControl::state>("state");
    c.property<&UIControl::isTracking>("tracking", "isTracking");
    c.method<&UIControl::addTargetActionForControlEvents>("addTarget:action:forControlEvents:");
    c.method<&UIControl::removeTargetActionForControlEvents>("removeTarget:action:forControlEvents:");
    c.method<&UIControl::sendActionsForControlEvents>("sendActionsForControlEvents:");
    c.method<&UIControl::allTargets>("allTargets");
    c.method<&UIControl::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&UIControl::touchesMovedWithEvent>("touchesMoved:withEvent:");
    c.method<&UIControl::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&UIControl::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
    c.method<&UIControl::isAccessibilityElement>("isAccessibilityElement");
    c.method<&UIControl::gestureRecognizerShouldBegin>("gestureRecognizerShouldBegin:");
}

// Settles who gets a single tap on a control. An enabled control that takes single taps lets a
// one-tap recogniser begin when it is attached to the control itself and refuses one attached to
// another view, such as a container. Other gestures, double taps included, may begin.
bool UIControl::gestureRecognizerShouldBegin(const Id &recognizer) const {
    auto tap = runtime::cast<UITapGestureRecognizer>(recognizer);
    if (!tap || !enabled_ || !_takesSingleTaps() || tap->numberOfTapsRequired() != 1) return true;
    return tap->view().get() == this;
}

void UIControl::setEnabled(bool e) {
    // Setting the same value again does no work, unlike the selected and highlighted setters
    // below.
    if (e == enabled_) return;
    enabled_ = e;
    // Goes by selector so that a subclass answers with its own version; UIButton refreshes its
    // title and images there.
    send<void>(this, "_updateForState"_sel);
    setNeedsDisplay();
}
void UIControl::setSelected(bool s) {
    selected_ = s;
    send<void>(this, "_updateForState"_sel);
    setNeedsDisplay();
}
void UIControl::setHighlighted(bool h) {
    highlighted_ = h;
    send<void>(this, "_updateForState"_sel);
    setNeedsDisplay();
}

// Combines the flags into one mask, so a control both highlighted and selected has a state of its
// own. UIButton uses this value as the key to its titles and images.
uint64_t UIControl::state() const {
    uint64_t s = UIControlStateNormal;
    if (highlighted_) s |= UIControlStateHighlighted;
    if (!enabled_) s |= UIControlStateDisabled;
    if (selected_) s |= UIControlStateSelected;
    return s;
}

void UIControl::addTargetActionForControlEvents(const Id &target, const std::string &action, uint64_t events) {
    if (action.empty()) return;
    for (auto &t : targets_) {
        // The same target and action registered again adds its events to the existing entry, so
        // one event does not send the action twice. The targetless test keeps an entry whose
        // target has died, which also locks to null, from matching a new registration with no
        // target.
        if (t.action == action && t.target.lock() == target && t.targetless == !target) {
            t.events |= events;
            return;
        }
    }
    // The target is held weakly, so the caller must keep it alive. Whether it was null is stored
    // apart, as later a null lock could also mean that the target is gone.
    targets_.push_back({target, !target, action, events});
}

// A null target matches every target and an empty action every action. Just the given event bits
// are cleared; an entry stays while it has others, so one registered for two events and removed
// for one still sends the second.
void UIControl::removeTargetActionForControlEvents(const Id &target, const std::string &action, uint64_t events) {
    for (auto &t : targets_)
        if ((!target || t.target.lock() == target) && (action.empty() || t.action == action)) t.events &= ~events;
    std::erase_if(targets_, [](const Target &t) { return t.events == 0; });
}

void UIControl::sendActionsForControlEvents(uint64_t events) {
    // Holds the control for the length of the loop, because an action may drop the last other
    // reference to it.
    auto self = shared_from_this();
    // Iterates over a copy, since an action may add or remove targets and so invalidate iterators
    // into targets_. Changes made during a send take effect from the next one.
    auto targets = targets_;
    for (const Target &t : targets) {
        if (!(t.events & events)) continue;
        Sel sel = runtime::selector(t.action);
        Id target = t.target.lock();
        // An entry registered without a target is resolved at each send, starting at the control
        // itself, so the receiver can change as the view moves in the hierarchy.
        if (t.targetless) {
            // Up the responder chain to the first that answers.
            for (Id r = self; r; r = send<Id>(r, "nextResponder"_sel)) {
                if (runtime::respondsToSelector(r, sel)) {
                    target = r;
                    break;
                }
            }
        }
        // Passes over an entry whose target has died, or for which no responder answers the
        // action.
        if (!target) continue;
        // The selector's argument count picks the form of the call: nothing, the sender, or the
        // sender and an event. The event passed is an empty object, so actions must not rely on
        // it.
        if (sel->argumentCount == 0) send<void>(target, sel);
        else if (sel->argumentCount == 1) send<void(Id)>(target, sel, self);
        else send<void(Id, Id)>(target, sel, self, Id());
    }
}

// Lists living targets; dead ones are left out, and so are entries registered without a target.
Id UIControl::allTargets() const {
    std::vector<Id> out;
    for (const Target &t : targets_)
        if (Id target = t.target.lock()) out.push_back(target);
    return arrayOf(std::move(out));
}

// A disabled control starts no tracking. The moved, ended and cancelled handlers do nothing unless
// tracking_ was set here, so the whole touch is then ignored.
void UIControl::touchesBeganWithEvent(const Id &, const Id &) {
    if (!enabled_) return;
    tracking_ = true;
    send<void(bool)>(this, "setHighlighted:"_sel, true);
    sendActionsForControlEvents(UIControlEventTouchDown);
}

void UIControl::touchesMovedWithEvent(const Id &touches, const Id &) {
    if (!tracking_) return;
    auto touch = firstTouch(touches);
    // The negative inset widens the bounds by 20 points on each side, so a finger may slip a
    // little: on a control 44 wide, x = 60 in its own coordinates still counts as inside.
    bool inside = touch && CGRectContainsPoint(CGRectInset(bounds(), -20, -20), touch->locationInView(selfOf(this)));
    // Sends a highlight on crossing the edge and not on each move, which spares an update and a
    // redraw for every small movement.
    if (inside != highlighted_) send<void(bool)>(this, "setHighlighted:"_sel, inside);
}

void UIControl::touchesEndedWithEvent(const Id &touches, const Id &) {
    if (!tracking_) return;
    // Tracking and highlight are cleared before the actions go out, so an action that reads the
    // control's state finds the touch finished.
    tracking_ = false;
    send<void(bool)>(this, "setHighlighted:"_sel, false);
    auto touch = firstTouch(touches);
    bool inside = touch && CGRectContainsPoint(CGRectInset(bounds(), -20, -20), touch->locationInView(selfOf(this)));
    sendActionsForControlEvents(inside ? UIControlEventTouchUpInside | UIControlEventPrimaryActionTriggered
                                       : UIControlEventTouchUpOutside);
}

// Ends tracking like a lift, but sends the cancel event in place of a touch up, so actions for a
// press do not run.
void UIControl::touchesCancelledWithEvent(const Id &, const Id &) {
    if (!tracking_) return;
    tracking_ = false;
    send<void(bool)>(this, "setHighlighted:"_sel, false);
    sendActionsForControlEvents(UIControlEventTouchCancel);
}

bool UIControl::isAccessibilityElement() const { return ax_.isElement.value_or(true); }

// ---- buttons ----

PLATFORM_RUNTIME_REGISTER(UIButton) {
    c.classMethod<&UIButton::buttonWithType>("buttonWithType:");
    c.method<&UIButton::initWithFrame>("initWithFrame:");
    c.property<&UIButton::buttonType>("buttonType");
    c.method<&UIButton::setTitleForState>("setTitle:forState:");
    c.method<&UIButton::titleForState>("titleForState:");
    c.method<&UIButton::setTitleColorForState>("setTitleColor:forState:");
    c.method<&UIButton::titleColorForState>("titleColorForState:");
    c.method<&UIButton::setImageForState>("setImage:forState:");
    c.method<&UIButton::imageForState>("imageForState:");
    c.method<&UIButton::setAttributedTitleForState>("setAttributedTitle:forState:");
    c.method<&UIButton::setBackgroundImageForState>("setBackgroundImage:forState:");
    c.method<&UIButton::backgroundImageForState>("backgroundImageForState:");
    c.property<&UIButton::currentBackgroundImage>("currentBackgroundImage");
    c.property<&UIButton::adjustsImageWhenDisabled, &UIButton::setAdjustsImageWhenDisabled>("adjustsImageWhenDisabled");
    c.property<&UIButton::currentTitle>("currentTitle");
    c.property<&UIButton::currentImage>("currentImage");
    c.property<&UIButton::titleLabel>("titleLabel");
    c.property<&UIButton::imageView>("imageView");
    c.property<&UIButton::contentEdgeInsets, &UIButton::setContentEdgeInsets>("contentEdgeInsets");
    c.method<&UIButton::sizeThatFits>("sizeThatFits:");
    c.method<&UIButton::intrinsicContentSize>("intrinsicContentSize");
    c.method<&UIButton::layoutSubviews>("layoutSubviews");
    c.method<&UIButton::tintColorDidChange>("tintColorDidChange");
    c.method<&UIButton::accessibilityLabel>("accessibilityLabel");
    c.method<&UIButton::accessibilityTraits>("accessibilityTraits");
    c.method<&UIButton::_updateForState>("_updateForState");
    // The runtime knows these two fields by other names than the code does: titleLabel_ is reached
    // there as _titleView.
    c.ivar<&UIButton::titleLabel_>("_titleView");
    c.ivar<&UIButton::imageView_>("_imageView");
}

std::shared_ptr<UIButton> UIButton::buttonWithType(int64_t type) {
    auto b = make<UIButton>(UIButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    if (b) {
        b->type_ = type;
        // The initialiser has already updated the button once with the default type. The title
        // colour can depend on the type, so it has to be worked out again.
        b->_updateForState();
    }
    return b;
}

// Makes the subviews after the superclass has set up the view. The image is added first, so the
// title lies over it. Both kinds of subview turn off their own interaction, which leaves touches
// to the button.
Id UIButton::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIControl::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setOpaque(false);
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setTextAlignment(QFTextAlignmentCenter);
    titleLabel_->setFont(UIFont::systemFontOfSizeWeight(16, UIFontWeightRegular));
    imageView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    addSubview(imageView_);
    addSubview(titleLabel_);
    _updateForState();
    return self;
}

void UIButton::setTitleForState(const std::string &title, uint64_t state) {
    titles_[state] = title;
    _updateForState();
}

// Looks for an attributed title of this exact state, then a plain one, then the plain normal
// title. The state must match as a whole: a title set for highlighted alone is not found when the
// button is highlighted and selected, and the normal one shows.
std::string UIButton::titleForState(uint64_t state) const {
    if (auto it = attributedTitles_.find(state); it != attributedTitles_.end() && it->second) return it->second->string();
    if (auto it = titles_.find(state); it != titles_.end()) return it->second;
    if (auto it = titles_.find(UIControlStateNormal); it != titles_.end()) return it->second;
    return "";
}

void UIButton::setTitleColorForState(const std::shared_ptr<UIColor> &color, uint64_t state) {
    titleColors_[state] = color;
    _updateForState();
}

std::shared_ptr<UIColor> UIButton::titleColorForState(uint64_t state) const {
    if (auto it = titleColors_.find(state); it != titleColors_.end() && it->second) return it->second;
    if (auto it = titleColors_.find(UIControlStateNormal); it != titleColors_.end() && it->second) return it->second;
    if (type_ == UIButtonTypeSystem) {
        auto tint = tintColor();
        return (state & UIControlStateDisabled) ? tint->colorWithAlphaComponent(0.35f) : tint;
    }
    return UIColor::whiteColor();
}

void UIButton::setImageForState(const std::shared_ptr<UIImage> &image, uint64_t state) {
    images_[state] = image;
    _updateForState();
}

std::shared_ptr<UIImage> UIButton::imageForState(uint64_t state) const {
    // A null image stored for a state counts as none, so setting null brings back the normal image
    // for that state.
    if (auto it = images_.find(state); it != images_.end() && it->second) return it->second;
    if (auto it = images_.find(UIControlStateNormal); it != images_.end()) return it->second;
    return nullptr;
}

void UIButton::setBackgroundImageForState(const std::shared_ptr<UIImage> &image, uint64_t state) {
    backgroundImages_[state] = image;
    _updateForState();
}

std::shared_ptr<UIImage> UIButton::backgroundImageForState(uint64_t state) const {
    if (auto it = backgroundImages_.find(state); it != backgroundImages_.end() && it->second) return it->second;
    if (auto it = backgroundImages_.find(UIControlStateNormal); it != backgroundImages_.end()) return it->second;
    return nullptr;
}

void UIButton::setAttributedTitleForState(const std::shared_ptr<QFAttributedString> &title, uint64_t state) {
    attributedTitles_[state] = title;
    _updateForState();
}

void UIButton::_updateForState() {
    // Can run before initWithFrame has made the subviews, through a state change or a setter;
    // there is nothing to fill in yet.
    if (!titleLabel_) return;
    uint64_t s = state();
    // An entry for the current state is used even if it holds null, and the plain title then
    // shows. The normal attributed title is used when the state has no entry.
    auto attributed = attributedTitles_.count(s) ? attributedTitles_[s] : attributedTitles_[UIControlStateNormal];
    if (attributed) {
        titleLabel_->setAttributedText(attributed);
    } else {
        // Most buttons show one title in every state (a key's highlight
        // changes none): the label is told only of a new one. Telling it
        // asks this button for layout, as the end of this does anyway.
        std::string title = titleForState(s);
        // The attributed check matters when an attributed title is removed and the plain one has
        // the same characters: the strings compare equal, and without it the label would keep the
        // old styling.
        if (titleLabel_->hasAttributedText() || titleLabel_->text() != title) titleLabel_->setText(title);
    }
    titleLabel_->setTextColor(titleColorForState(s));
    imageView_->setImage(imageForState(s));
    if (auto background = backgroundImageForState(s)) {
        if (!backgroundView_) {
            backgroundView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, bounds());
            backgroundView_->setUserInteractionEnabled(false);
            // The background view is made when first needed and goes in at index 0, behind the
            // image and title already added.
            insertSubviewAtIndex(backgroundView_, 0);
        }
        backgroundView_->setImage(background);
        // Set on each update, as the same view serves the enabled and disabled states and must
        // return to full opacity.
        backgroundView_->setAlpha((s & UIControlStateDisabled) && adjustsWhenDisabled_ ? 0.5f : 1);
    } else if (backgroundView_) {
        backgroundView_->removeFromSuperview();
        backgroundView_ = nullptr;
    }
    setNeedsLayout();
}

// The default title colour of a system button comes from the tint, so a new tint has to be copied
// into the label.
void UIButton::tintColorDidChange() { _updateForState(); }

// Ignores the size offered and adds up the contents. A title of 40 by 20 with an image of 16 by 16
// gives 40 + 16 + 4 = 60 by 20; a system button makes that 76 by 30, since 20 + 8 is under its
// least height of 30. Content insets are added last.
CGSize UIButton::sizeThatFits(CGSize) const {
    CGSize title = titleLabel_ ? titleLabel_->sizeThatFits(CGSizeZero) : CGSizeZero;
    auto image = currentImage();
    CGSize img = image ? image->size() : CGSizeZero;
    CGFloat w = title.width + img.width + (title.width > 0 && img.width > 0 ? 4 : 0);
    CGFloat h = std::max(title.height, img.height);
    if (type_ == UIButtonTypeSystem) {
        w += 16;
        h = std::max(h + 8, 30.0f);
    }
    return {w + contentInsets_.left + contentInsets_.right, h + contentInsets_.top + contentInsets_.bottom};
}

CGSize UIButton::intrinsicContentSize() const { return sizeThatFits(CGSizeZero); }

void UIButton::layoutSubviews() {
    runtime::sendSuper<void()>(UIControl::runtimeClass(), this, "layoutSubviews"_sel);
    if (backgroundView_) backgroundView_->setFrame(bounds());
    CGRect b = UIEdgeInsetsInsetRect(bounds(), contentInsets_);
    CGSize title = titleLabel_->sizeThatFits(CGSizeZero);
    auto image = currentImage();
    CGSize img = image ? image->size() : CGSizeZero;
    // The 4 points between image and title count when both have width, as in sizeThatFits; the two
    // must agree or a button at its fitting size would cut its title.
    CGFloat gap = title.width > 0 && img.width > 0 ? 4 : 0;
    // The title gives way to the image: both stay inside the button.
    title.width = std::max<CGFloat>(0, std::min(title.width, b.size.width - img.width - gap));
    CGFloat total = title.width + img.width + gap;
    // Centres image, gap and title as one group inside the content insets, with the image on the
    // left.
    CGFloat x = b.origin.x + std::floor((b.size.width - total) / 2);
    send<void(CGRect)>(imageView_, "setFrame:"_sel,
                       CGRectMake(x, b.origin.y + std::floor((b.size.height - img.height) / 2), img.width, img.height));
    send<void(CGRect)>(titleLabel_, "setFrame:"_sel,
                       CGRectMake(x + img.width + gap, b.origin.y + std::floor((b.size.height - title.height) / 2),
                                  title.width, title.height));
}

// Falls back step by step: a label set explicitly, the current title, then the image's name, so
// that a button with an image alone can still be announced.
std::string UIButton::accessibilityLabel() const {
    if (ax_.label) return *ax_.label;
    std::string title = currentTitle();
    if (!title.empty()) return title;
    auto image = currentImage();
    return image ? image->name() : "";
}

ax::Traits UIButton::accessibilityTraits() const {
    if (ax_.traits) return *ax_.traits;
    return ax::ViewSpeakTraitButton | (enabled_ ? 0 : ax::ViewSpeakTraitNotEnabled) |
           (selected_ ? ax::ViewSpeakTraitSelected : 0);
}

// ---- switches ----

PLATFORM_RUNTIME_REGISTER(UIActivityIndicatorView) {
    c.method<&UIActivityIndicatorView::initWithActivityIndicatorStyle>("initWithActivityIndicatorStyle:");
    c.method<&UIActivityIndicatorView::startAnimating>("startAnimating");
    c.method<&UIActivityIndicatorView::stopAnimating>("stopAnimating");
    c.method<&UIActivityIndicatorView::isAnimating>("isAnimating");
    c.property<&UIActivityIndicatorView::color, &UIActivityIndicatorView::setColor>("color");
}

Id UIActivityIndicatorView::initWithActivityIndicatorStyle(int64_t style) {
    // The frame is 20 by 20 whatever the style. It goes through the selector, so a subclass's
    // initWithFrame is honoured.
    Id self = send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectMake(0, 0, 20, 20));
    style_ = style;
    return self;
}

PLATFORM_RUNTIME_REGISTER(UISwitch) {
    c.method<&UISwitch::initWithFrame>("initWithFrame:");
    c.property<&UISwitch::isOn, &UISwitch::setOn>("on", "isOn");
    c.method<&UISwitch::setOnAnimated>("setOn:animated:");
    c.property<&UISwitch::onTintColor, &UISwitch::setOnTintColor>("onTintColor");
    c.method<&UISwitch::sizeThatFits>("sizeThatFits:");
    c.method<&UISwitch::drawRect>("drawRect:");
    c.method<&UISwitch::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&UISwitch::accessibilityValue>("accessibilityValue");
    c.method<&UISwitch::accessibilityTraits>("accessibilityTraits");
    c.method<&UISwitch::accessibilityActivate>("accessibilityActivate");
}

Id UISwitch::initWithFrame(CGRect frame) {
    // A switch has one size, so the size asked for is replaced and the origin kept. sizeThatFits
    // answers the same 42 by 26; change them together.
    frame.size = {42, 26};
    Id self = runtime::sendSuper<Id(CGRect)>(UIControl::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setOpaque(false);
    return self;
}

// Stores the value and redraws without sending an event. The value-changed event comes from the
// touch and accessibility paths below, so setting a switch from code does not call its targets.
void UISwitch::setOnAnimated(bool on, bool) {
    on_ = on;
    setNeedsDisplay();
}

CGSize UISwitch::sizeThatFits(CGSize) const { return {42, 26}; }

void UISwitch::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    CGRect b = bounds();
    auto track = UIBezierPath::bezierPathWithRoundedRectCornerRadius(b, b.size.height / 2);
    (on_ ? onTint_ : UIColor::colorWithWhiteAlpha(0.3f, 1))->setFill();
    track->fill();
    // The knob is 2 points smaller than the track all round. At 42 by 26 it is 22 across, with its
    // left edge at 2 when off and at 42 - 22 - 2 = 18 when on.
    CGFloat d = b.size.height - 4;
    CGFloat x = on_ ? CGRectGetMaxX(b) - d - 2 : b.origin.x + 2;
    UIColor::whiteColor()->setFill();
    UIBezierPath::bezierPathWithOvalInRect(CGRectMake(x, b.origin.y + 2, d, d))->fill();
}

void UISwitch::touchesEndedWithEvent(const Id &touches, const Id &event) {
    // Has to be read before the superclass call, which clears tracking_; read afterwards it would
    // be false and the switch would not flip.
    bool wasTracking = tracking_;
    auto touch = firstTouch(touches);
    bool inside = touch && CGRectContainsPoint(CGRectInset(bounds(), -20, -20), touch->locationInView(selfOf(this)));
    runtime::sendSuper<void(Id, Id)>(UIControl::runtimeClass(), this, "touchesEnded:withEvent:"_sel, touches, event);
    if (wasTracking && inside) {
        // The flip follows the superclass's touch-up event, so targets of that event still see the
        // old value, while targets of value changed see the new one.
        send<void(bool, bool)>(this, "setOn:animated:"_sel, !on_, true);
        sendActionsForControlEvents(UIControlEventValueChanged);
    }
}

ax::Traits UISwitch::accessibilityTraits() const {
    return ax_.traits.value_or(ax::ViewSpeakTraitButton | (enabled_ ? 0 : ax::ViewSpeakTraitNotEnabled));
}

// Flips the switch as a tap does and reports the changed value, but sends no touch events. Answers
// false and changes nothing when disabled.
bool UISwitch::accessibilityActivate() {
    if (!enabled_) return false;
    send<void(bool, bool)>(this, "setOn:animated:"_sel, !on_, true);
    sendActionsForControlEvents(UIControlEventValueChanged);
    return true;
}

// ---- text views ----

PLATFORM_RUNTIME_REGISTER(UITextView) {
    c.method<&UITextView::initWithFrame>("initWithFrame:");
    c.property<&UITextView::text, &UITextView::setText>("text");
    c.property<&UITextView::attributedText, &UITextView::setAttributedText>("attributedText");
    c.property<&UITextView::font, &UITextView::setFont>("font");
    c.property<&UITextView::textColor, &UITextView::setTextColor>("textColor");
    c.property<&UITextView::textAlignment, &UITextView::setTextAlignment>("textAlignment");
    c.property<&UITextView::isEditable, &UITextView::setEditable>("editable", "isEditable");
    c.property<&UITextView::isSelectable, &UITextView::setSelectable>("selectable", "isSelectable");
    c.property<&UITextView::textContainerInset, &UITextView::setTextContainerInset>("textContainerInset");
    c.property<&UITextView::lineFragmentPadding, &UITextView::setLineFragmentPadding>("lineFragmentPadding");
    c.property<&UITextView::usesFontLeading, &UITextView::setUsesFontLeading>("usesFontLeading");
    c.method<&UITextView::sizeThatFits>("sizeThatFits:");
    c.method<&UITextView::drawRect>("drawRect:");
    c.method<&UITextView::isAccessibilityElement>("isAccessibilityElement");
    c.method<&UITextView::accessibilityLabel>("accessibilityLabel");
    c.method<&UITextView::accessibilityTraits>("accessibilityTraits");
}

Id UITextView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setOpaque(false);
    return self;
}

// The text is stored as an attributed string with the font and colour held at this moment, so
// drawing and measuring have one form to deal with.
void UITextView::setText(const std::string &text) {
    attributed_ = std::make_shared<QFAttributedString>(
        text, std::map<std::string, Id>{{QFFontAttributeName, font_}, {QFForegroundColorAttributeName, textColor_}});
    setNeedsDisplay();
}

void UITextView::setAttributedText(const std::shared_ptr<QFAttributedString> &t) {
    attributed_ = t;
    setNeedsDisplay();
}

TextLayoutOptions UITextView::layoutOptions() const {
    TextLayoutOptions o;
    o.font = font_;
    o.color = textColor_;
    o.alignment = alignment_;
    o.lineBreakMode = QFLineBreakByWordWrapping;
    // Zero sets no limit on the number of lines.
    o.numberOfLines = 0;
    o.rightToLeft = _shouldReverseLayoutDirection();
    return o;
}

CGSize UITextView::sizeThatFits(CGSize size) const {
    // The wrapping width is what the insets and the padding on both sides leave: 200 wide with
    // side insets of 8 and padding of 5 gives 200 - 16 - 10 = 174. drawRect takes off the same
    // amounts, so the text wraps there as it was measured.
    CGFloat inner = size.width - inset_.left - inset_.right - 2 * padding_;
    CGSize text = attributed_ ? measureText(*attributed_, layoutOptions(), inner > 0 ? inner : 0) : CGSizeZero;
    // A given width is returned as it is; with none, the width is that of the unwrapped text plus
    // insets and padding. The height comes from the text and its insets, whatever height was
    // offered.
    CGFloat w = size.width > 0 ? size.width : text.width + inset_.left + inset_.right + 2 * padding_;
    return {w, text.height + inset_.top + inset_.bottom};
}

void UITextView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || !attributed_) return;
    CGRect area = UIEdgeInsetsInsetRect(bounds(), inset_);
    area = CGRectInset(area, padding_, 0);
    // Padding wider than half the remaining width makes the inset rectangle null, and there is
    // then no area to lay text out in.
    if (CGRectIsNull(area)) return;
    drawText(c->cr, *attributed_, layoutOptions(), area);
}

}  // namespace platform::ui
