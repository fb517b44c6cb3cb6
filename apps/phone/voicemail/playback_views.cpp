/*
 * Builds the playback page's views, lays them out and turns their taps into delegate calls. Each
 * initialiser creates its subviews once with empty frames, and layoutSubviews places them from
 * constants chosen by screen size, so nothing has its position before the first layout pass. State
 * is pushed in through setters. The scrubber needs its duration before its progress, since the
 * time text and the bar are both worked out from the two when progress is set. Delegates are held
 * weakly, and a tap with no delegate left is dropped.
 */
#include "apps/phone/voicemail/playback_views.h"

#include <cmath>

#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceScreenSizeIsCompact;
using platform::phoneui::TPHTheme;
using platform::runtime::cast;
using platform::runtime::sendSuper;

namespace {

// The screen is asked at each call and nothing is cached. Sizes set once in an initialiser, such
// as the round buttons' corner radius, therefore match later layout passes only while the answer
// stays the same.
CGFloat pick(CGFloat compact, CGFloat larger) { return TPHDeviceScreenSizeIsCompact() ? compact : larger; }

// Rounds up to a whole device pixel: at scale 2, 20.3 becomes 41 / 2 = 20.5. A scale of zero falls
// back to whole points, avoiding a division by zero.
CGFloat ceilToScale(CGFloat value) {
    const CGFloat scale = UIScreen::mainScreen()->scale();
    return scale > 0 ? std::ceil(value * scale) / scale : std::ceil(value);
}

// The tag tells buttons apart when they share one action; the call-back and delete pair relies on
// it.
std::shared_ptr<UIButton> glyphButton(const std::shared_ptr<UIImage> &image, int64_t tag) {
    auto button = UIButton::buttonWithType(0);
    button->setImageForState(image, 0);
    button->setTag(tag);
    button->setClipsToBounds(false);
    return button;
}

// A label placed by its last baseline.
void placeByBaseline(const std::shared_ptr<UILabel> &label, CGFloat x, CGFloat baseline, CGFloat width) {
    // The frame's top is the baseline less the font's ascent: baseline 21.5 with an ascender of 10
    // gives y = 11.5. Without a font the frame has no height and sits on the baseline, and a
    // negative width becomes zero.
    auto font = label->font();
    label->setFrame(CGRectMake(x, baseline - (font ? font->ascender() : 0), std::max<CGFloat>(0, width),
                               font ? font->lineHeight() : 0));
}

}  // namespace

// ---- the elapsed-time label ----

PLATFORM_RUNTIME_REGISTER(TPHLabel) { c.method<&TPHLabel::intrinsicContentSize>("intrinsicContentSize"); }

// The length counts bytes, which equals characters for the digits and colons of a time.
std::string TPHLabel::_templateForLength(size_t length) {
    std::string out = "00:";
    // Returning here for lengths up to 3 also keeps the unsigned subtraction below from wrapping.
    if (length <= out.size()) return out.substr(0, length);
    out.append(length - out.size(), '0');
    return out;
}

// The height is the font's point size, not its line height. The scrubber takes only the width from
// here and gets the height from placeByBaseline.
CGSize TPHLabel::intrinsicContentSize() const {
    auto f = font();
    if (!f) return {0, 0};
    const std::string shape = _templateForLength(text().size());
    CGFloat width = 0;
    if (!shape.empty()) {
        QFAttributedString measured(shape, {{QFFontAttributeName, f}});
        width = measured.boundingRectWithSizeOptionsContext(CGSize{200, 200}, 0, Id()).size.width;
    }
    // Rounding up keeps the label from being narrower than the measured template.
    return {ceilToScale(width), f->pointSize()};
}

// ---- the scrubber ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailPlaybackScrubberView) {
    using C = TPHVoicemailPlaybackScrubberView;
    c.method<&C::initWithFrame>("initWithFrame:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    // The tap recogniser made in initWithFrame finds its action by this string, so the two
    // spellings must stay the same.
    c.method<&C::_voicemailPlaybackTap>("_voicemailPlaybackTap:");
    c.ivar<&C::_playButton>("_playButton");
    c.ivar<&C::_progress>("_progress");
    c.ivar<&C::_duration>("_duration");
}

// The jump pill and the round buttons use this colour too, so a change here shows on all of them.
std::shared_ptr<UIColor> TPHVoicemailPlaybackScrubberView::backgroundChromeColor() {
    return UIColor::colorWithWhiteAlpha(1, 0.14f);
}

