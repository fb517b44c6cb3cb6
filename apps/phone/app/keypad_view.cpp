/*
 * Holds the dialled text and shows it formatted, changing it as the pad reports its keys. A held
 * key is appended as a preview, letting go takes that preview back, and a selection appends the
 * character for good. Keys, the delete button, a status-bar tap and a reset all end in
 * setDialedNumber:, reached by dynamic send, which stores the raw text and sets the label. Tones
 * leave the main thread through a serial queue, and the sound controller they use is read and
 * replaced under a mutex. Subviews must exist before _installConstraints sets the flag that lets
 * layout run.
 */
#include "apps/phone/app/keypad_view.h"

#include <algorithm>

#include "apps/phone/app/remote_in_call.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/telephony/formatted_number.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPDialerSoundController;
using platform::phoneui::TPHTheme;
using platform::runtime::respondsToSelector;
using platform::runtime::send;
using platform::runtime::sendSuper;

// For "5é", bytes 35 C3 A9, start steps from A9 back to C3 and one byte is kept, "5". At most four
// bytes go, so a malformed run of continuation bytes is not swallowed whole.
std::string TPHStringByRemovingLastCharacter(const std::string &text) {
    size_t end = text.size();
    if (end == 0) return text;
    // Step back over continuation bytes to the character's first byte.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return text.substr(0, start);
}

// ---- the status-bar tap ----

PLATFORM_RUNTIME_REGISTER(_TPHStatusBarTapScrollView) {
    c.method<&_TPHStatusBarTapScrollView::_scrollToTopIfPossible>("_scrollToTopIfPossible:");
}

// Nothing scrolls here and the argument is ignored. The answer is true whether or not the delegate
// took the call.
bool _TPHStatusBarTapScrollView::_scrollToTopIfPossible(bool) {
    Id d = delegate();
    if (respondsToSelector(d, "scrollViewDidScrollToTop:"_sel)) send<void(Id)>(d, "scrollViewDidScrollToTop:"_sel, shared_from_this());
    return true;
}

// ---- the keypad ----

PLATFORM_RUNTIME_REGISTER(TPHKeypadView) {
    using K = TPHKeypadView;
    // These strings are the names that sends, targets and delegate callbacks look up, so a
    // selector renamed here must be renamed wherever it is sent.
    c.method<&K::initWithFrame>("initWithFrame:");
    c.method<&K::initWithFrameAsDialer>("initWithFrame:asDialer:");
    c.method<&K::initWithCoder>("initWithCoder:");
    c.property<&K::isDialer>("dialer", "isDialer");
    c.property<&K::delegate, &K::setDelegate>("delegate");
    c.property<&K::numberPadView>("numberPadView");
    c.property<&K::dialedNumbersLabel>("dialedNumbersLabel");
    c.property<&K::deleteButton, &K::setDeleteButton>("deleteButton");
    c.method<&K::setDialedNumber>("setDialedNumber:");
    c.method<&K::addDialedString>("addDialedString:");
    c.method<&K::backspace>("backspace");
    c.method<&K::resetDialedString>("resetDialedString");
    c.method<&K::_deleteButtonTapped>("_deleteButtonTapped:");
    c.method<&K::_updateAuxiliaryButtonsVisibility>("_updateAuxiliaryButtonsVisibility");
    c.method<&K::_installConstraints>("_installConstraints");
    c.method<&K::layoutSubviews>("layoutSubviews");
    c.method<&K::numberPadViewDidHighlightNumberPadCharacter>("numberPadView:didHighlightNumberPadCharacter:");
    c.method<&K::numberPadViewDidUnhighlightNumberPadCharacter>("numberPadView:didUnhighlightNumberPadCharacter:");
    c.method<&K::numberPadViewDidSelectNumberPadCharacter>("numberPadView:didSelectNumberPadCharacter:");
    c.method<&K::numberPadViewDidSelectDial>("numberPadViewDidSelectDial:");
    c.method<&K::scrollViewDidScrollToTop>("scrollViewDidScrollToTop:");
}

