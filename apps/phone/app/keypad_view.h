#pragma once
// The keypad: the dialled number across the top, formatted, the number pad
// below it, a red delete button at the display's right end, and each key's
// tone while it is held. In dialer mode the pad's bottom row is "+", "0"
// and the call key, and the call key and the delete button show once a
// character is typed; in in-call mode the row is "*", "0", "#" and neither
// ever shows. A tap on the status bar deletes one character in both modes.
//
// The delegate (held weakly: its page owns the keypad) may answer, by
// dynamic send:
//   keypadView:didDial:                     (keypad, the number as displayed)
//   keypadView:didSelectNumberPadCharacter: (keypad, code), after it is typed

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/phone/app/number_pad.h"
#include "platform/dispatch/queue.h"
#include "platform/phoneui/dialer_sound.h"

namespace apps {

// Scrolls nowhere: a status-bar tap over it becomes scrollViewDidScrollToTop:
// to its delegate.
class _TPHStatusBarTapScrollView : public UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(_TPHStatusBarTapScrollView, UIScrollView)
    bool _scrollToTopIfPossible(bool animated);
};

class TPHKeypadView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHKeypadView, UIView)
    static constexpr double kCallKeyShowDuration = 0.333, kCallKeyHideDuration = 0.167;
    static constexpr const char *kSoundQueueLabel = "com.ovrin.TPHKeypadView.soundQueue";

    Id initWithFrame(CGRect frame);
    Id initWithFrameAsDialer(CGRect frame, bool dialer);
    Id initWithCoder(const Id &coder);

    bool isDialer() const { return dialer_; }
    // Absent until the first character or a reset.
    const std::optional<std::string> &dialedNumber() const { return dialedNumber_; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &delegate) { delegate_ = delegate; }
    const std::shared_ptr<TPHNumberPadView> &numberPadView() const { return numberPadView_; }
    const std::shared_ptr<UILabel> &dialedNumbersLabel() const { return dialedNumbersLabel_; }
    const std::shared_ptr<UIButton> &deleteButton() const { return deleteButton_; }
    void setDeleteButton(const std::shared_ptr<UIButton> &button) { deleteButton_ = button; }
    std::shared_ptr<platform::phoneui::TPDialerSoundController> soundController() const;
    void setSoundController(std::shared_ptr<platform::phoneui::TPDialerSoundController> controller);
    const std::shared_ptr<platform::dispatch::Queue> &soundQueue() const { return soundQueue_; }
    const std::shared_ptr<_TPHStatusBarTapScrollView> &_statusBarTapScrollView() const { return tapScrollView_; }

    // The string a character code appends; empty for codes with none.
    static std::string stringForNumberPadCharacter(TPHNumberPadCharacter character);

    void setDialedNumber(const std::string &number);
    void addDialedString(const std::string &text);
    void backspace();
    void resetDialedString();
    void _deleteButtonTapped(const Id &sender);
    void _updateAuxiliaryButtonsVisibility();
    void _installConstraints();
    void layoutSubviews();

    void numberPadViewDidHighlightNumberPadCharacter(const Id &pad, int32_t character);
    void numberPadViewDidUnhighlightNumberPadCharacter(const Id &pad, int32_t character);
    void numberPadViewDidSelectNumberPadCharacter(const Id &pad, int32_t character);
    void numberPadViewDidSelectDial(const Id &pad);
    void scrollViewDidScrollToTop(const Id &scrollView);

  private:
    void playTone(TPHNumberPadCharacter character, bool play);
    CGFloat displayLineHeight() const;

    bool dialer_ = false;
    std::optional<std::string> dialedNumber_;
    std::weak_ptr<QFObject> delegate_;
    std::shared_ptr<TPHNumberPadView> numberPadView_;
    std::shared_ptr<UILabel> dialedNumbersLabel_;
    std::shared_ptr<UIButton> deleteButton_;
    std::shared_ptr<_TPHStatusBarTapScrollView> tapScrollView_;
    mutable std::mutex soundMutex_;
    std::shared_ptr<platform::phoneui::TPDialerSoundController> soundController_;
    std::shared_ptr<platform::dispatch::Queue> soundQueue_;
    bool constraintsInstalled_ = false;
    struct Formatted {
        std::string number, country, formatted;
    };
    Formatted recentlyFormatted_[2];
    // The display's line height and the font it was measured in.
    mutable std::shared_ptr<UIFont> lineHeightFont_;
    mutable CGFloat lineHeight_ = 0;
};

// The last character of UTF-8 text removed (a whole character, never half
// of one); empty text stays empty.
std::string TPHStringByRemovingLastCharacter(const std::string &text);

}  // namespace apps