CGFloat TPHVoicemailPlaybackScrubberView::height() { return pick(32, 36.5f); }

Id TPHVoicemailPlaybackScrubberView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(backgroundChromeColor());
    setClipsToBounds(false);
    _playButton = glyphButton(TPHTheme::voicemailPlayImage(), 0);
    _voicemailProgress = make<UIProgressView>(UIProgressView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _voicemailProgress->setProgressTintColor(UIColor::whiteColor());
    _playTime = make<TPHLabel>(TPHLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _playTime->setTextColor(UIColor::whiteColor());
    _playTime->setFont(UIFont::systemFontOfSize(pick(10, 11)));
    for (const auto &v : std::initializer_list<std::shared_ptr<UIView>>{_playButton, _voicemailProgress, _playTime})
        addSubview(v);
    // layoutSubviews measures this text to reserve the time column; with no text the column would
    // have no width until the first _setProgress.
    _playTime->setText(TPHTheme::formattedStringForSeconds(0));
    // The recogniser sits on the whole view, so the bar and the time take taps as well as the
    // glyph, which gets no action of its own.
    addGestureRecognizer(make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(),
                                                      "initWithTarget:action:"_sel, self,
                                                      std::string("_voicemailPlaybackTap:")));
    return self;
}

void TPHVoicemailPlaybackScrubberView::layoutSubviews() {
    // Half the height as radius gives round ends, and is set again at each layout so that it
    // follows a changed frame.
    layer()->setCornerRadius(frame().size.height / 2);
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGRect b = bounds();
    // The glyph's offsets are fixed, not derived from the view's height, so they must change along
    // with height(): on the larger screen 11.5 above, 13.5 of glyph and 11.5 below make 36.5.
    const CGFloat glyphW = pick(10.5f, 11.5f), glyphH = pick(11.5f, 13.5f), top = pick(10, 11.5f);
    const CGFloat leading = pick(11, 13.5f), gap = pick(8, 9.5f), bar = pick(3, 4), trailing = pick(9, 12.5f);
    _playButton->setFrame(CGRectMake(leading, top, glyphW, glyphH));
    const CGSize time = _playTime->intrinsicContentSize();
    // The time is placed from the right edge and the bar gets what remains. On the larger screen,
    // 144 wide with a 23-point time: timeX = 144 - 12.5 - 23 = 108.5, barX = 13.5 + 11.5 + 9.5 =
    // 34.5, and the bar is 108.5 - 8 - 34.5 = 66 wide.
    const CGFloat timeX = b.size.width - trailing - time.width;
    placeByBaseline(_playTime, timeX, pick(18.5f, 21.5f), time.width);
    const CGFloat barX = leading + glyphW + gap;
    _voicemailProgress->setFrame(
        CGRectMake(barX, (b.size.height - bar) / 2, std::max<CGFloat>(0, timeX - 8 - barX), bar));
}

void TPHVoicemailPlaybackScrubberView::_setProgress(double progress) {
    _progress = progress;
    // Only the text stops at the duration; the stored progress keeps the value passed in.
    _playTime->setText(TPHTheme::formattedStringForSeconds(_duration > _progress ? _progress : _duration));
    // A longer text, as from 9:59 to 10:00, widens the time column and so shortens the bar.
    setNeedsLayout();
    _syncProgress();
}

void TPHVoicemailPlaybackScrubberView::_syncProgress() {
    // With an infinite or NaN duration no fraction can be formed, so the bar stays where it was.
    if (!std::isfinite(_duration)) return;
    // A recording of no length has no part played.
    _voicemailProgress->setProgress(_duration > 0 ? float(_progress / _duration) : 0.0f);
}

// Changes only the flag and the glyph, which shows what a tap would do next; playback itself is
// the delegate's business.
void TPHVoicemailPlaybackScrubberView::_setPlaying(bool playing) {
    _playing = playing;
    _playButton->setImageForState(playing ? TPHTheme::voicemailPauseImage() : TPHTheme::voicemailPlayImage(), 0);
}

void TPHVoicemailPlaybackScrubberView::_voicemailPlaybackTap(const Id &) {
    // The lock keeps the delegate alive for the length of the call. The tap does not say play or
    // pause; the delegate decides.
    if (auto d = _delegate.lock()) d->voicemailPlaybackScrubberViewReceivedTapOnScrubber(*this);
}