// Codes 0 to 11 index the table in pad order: 0 gives "1", 8 gives "9", 9 gives "*", 10 gives "0".
// Plus has its own test after the table, and a code such as -1 gives an empty string, which the
// highlight callbacks take as nothing to preview.
std::string TPHKeypadView::stringForNumberPadCharacter(TPHNumberPadCharacter character) {
    static constexpr const char *kStrings[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    if (character >= 0 && character < 12) return kStrings[character];
    if (character == kTPHNumberPadCharacterPlus) return "+";
    return std::string();
}

Id TPHKeypadView::initWithFrame(CGRect frame) {
    // In-call mode is the default. The dynamic send lets a class that overrides the longer
    // initializer take part.
    return send<Id(CGRect, bool)>(this, "initWithFrame:asDialer:"_sel, frame, false);
}

// The coder is not read: a decoded keypad starts in in-call mode with a zero frame.
Id TPHKeypadView::initWithCoder(const Id &) { return send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero); }

// The view must already have a shared owner, because shared_from_this() is handed out below as
// delegate and button target.
Id TPHKeypadView::initWithFrameAsDialer(CGRect frame, bool dialer) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    dialer_ = dialer;
    setSoundController(std::make_shared<TPDialerSoundController>());
    // Serial, so a key's stop runs after the start that was queued before it.
    soundQueue_ = platform::dispatch::Queue::createSerial(kSoundQueueLabel);

    dialedNumbersLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    dialedNumbersLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);
    dialedNumbersLabel_->setFont(TPHTheme::systemFontWithWeightOfSize(
        UIFontWeightSemibold, platform::phoneui::TPHDeviceScreenSizeIsCompact() ? 16 : 18));
    dialedNumbersLabel_->setTextColor(UIColor::whiteColor());
    dialedNumbersLabel_->setTextAlignment(QFTextAlignmentCenter);
    // A long number first shrinks, from 18 points to no less than 12.6 (16 to 11.2 on the compact
    // screen). If it still does not fit, its beginning is cut and the digits typed last stay in
    // view.
    dialedNumbersLabel_->setLineBreakMode(QFLineBreakByTruncatingHead);
    dialedNumbersLabel_->setAdjustsFontSizeToFitWidth(true);
    dialedNumbersLabel_->setMinimumScaleFactor(0.7f);
    addSubview(dialedNumbersLabel_);

    numberPadView_ = make<TPHNumberPadView>(TPHNumberPadView::runtimeClass(), "initWithFrame:asDialer:"_sel,
                                            CGRectZero, dialer);
    numberPadView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    numberPadView_->setDelegate(shared_from_this());
    // Nothing is dialled yet, so the call key starts out hidden, without animation. In in-call
    // mode the pad creates no call key and the test fails.
    if (auto ok = numberPadView_->okButton()) ok->setVisibleDurationDelay(false, 0, 0);
    addSubview(numberPadView_);

    deleteButton_ = UIButton::buttonWithType(UIButtonTypeCustom);
    deleteButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto glyph = TPHTheme::keypadDeleteGlyphImage();
    deleteButton_->setImageForState(glyph ? glyph->imageWithRenderingMode(2) : nullptr, UIControlStateNormal);
    deleteButton_->setTintColor(UIColor::systemRedColor());
    deleteButton_->setHidden(true);
    deleteButton_->setAccessibilityLabel(TPHLocalizedString("KEYPAD_DELETE_BUTTON_TITLE"));
    deleteButton_->addTargetActionForControlEvents(shared_from_this(), "_deleteButtonTapped:",
                                                   UIControlEventTouchUpInside);
    // Added after the pad, whose frame covers the whole keypad, so that the button lies above it
    // and gets its own touches.
    addSubview(deleteButton_);

    tapScrollView_ = make<_TPHStatusBarTapScrollView>(_TPHStatusBarTapScrollView::runtimeClass(), "initWithFrame:"_sel,
                                                      CGRectMake(0, 0, 10, 10));
    tapScrollView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    tapScrollView_->setScrollsToTop(true);
    // Content 20 high in a view 10 high leaves 10 points of travel, and the offset of 10 holds the
    // view away from its top, so that a status-bar tap has somewhere to scroll to.
    tapScrollView_->setContentSize(CGSizeMake(10, 20));
    tapScrollView_->setContentOffset(CGPointMake(0, 10));
    tapScrollView_->setDelegate(shared_from_this());
    addSubview(tapScrollView_);

    // Last, because layoutSubviews uses the label, pad and delete button without testing them once
    // this has run.
    send<void>(this, "_installConstraints"_sel);
    return self;
}

