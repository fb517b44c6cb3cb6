/*
 * Builds twelve keys, lays them out as four rows of three and tracks touches for them, since the
 * keys take none themselves. A key's tag decides its place, its face and the character code
 * reported for it. One finger is followed at a time: the key under it is highlighted and
 * previewed, sliding moves both to the next key, lifting selects, and a cancelled touch only
 * undoes the preview. The delegate hears of each step by dynamic send, in an order that lets it
 * append and remove previews. Finding the key under a finger reuses inverse transforms kept from
 * earlier touches while the view positions are unchanged.
 */
#include "apps/phone/app/number_pad.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/phone/app/remote_in_call.h"
#include "platform/phoneui/theme.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHTheme;
using platform::runtime::cast;
using platform::runtime::respondsToSelector;
using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

bool largeDevice() { return UIDevice::currentDevice()->kuic_deviceVariant() == 1; }

// Zero-based and counted from the top left: rows 0 to 3, columns 0 to 2.
struct Place {
    int row, column;
};

// Tag 6 gives 5 / 3 = 1 and 5 % 3 = 2, the second row's right end. Tag 10 and the dial tag share
// the bottom right corner, as 11 and 12 share the bottom left: a pad has only one of each pair,
// depending on its mode.
Place placeOfTag(int64_t tag) {
    if (tag >= 1 && tag <= 9) return {int(tag - 1) / 3, int(tag - 1) % 3};
    if (tag == 0) return {3, 1};
    if (tag == 10 || tag == kTPHNumberPadDialTag) return {3, 2};
    return {3, 0};  // 11 and 12
}

// The point a pressed key grows about, by column and row. Key 1 gets (0, 0) and grows right and
// down, key 0 gets (0.5, 1) and grows upwards. The content view clips to its bounds, so a key
// growing outwards at the edge would be cut.
constexpr CGFloat kColumnAnchors[] = {0, 0.5f, 1};
constexpr CGFloat kRowAnchors[] = {0, 0.5f, 0.5f, 1};

}  // namespace

// Read at each use: a test may change the device between cases.
CGFloat TPHKeypadLayoutAttributes::keyPadButtonWidth() { return largeDevice() ? 50 : 44; }
CGFloat TPHKeypadLayoutAttributes::keyPadButtonHeight() { return largeDevice() ? 41.5f : 36; }
CGFloat TPHKeypadLayoutAttributes::keyPadButtonSpacing() { return largeDevice() ? 2.5f : 2; }

PLATFORM_RUNTIME_REGISTER(TPHNumberPadView) {
    using P = TPHNumberPadView;
    c.method<&P::initWithFrame>("initWithFrame:");
    c.method<&P::initWithFrameAsDialer>("initWithFrame:asDialer:");
    c.method<&P::initWithCoder>("initWithCoder:");
    c.property<&P::isDialer>("dialer", "isDialer");
    c.property<&P::delegate, &P::setDelegate>("delegate");
    c.property<&P::okButton>("okButton");
    c.property<&P::contentView>("contentView");
    c.ivar<&P::_okButton>("_okButton");
    c.ivar<&P::_keypad>("_keypad");
    c.ivar<&P::_highlightedButton>("_highlightedButton");
    c.ivar<&P::_trackedTouch>("_trackedTouch");
    c.classMethod<&P::_numberPadCharacterForTag>("_numberPadCharacterForTag:");
    c.method<&P::_initKeypad>("_initKeypad");
    c.method<&P::_configureAccessibleKeypadButton>("_configureAccessibleKeypadButton:");
    c.method<&P::layoutSubviews>("layoutSubviews");
    c.method<&P::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&P::touchesMovedWithEvent>("touchesMoved:withEvent:");
    c.method<&P::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&P::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
    c.method<&P::_selectButtonForTouch>("_selectButtonForTouch:");
    c.method<&P::_updatePreviewDigit>("_updatePreviewDigit");
    c.method<&P::_keypadButtonTapped>("_keypadButtonTapped:");
}