// ---- the jump pill ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailPlaybackJumpView) {
    using C = TPHVoicemailPlaybackJumpView;
    c.method<&C::initWithFrame>("initWithFrame:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.method<&C::_voicemailPlaybackTap>("_voicemailPlaybackTap:");
    c.ivar<&C::_jumpBackButton>("_jumpBackButton");
    c.ivar<&C::_jumpForwardButton>("_jumpForwardButton");
}

// Matches the glyph and its margins in layoutSubviews: 7.5 + 17 + 7.5 = 32 on a compact screen,
// 8.5 + 20 + 8.5 = 37 on a larger one.
CGFloat TPHVoicemailPlaybackJumpView::height() { return pick(32, 37); }

Id TPHVoicemailPlaybackJumpView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(TPHVoicemailPlaybackScrubberView::backgroundChromeColor());
    setClipsToBounds(false);
    _jumpBackButton = glyphButton(TPHTheme::voicemailJumpBackImage(), 1);
    _jumpForwardButton = glyphButton(TPHTheme::voicemailJumpForwardImage(), 2);
    addSubview(_jumpBackButton);
    addSubview(_jumpForwardButton);
    // One recogniser covers the pill, so the space between the glyphs works too; the direction
    // comes from where the tap lands, not from the buttons' tags.
    addGestureRecognizer(make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(),
                                                      "initWithTarget:action:"_sel, self,
                                                      std::string("_voicemailPlaybackTap:")));
    return self;
}

void TPHVoicemailPlaybackJumpView::layoutSubviews() {
    layer()->setCornerRadius(frame().size.height / 2);
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGFloat size = pick(17, 20), inset = pick(9, 11), top = pick(7.5f, 8.5f);
    _jumpBackButton->setFrame(CGRectMake(inset, top, size, size));
    _jumpForwardButton->setFrame(CGRectMake(bounds().size.width - inset - size, top, size, size));
}

void TPHVoicemailPlaybackJumpView::_voicemailPlaybackTap(const Id &recognizer) {
    auto tap = cast<UIGestureRecognizer>(recognizer);
    if (!tap) return;
    // The point is asked for in this view's own coordinates, which the comparison with half the
    // width depends on.
    _reportTapAtX(tap->locationInView(std::static_pointer_cast<UIView>(shared_from_this())).x);
}

void TPHVoicemailPlaybackJumpView::_reportTapAtX(CGFloat x) {
    auto d = _delegate.lock();
    if (!d) return;
    if (x < frame().size.width / 2)
        d->voicemailPlaybackJumpViewReceivedTapBackwards(*this);
    else
        d->voicemailPlaybackJumpViewReceivedTapForwards(*this);
}

// ---- call back and delete ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailPlaybackBottomButtonsView) {
    using C = TPHVoicemailPlaybackBottomButtonsView;
    c.method<&C::initWithFrame>("initWithFrame:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.method<&C::_voicemailPlaybackTouchUpOrCancel>("_voicemailPlaybackTouchUpOrCancel:");
    c.ivar<&C::_leftButton>("_leftButton");
    c.ivar<&C::_rightButton>("_rightButton");
}

// Used for both the side and the corner radius, which makes the buttons circles.
CGFloat TPHVoicemailPlaybackBottomButtonsView::_buttonSize() { return pick(50, 57); }

Id TPHVoicemailPlaybackBottomButtonsView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Tags 1 and 2 are what _voicemailPlaybackTouchUpOrCancel tells the buttons apart by, so they
    // must change together with it.
    _leftButton = glyphButton(TPHTheme::voicemailPhoneImage(), 1);
    _rightButton = glyphButton(TPHTheme::voicemailTrashImage(), 2);
    _rightButton->setTintColor(UIColor::redColor());
    for (const auto &b : {_leftButton, _rightButton}) {
        b->setBackgroundColor(TPHVoicemailPlaybackScrubberView::backgroundChromeColor());
        b->layer()->setCornerRadius(_buttonSize() / 2);
        // Despite the selector's name, only a touch lifted inside the button is registered, so a
        // cancelled touch reports nothing.
        b->addTargetActionForControlEvents(self, "_voicemailPlaybackTouchUpOrCancel:", UIControlEventTouchUpInside);
        addSubview(b);
    }
    return self;
}

void TPHVoicemailPlaybackBottomButtonsView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGFloat size = _buttonSize();
    _leftButton->setFrame(CGRectMake(0, 0, size, size));
    // Pinned to the right edge: at 156 wide with 57-point buttons it starts at 99, leaving a gap
    // of 42.
    _rightButton->setFrame(CGRectMake(bounds().size.width - size, 0, size, size));
}