// Returns a counted reference taken under the lock, so the caller's controller stays alive even if
// another one is set meanwhile.
std::shared_ptr<TPDialerSoundController> TPHKeypadView::soundController() const {
    std::lock_guard lock(soundMutex_);
    return soundController_;
}

// The new controller serves tones requested from now on. Blocks already queued keep the one they
// captured.
void TPHKeypadView::setSoundController(std::shared_ptr<TPDialerSoundController> controller) {
    std::lock_guard lock(soundMutex_);
    soundController_ = std::move(controller);
}

// Makes no constraints: it only opens the gate that layoutSubviews tests.
void TPHKeypadView::_installConstraints() { constraintsInstalled_ = true; }

// The toolkit's constraints place one edge each, so the display's row is
// laid out here: label top + 0.5, leading + 8, trailing at the delete
// button's leading - 4 (in-call: the keypad's trailing); the delete button
// at the top right, as high as the label; the pad fills the keypad.
void TPHKeypadView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    // A layout pass that comes during initialization stops here, before it can reach subviews not
    // yet made.
    if (!constraintsInstalled_) return;
    const CGRect b = bounds();
    numberPadView_->setFrame(b);
    const CGFloat labelHeight = displayLineHeight();
    const CGSize deleteSize = deleteButton_->intrinsicContentSize();
    const CGRect deleteFrame = CGRectMake(b.size.width - deleteSize.width, 0, deleteSize.width, labelHeight + 0.5f);
    deleteButton_->setFrame(deleteFrame);
    // With a width of 320 and a delete button 30 wide, the button starts at 290 and the label runs
    // from 8 to 286. In in-call mode it runs to 320. The max below keeps the label's width from
    // going negative in a narrow or zero frame.
    const CGFloat trailing = dialer_ ? CGRectGetMinX(deleteFrame) - 4 : b.size.width;
    dialedNumbersLabel_->setFrame(CGRectMake(8, 0.5f, std::max<CGFloat>(0, trailing - 8), labelHeight));
}

// The label's natural height. One line of text is as high as its font's
// line whatever the characters, so long as the font has them all (every
// ASCII one): that is measured once per font, not at every key.
CGFloat TPHKeypadView::displayLineHeight() const {
    const auto &label = dialedNumbersLabel_;
    const std::string text = label->text();
    // An empty display has no height, so the label collapses and the delete button is left half a
    // point high.
    if (text.empty()) return 0;
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (!ascii || label->numberOfLines() != 1 || label->hasAttributedText())
        return label->intrinsicContentSize().height;
    // Fonts are compared by pointer. Holding the measured font keeps its address from being reused
    // by another one, which would make a stale height look current.
    if (lineHeightFont_ != label->font()) {
        lineHeight_ = label->intrinsicContentSize().height;
        lineHeightFont_ = label->font();
    }
    return lineHeight_;
}

// Stores the raw text first, then shows its formatted form, from the two kept forms where
// possible. Typing 3 after "12" formats "123" for the preview. The release finds "12" and the
// selection finds "123", so one key press costs one formatting. The country is part of the match,
// so a form made for another country is not shown.
void TPHKeypadView::setDialedNumber(const std::string &number) {
    dialedNumber_ = number;
    namespace tel = platform::telephony;
    const std::string country = tel::TUFormattingCountryCode();
    // A press previews, takes back and types one character: the last two
    // forms shown cover the second and third step.
    for (const auto &shown : recentlyFormatted_)
        if (shown.number == number && shown.country == country) {
            dialedNumbersLabel_->setText(shown.formatted);
            return;
        }
    std::string formatted = tel::TUFormattedPhoneNumber(number, country);
    dialedNumbersLabel_->setText(formatted);
    // The newer entry moves to the second slot before the first is overwritten. The other order
    // would lose the form that the release is about to ask for.
    recentlyFormatted_[1] = std::move(recentlyFormatted_[0]);
    recentlyFormatted_[0] = {number, country, std::move(formatted)};
}

void TPHKeypadView::addDialedString(const std::string &text) {
    // An absent number counts as empty text here, so the first character needs no special case.
    send<void(std::string)>(this, "setDialedNumber:"_sel, dialedNumber_.value_or(std::string()) + text);
}