// Tags 1 to 9 become codes 0 to 8. Zero comes after nine on the pad and so needs its own case. A
// negative tag cast to the unsigned parameter becomes a huge number and falls to -1.
TPHNumberPadCharacter TPHNumberPadView::_numberPadCharacterForTag(uint64_t tag) {
    if (tag >= 1 && tag <= 9) return static_cast<TPHNumberPadCharacter>(tag - 1);
    switch (tag) {
        case 0: return kTPHNumberPadCharacterZero;
        case 10: return kTPHNumberPadCharacterPound;
        case 11: return kTPHNumberPadCharacterStar;
        case 12: return kTPHNumberPadCharacterPlus;
        default: return -1;
    }
}

Id TPHNumberPadView::initWithFrame(CGRect frame) {
    return send<Id(CGRect, bool)>(this, "initWithFrame:asDialer:"_sel, frame, false);
}

Id TPHNumberPadView::initWithCoder(const Id &) { return send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero); }

Id TPHNumberPadView::initWithFrameAsDialer(CGRect frame, bool dialer) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Set before _initKeypad, which chooses the two bottom corner keys by it. The content view
    // must also exist by then, as the keys' container is sized from it and added to it.
    dialer_ = dialer;
    contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds());
    contentView_->setClipsToBounds(true);
    addSubview(contentView_);
    send<void>(this, "_initKeypad"_sel);
    return self;
}

void TPHNumberPadView::_initKeypad() {
    const CGRect content = contentView_->bounds();
    _keypad = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel,
                           CGRectMake(0, 0, content.size.width, content.size.height));
    _keypad->setUserInteractionEnabled(true);
    auto font = TPHKeypadButton::titleFont();
    auto addKey = [&](int64_t tag) {
        // A provisional size: layoutSubviews gives each key its real frame.
        auto key = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel,
                                         CGRectMake(0, 0, 50, 39));
        // The tag comes first because the accessibility step at the end reads it from the key.
        key->setTag(tag);
        auto glyph = [&](const std::shared_ptr<UIImage> &image, const std::shared_ptr<UIColor> &tint) {
            key->setImageForState(image ? image->imageWithRenderingMode(2) : nullptr, UIControlStateNormal);
            key->setTintColor(tint);
        };
        if (tag >= 0 && tag <= 9) {
            key->setTitleForState(std::to_string(tag), UIControlStateNormal);
            key->setIsNumber(true);
        } else if (tag == kTPHNumberPadDialTag) {
            glyph(TPHTheme::keypadDialGlyphImage(), UIColor::systemGreenColor());
            key->setIsNumber(false);
            // Only a dialer pad gets here, so _okButton stays null in in-call mode and its users
            // have to test it.
            _okButton = key;
        } else {
            glyph(tag == 12 ? TPHTheme::keypadPlusGlyphImage()
                  : tag == 11 ? TPHTheme::keypadStarGlyphImage()
                              : TPHTheme::keypadOctothorpeGlyphImage(),
                  UIColor::whiteColor());
            // Star, pound and plus count as character keys like the digits. The dial key is the
            // only one that does not.
            key->setIsNumber(true);
        }
        key->addTargetActionForControlEvents(shared_from_this(), "_keypadButtonTapped:", UIControlEventTouchDown);
        key->titleLabel()->setFont(font);
        const Place place = placeOfTag(tag);
        key->setSubAnchor(CGPointMake(kColumnAnchors[place.column], kRowAnchors[place.row]));
        // The key lets touches through to the pad, which finds the key itself and sends
        // _keypadButtonTapped: when the finger lifts. A key that took touches would break sliding
        // from one key to the next.
        key->setUserInteractionEnabled(false);
        _keypad->addSubview(key);
        send<void(Id)>(this, "_configureAccessibleKeypadButton:"_sel, Id(key));
    };
    // Column by column: the order hit testing tries them.
    const int64_t bottomLeft = dialer_ ? 12 : 11, bottomRight = dialer_ ? kTPHNumberPadDialTag : 10;
    for (int64_t tag : {int64_t{1}, int64_t{4}, int64_t{7}, bottomLeft, int64_t{2}, int64_t{5}, int64_t{8},
                        int64_t{0}, int64_t{3}, int64_t{6}, int64_t{9}, bottomRight})
        addKey(tag);
    contentView_->addSubview(_keypad);
}

