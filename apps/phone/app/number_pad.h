#pragma once
// The 4 x 3 grid of keys at the bottom of the keypad. It follows one finger
// across the keys: the key under it is highlighted and previewed, sliding
// moves the highlight, and lifting selects the key under the finger. It
// reports character codes to its delegate and changes no string itself.
//
// The delegate (weak) answers, by dynamic send:
//   numberPadView:didHighlightNumberPadCharacter:   (pad, code)
//   numberPadView:didUnhighlightNumberPadCharacter: (pad, code)
//   numberPadView:didSelectNumberPadCharacter:      (pad, code)
//   numberPadViewDidSelectDial:                     (pad)

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apps/phone/app/keypad_button.h"

namespace apps {

// Keypad characters: 0-8 the digits "1"-"9", 9 "*", 10 "0", 11 "#", 14 "+".
using TPHNumberPadCharacter = int32_t;
inline constexpr TPHNumberPadCharacter kTPHNumberPadCharacterStar = 9;
inline constexpr TPHNumberPadCharacter kTPHNumberPadCharacterZero = 10;
inline constexpr TPHNumberPadCharacter kTPHNumberPadCharacterPound = 11;
inline constexpr TPHNumberPadCharacter kTPHNumberPadCharacterPlus = 14;

// The call key's tag; it has no character.
inline constexpr int64_t kTPHNumberPadDialTag = -2;

// The grid's metrics for the current device, in points.
class TPHKeypadLayoutAttributes {
  public:
    static CGFloat keyPadButtonWidth();
    static CGFloat keyPadButtonHeight();
    static CGFloat keyPadButtonSpacing();
};

class TPHNumberPadView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHNumberPadView, UIView)
    Id initWithFrame(CGRect frame);
    Id initWithFrameAsDialer(CGRect frame, bool dialer);
    Id initWithCoder(const Id &coder);

    bool isDialer() const { return dialer_; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &delegate) { delegate_ = delegate; }
    // The call key; null in in-call mode.
    const std::shared_ptr<TPHKeypadButton> &okButton() const { return _okButton; }
    const std::shared_ptr<UIView> &contentView() const { return contentView_; }
    const std::shared_ptr<UIView> &_keypadView() const { return _keypad; }
    const std::shared_ptr<TPHKeypadButton> &_highlighted() const { return _highlightedButton; }

    static TPHNumberPadCharacter _numberPadCharacterForTag(uint64_t tag);

    void _initKeypad();
    void _configureAccessibleKeypadButton(const std::shared_ptr<TPHKeypadButton> &key);
    void layoutSubviews();
    void touchesBeganWithEvent(const Id &touches, const Id &event);
    void touchesMovedWithEvent(const Id &touches, const Id &event);
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    void touchesCancelledWithEvent(const Id &touches, const Id &event);
    std::shared_ptr<TPHKeypadButton> _selectButtonForTouch(const Id &touch) const;
    void _updatePreviewDigit();
    void _keypadButtonTapped(const Id &key);

  private:
    // The tracked touch among these, if any.
    bool containsTrackedTouch(const Id &touches) const;
    void tellCharacter(platform::runtime::Sel selector, const std::shared_ptr<TPHKeypadButton> &key);

    // The ways to the screen the last hit test composed, kept with the steps
    // they were composed from: while no step changes, the next touch reuses
    // them, as composing the same numbers again would give the same ones.
    struct KeyWay {
        CGAffineTransform step, fromScreen;
    };
    mutable std::vector<CGAffineTransform> wayChain_;
    mutable std::optional<size_t> wayPadStep_;
    mutable CGAffineTransform padToScreen_, padFromScreen_;
    mutable std::vector<std::optional<KeyWay>> keyWays_;

    std::weak_ptr<QFObject> delegate_;
    std::shared_ptr<TPHKeypadButton> _okButton;
    std::shared_ptr<UIView> contentView_, _keypad;
    std::shared_ptr<TPHKeypadButton> _highlightedButton;
    Id _trackedTouch;
    bool dialer_ = false;
};

}  // namespace apps