void TPHKeypadView::backspace() {
    // With nothing to delete, an absent number stays absent and the label is left alone.
    if (!dialedNumber_ || dialedNumber_->empty()) return;
    send<void(std::string)>(this, "setDialedNumber:"_sel, TPHStringByRemovingLastCharacter(*dialedNumber_));
}

// Leaves the number present but empty, which hides the call key and the delete button just as an
// absent one does.
void TPHKeypadView::resetDialedString() {
    send<void(std::string)>(this, "setDialedNumber:"_sel, std::string());
    send<void>(this, "_updateAuxiliaryButtonsVisibility"_sel);
}

// Also serves the status-bar tap. The buttons are updated after the deletion, so removing the last
// character hides them.
void TPHKeypadView::_deleteButtonTapped(const Id &) {
    send<void>(this, "backspace"_sel);
    send<void>(this, "_updateAuxiliaryButtonsVisibility"_sel);
}

// Must follow a change to the text, since it reads dialedNumber_. In in-call mode show is false
// whatever the text, so the delete button stays hidden.
void TPHKeypadView::_updateAuxiliaryButtonsVisibility() {
    const bool show = dialer_ && dialedNumber_ && !dialedNumber_->empty();
    if (auto ok = numberPadView_->okButton())
        send<void(bool, double, double)>(ok, "setVisible:duration:delay:"_sel, show,
                                         show ? kCallKeyShowDuration : kCallKeyHideDuration, 0.0);
    deleteButton_->setHidden(!show);
}

// Starts or stops a tone on the sound queue and returns at once. Without a controller nothing is
// queued.
void TPHKeypadView::playTone(TPHNumberPadCharacter character, bool play) {
    // "+" sounds as "*".
    const TPHNumberPadCharacter tone = character == kTPHNumberPadCharacterPlus ? kTPHNumberPadCharacterStar : character;
    auto controller = soundController();
    if (!controller) return;
    // The block holds the controller, not the view: the view is the main
    // thread's to release.
    soundQueue_->async([controller, tone, play] {
        if (play) controller->playSoundForDialerCharacter(tone);
        else controller->stopSoundForDialerCharacter(tone);
    });
}

// The character shows as a preview while its key is held.
void TPHKeypadView::numberPadViewDidHighlightNumberPadCharacter(const Id &, int32_t character) {
    // The preview goes through the normal append but leaves the call key and delete button alone,
    // so they do not appear for a key that is only being held.
    playTone(character, true);
    const std::string text = stringForNumberPadCharacter(character);
    if (!text.empty()) send<void(std::string)>(this, "addDialedString:"_sel, text);
}

// Undoes exactly what the highlight did. A backspace without a matching preview would delete a
// character the user had really typed.
void TPHKeypadView::numberPadViewDidUnhighlightNumberPadCharacter(const Id &, int32_t character) {
    playTone(character, false);
    // Only a preview that was shown is taken back.
    if (!stringForNumberPadCharacter(character).empty()) send<void>(this, "backspace"_sel);
}

// The pad takes back the preview before it sends this, so the character is appended once. The
// delegate hears last, when text and buttons are already up to date.
void TPHKeypadView::numberPadViewDidSelectNumberPadCharacter(const Id &, int32_t character) {
    send<void(std::string)>(this, "addDialedString:"_sel, stringForNumberPadCharacter(character));
    send<void>(this, "_updateAuxiliaryButtonsVisibility"_sel);
    Id d = delegate();
    if (respondsToSelector(d, "keypadView:didSelectNumberPadCharacter:"_sel))
        send<void(Id, int32_t)>(d, "keypadView:didSelectNumberPadCharacter:"_sel, shared_from_this(), character);
}

// The delegate gets the label's text, formatting characters included, not the raw number kept in
// dialedNumber_.
void TPHKeypadView::numberPadViewDidSelectDial(const Id &) {
    Id d = delegate();
    if (respondsToSelector(d, "keypadView:didDial:"_sel))
        send<void(Id, std::string)>(d, "keypadView:didDial:"_sel, shared_from_this(),
                                    dialedNumbersLabel_->text());
}

void TPHKeypadView::scrollViewDidScrollToTop(const Id &) {
    send<void(Id)>(this, "_deleteButtonTapped:"_sel, Id(deleteButton_));
    // Scrolls back off the top, so that the next status-bar tap can delete another character.
    tapScrollView_->setContentOffset(CGPointMake(0, 10));
}

}  // namespace apps