void TPHNumberPadView::_configureAccessibleKeypadButton(const std::shared_ptr<TPHKeypadButton> &key) {
    if (!key) return;
    key->setAccessibilityLabel(key->tag() == kTPHNumberPadDialTag ? TPHLocalizedString("KEYPAD_OK_BUTTON_TITLE")
                                                                 : std::to_string(key->tag()));
}

void TPHNumberPadView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGRect b = bounds();
    contentView_->setFrame(b);
    const CGFloat w = TPHKeypadLayoutAttributes::keyPadButtonWidth();
    const CGFloat h = TPHKeypadLayoutAttributes::keyPadButtonHeight();
    const CGFloat s = TPHKeypadLayoutAttributes::keyPadButtonSpacing();
    // Four rows and the three gaps between them: 4 * 36 + 3 * 2 = 150, or 4 * 41.5 + 3 * 2.5 =
    // 173.5 on the large device. The grid is set against the bottom, so in a pad 200 high the
    // smaller one starts at 50 and leaves room above for the number.
    const CGFloat grid = 4 * h + 3 * s;
    _keypad->setFrame(CGRectMake(0, b.size.height - grid, b.size.width, grid));
    for (const auto &view : _keypad->subviewList()) {
        auto key = cast<TPHKeypadButton>(Id(view));
        if (!key) continue;
        const Place place = placeOfTag(key->tag());
        if (!key->isVisible()) key->setVisibleDurationDelay(true, 0, 0);
        // Grown by half the spacing all round: neighbours touch, and every
        // point of the grid belongs to exactly one key.
        key->setFrame(CGRectMake(place.column * (w + s) - s / 2, place.row * (h + s) - s / 2, w + s, h + s));
        // The same half spacing by which the frame was grown at top and bottom.
        key->setBackgroundInsetY(s / 2);
        if (key == _okButton) key->setVisibleDurationDelay(false, 0, 0);
    }
}