void TPHVoicemailPlaybackBottomButtonsView::_voicemailPlaybackTouchUpOrCancel(const Id &sender) {
    auto button = cast<UIView>(sender);
    auto d = _delegate.lock();
    // A sender that is not a view, or a delegate that has gone, ends the tap here; a tag other
    // than 1 or 2 is ignored below.
    if (!button || !d) return;
    if (button->tag() == 1)
        d->voicemailPlaybackBottomButtonsViewReceivedTapOnCallback(*this);
    else if (button->tag() == 2)
        d->voicemailPlaybackBottomButtonsViewReceivedTapOnDelete(*this);
}

// ---- the header ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailPlaybackHeaderView) {
    using C = TPHVoicemailPlaybackHeaderView;
    c.method<&C::initWithIsForNotification>("initWithIsForNotification:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.ivar<&C::_titleLabel>("_titleLabel");
    c.ivar<&C::_detail1Label>("_detail1Label");
    c.ivar<&C::_detail2Label>("_detail2Label");
}

// The labels are created only here, and the setters and layoutSubviews use them unchecked, so a
// header must be made through this initialiser.
Id TPHVoicemailPlaybackHeaderView::initWithIsForNotification(bool notification) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    // height() and layoutSubviews read this flag later, so their spacing goes with the fonts
    // chosen below.
    forNotification_ = notification;
    auto label = [this](std::shared_ptr<UIFont> font, std::shared_ptr<UIColor> colour) {
        auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        l->setFont(std::move(font));
        l->setTextColor(std::move(colour));
        addSubview(l);
        return l;
    };
    if (notification) {
        _titleLabel = label(TPHTheme::mediumFontOfSize(pick(15, 16)), UIColor::whiteColor());
        _detail1Label = label(UIFont::preferredFontForTextStyle(UIFontTextStyleBody), UIColor::whiteColor());
        _detail2Label = label(UIFont::systemFontOfSize(pick(13, 14)), UIColor::colorWithWhiteAlpha(1, 0.5f));
    } else {
        _titleLabel = label(TPHDeviceScreenSizeIsCompact() ? TPHTheme::systemFontWithWeightOfSize(UIFontWeightSemibold, 15)
                                                           : TPHTheme::mediumFontOfSize(16),
                            UIColor::whiteColor());
        _detail1Label = label(UIFont::systemFontOfSize(pick(12, 13)), TPHTheme::systemLightGreyColor());
        _detail2Label = label(UIFont::systemFontOfSize(pick(12, 13)), TPHTheme::systemLightGreyColor());
    }
    return self;
}

// No layout is requested, because the label's frame depends on its font and the header's width,
// not on the text.
void TPHVoicemailPlaybackHeaderView::setTitle(const std::string &t) {
    _title = t;
    _titleLabel->setText(t);
}

void TPHVoicemailPlaybackHeaderView::setDetail1(const std::string &t) {
    _detail1 = t;
    _detail1Label->setText(t);
}

void TPHVoicemailPlaybackHeaderView::setDetail2(const std::string &t) {
    _detail2 = t;
    _detail2Label->setText(t);
}

// The sum ends at the last line's baseline, so that line's descenders hang below it. On the larger
// screen it is 21.5 + 15.5 + 14.5 = 51.5 in the app and 21.5 + 19.5 + 17 = 58 in a notification.
CGFloat TPHVoicemailPlaybackHeaderView::height() const {
    const CGFloat title = pick(19, 21.5f);
    const CGFloat d1 = forNotification_ ? pick(17.5f, 19.5f) : pick(15, 15.5f);
    const CGFloat d2 = forNotification_ ? pick(15, 17) : pick(15, 14.5f);
    return title + d1 + d2;
}

void TPHVoicemailPlaybackHeaderView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGFloat inset = forNotification_ ? pick(7, 9) : 4, width = bounds().size.width - 2 * inset;
    // These offsets repeat the ones in height(), which also serves as the third baseline below;
    // change both places together.
    const CGFloat title = pick(19, 21.5f);
    const CGFloat d1 = title + (forNotification_ ? pick(17.5f, 19.5f) : pick(15, 15.5f));
    placeByBaseline(_titleLabel, inset, title, width);
    placeByBaseline(_detail1Label, inset, d1, width);
    placeByBaseline(_detail2Label, inset, height(), width);
}

}  // namespace apps