// Returns the enabled key under the touch, or null when the object is not a touch, no key contains
// the point, or the key there is disabled. It is const, yet it refreshes the kept transforms.
std::shared_ptr<TPHKeypadButton> TPHNumberPadView::_selectButtonForTouch(const Id &touch) const {
    auto t = cast<UITouch>(touch);
    if (!t) return nullptr;
    // A key's way to the screen is its own step, then the steps of the
    // keypad and its ancestors: these are read at each touch, and each key's
    // way is composed in the order the toolkit composes it, so the point in
    // the key is the very one converting it would give.
    std::vector<CGAffineTransform> chain;
    chain.reserve(8);  // the keypad sits a few views deep
    std::optional<size_t> padStep;
    // The chain starts with the keypad's own step and goes up to the root. As built here it is
    // keypad, content view, pad, so padStep becomes 2, and the steps from there on lead from the
    // pad to the screen.
    for (auto v = std::static_pointer_cast<const UIView>(_keypad); v; v = v->superview()) {
        if (v.get() == this) padStep = chain.size();
        chain.push_back(v->layer()->transformToSuperlayer());
    }
    // Compared bit for bit: equal steps compose to equal ways, signs of
    // zero and all.
    auto same = [](const CGAffineTransform &x, const CGAffineTransform &y) {
        // Bytes are stricter than ==, which takes 0 and -0 as equal. A needless mismatch costs one
        // recomputation, while a false match would keep a stale transform.
        return std::memcmp(&x, &y, sizeof x) == 0;
    };
    // The sizes are compared before std::equal runs, because it reads as many elements from
    // wayChain_ as chain has.
    const bool chainKept = padStep && wayPadStep_ == padStep && chain.size() == wayChain_.size() &&
                           std::equal(chain.begin(), chain.end(), wayChain_.begin(), same);
    if (!chainKept) {
        // The pad's own way to the screen is the tail of those steps, composed
        // as the toolkit composes it: the touch comes into the pad and goes
        // back out by it, as converting it from the pad would take it.
        CGAffineTransform padToScreen = CGAffineTransformIdentity;
        if (!padStep) padToScreen = transformToScreen();
        else
            for (size_t i = *padStep; i < chain.size(); ++i)
                padToScreen = CGAffineTransformConcat(padToScreen, chain[i]);
        padToScreen_ = padToScreen;
        padFromScreen_ = CGAffineTransformInvert(padToScreen);
        // Each kept key transform includes the old chain, so none of them survives a change in it.
        keyWays_.clear();
        // A pad outside the keypad's ancestors has its way found afresh.
        if (padStep) wayChain_ = chain;
        else wayChain_.clear();
        wayPadStep_ = padStep;
    }
    // In exact arithmetic the way in and back out would cancel. The rounding it leaves is wanted,
    // so do not shorten this to the screen location.
    const CGPoint location = CGPointApplyAffineTransform(t->screenLocation_, padFromScreen_);
    const CGPoint onScreen = CGPointApplyAffineTransform(location, padToScreen_);
    const auto &keys = _keypad->subviewList();
    // A slot belongs to a position in the list, not to a certain key. That holds even if keys are
    // reordered, because a key's transform depends only on its step and the chain, and the step is
    // compared below. New slots start empty and are filled on first use.
    keyWays_.resize(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        const auto &view = keys[k];
        const CGAffineTransform step = view->layer()->transformToSuperlayer();
        auto &way = keyWays_[k];
        if (!way || !same(way->step, step)) {
            CGAffineTransform toScreen = CGAffineTransformConcat(CGAffineTransformIdentity, step);
            // The key's own step first, then each ancestor outwards. The order matters, since
            // these products do not commute, and the result is inverted to lead from the screen
            // into the key.
            for (const auto &s : chain) toScreen = CGAffineTransformConcat(toScreen, s);
            way = KeyWay{step, CGAffineTransformInvert(toScreen)};
        }
        const CGPoint inKey = CGPointApplyAffineTransform(onScreen, way->fromScreen);
        if (!send<bool(CGPoint, Id)>(view, "pointInside:withEvent:"_sel, inKey, Id())) continue;
        auto key = cast<TPHKeypadButton>(Id(view));
        // The first key containing the point ends the search. A disabled one gives null and does
        // not let the touch fall to a key after it.
        return key && key->isEnabled() ? key : nullptr;
    }
    return nullptr;
}

// Compares by identity, so events that carry only other fingers are ignored by the move, end and
// cancel handlers.
bool TPHNumberPadView::containsTrackedTouch(const Id &touches) const {
    if (!_trackedTouch) return false;
    for (const Id &t : objectsOf(touches))
        if (t == _trackedTouch) return true;
    return false;
}

// Turns a key into its character code and sends it with the given selector. No key, or a negative
// tag such as the dial key's, sends nothing, so the dial key can be highlighted without a preview.
// The delegate is not asked whether it answers, so it has to implement the selectors passed here.
void TPHNumberPadView::tellCharacter(platform::runtime::Sel selector, const std::shared_ptr<TPHKeypadButton> &key) {
    if (!key || key->tag() < 0) return;
    if (Id d = delegate())
        send<void(Id, int32_t)>(d, selector, shared_from_this(),
                                _numberPadCharacterForTag(static_cast<uint64_t>(key->tag())));
}

void TPHNumberPadView::touchesBeganWithEvent(const Id &touches, const Id &) {
    // While one finger is followed, further ones are ignored until it lifts or is cancelled.
    if (_trackedTouch || !_keypad->isUserInteractionEnabled()) return;
    const auto list = objectsOf(touches);
    if (list.empty()) return;
    // Kept even if it lands on no key, so that a finger can slide onto one from outside.
    _trackedTouch = list.front();
    _highlightedButton = _selectButtonForTouch(_trackedTouch);
    if (_highlightedButton) {
        send<void(bool)>(_highlightedButton, "setHighlighted:"_sel, true);
        _updatePreviewDigit();
    }
}

void TPHNumberPadView::touchesMovedWithEvent(const Id &touches, const Id &) {
    if (!containsTrackedTouch(touches)) return;
    auto now = _selectButtonForTouch(_trackedTouch);
    // Covers moves within one key and moves that stay outside all keys, where both are null.
    // Without it the tone and preview would restart at each small movement.
    if (now == _highlightedButton) return;
    if (_highlightedButton) {
        // The old key must be taken back before the new one is previewed. Sliding from 3 to 6
        // after "12" shows "123", "12", "126". The other way round, the backspace would remove the
        // 6 and leave the 3.
        tellCharacter("numberPadView:didUnhighlightNumberPadCharacter:"_sel, _highlightedButton);
        send<void(bool)>(_highlightedButton, "setHighlighted:"_sel, false);
    }
    _highlightedButton = now;
    if (_highlightedButton) send<void(bool)>(_highlightedButton, "setHighlighted:"_sel, true);
    _updatePreviewDigit();
}

void TPHNumberPadView::touchesEndedWithEvent(const Id &touches, const Id &) {
    if (!containsTrackedTouch(touches)) return;
    _trackedTouch = nullptr;
    // Moving the pointer out clears the member before any callback runs. The key used is the one
    // last highlighted: the point where the finger lifts is not looked up again.
    if (auto key = std::move(_highlightedButton)) {
        // First the preview goes, then the selection types the character: "123", "12", "123".
        // Selecting first would show the delegate "1233" at the moment it is told. For the dial
        // key this call sends nothing, and the tap below asks to dial.
        tellCharacter("numberPadView:didUnhighlightNumberPadCharacter:"_sel, key);
        send<void(Id)>(this, "_keypadButtonTapped:"_sel, Id(key));
        send<void(bool, bool)>(key, "setHighlighted:animated:"_sel, false, true);
    }
}

// As for a lifted finger but without the selection, so the text returns to what it was before the
// press.
void TPHNumberPadView::touchesCancelledWithEvent(const Id &touches, const Id &) {
    if (!containsTrackedTouch(touches)) return;
    _trackedTouch = nullptr;
    if (auto key = std::move(_highlightedButton)) {
        send<void(bool, bool)>(key, "setHighlighted:animated:"_sel, false, true);
        tellCharacter("numberPadView:didUnhighlightNumberPadCharacter:"_sel, key);
    }
}

void TPHNumberPadView::_updatePreviewDigit() {
    // With no key under the finger this sends nothing, so callers need not test before they call.
    tellCharacter("numberPadView:didHighlightNumberPadCharacter:"_sel, _highlightedButton);
}

// Reached from a lifted finger and registered as each key's own action, so the sender is checked.
// Tags from 0 up type a character, the dial tag asks to dial, and another negative tag does
// nothing.
void TPHNumberPadView::_keypadButtonTapped(const Id &sender) {
    auto key = cast<TPHKeypadButton>(sender);
    if (!key) return;
    if (key->tag() >= 0) {
        tellCharacter("numberPadView:didSelectNumberPadCharacter:"_sel, key);
    } else if (key->tag() == kTPHNumberPadDialTag) {
        if (Id d = delegate()) send<void(Id)>(d, "numberPadViewDidSelectDial:"_sel, shared_from_this());
    }
}

}  // namespace apps
