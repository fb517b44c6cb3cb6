/*
 * Builds the voicemail page: playback controls on one platter and, below it, the transcript on
 * another. The controller creates the controls and the column view in loadView and links them with
 * a height callback, so the column asks for the controls' current height whenever it measures or
 * lays out. When the controls change size they call the controller, which lays the column out
 * again and asks the host to resize. Measuring and layout are separate methods that add up the
 * same distances, so a change to one has to be made in the other.
 */
#include "telephony/alerts/voicemail_long_look.h"

#include "apps/phone/calls/general_log.h"
#include "platform/bundle/bundle.h"
#include "platform/phoneui/perf_testing.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "telephony/alerts/tph_bulletin_client_factory.h"

namespace telephony {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceScreenSizeIsCompact;
using platform::runtime::sendSuper;
using platform::shell::WUISAlertPlatterView;
using platform::shell::WUISBulletinLongLookLayoutAttributes;

namespace {

// Chooses between the measure for compact screens and the one for larger screens. heightForWidth
// and layoutSubviews repeat the same pairs, which have to stay equal or text is cut off or leaves
// a gap.
CGFloat pick(CGFloat compact, CGFloat larger) { return TPHDeviceScreenSizeIsCompact() ? compact : larger; }
// Applied on both sides: a view 150 wide leaves 136 for text.
constexpr CGFloat kSideMargin = 7;

std::string localized(const std::string &key) { return TPHCallAlertLocalizedString(key); }

std::shared_ptr<WUISAlertPlatterView> platter(uint64_t corners) {
    // Starts with an empty frame and a null colour; the column's layoutSubviews gives it the frame
    // of the content it sits behind.
    return make<WUISAlertPlatterView>(WUISAlertPlatterView::runtimeClass(), "initWithFrame:roundedCorners:color:"_sel,
                                      CGRectZero, corners, std::shared_ptr<UIColor>());
}

}  // namespace

// ---- the transcript ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailLongLookTranscriptView) {
    using C = TPHVoicemailLongLookTranscriptView;
    // UIKit calls layoutSubviews by selector, so the override has to be registered to take effect.
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.ivar<&C::_transcriptTitleLabel>("_transcriptTitleLabel");
    c.ivar<&C::_transcriptLabel>("_transcriptLabel");
}

Id TPHVoicemailLongLookTranscriptView::initWithTranscriptString(const std::shared_ptr<QFAttributedString> &transcript) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    _transcriptTitleLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _transcriptTitleLabel->setText(localized("VOICEMAIL_TRANSCRIPT_TITLE"));
    _transcriptTitleLabel->setTextColor(UIColor::systemGrayColor());
    _transcriptTitleLabel->setFont(
        platform::phoneui::TPHTheme::systemFontWithWeightOfSize(UIFontWeightRegular, pick(10, 11)));
    _transcriptLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _transcriptLabel->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleBody));
    _transcriptLabel->setTextColor(UIColor::whiteColor());
    // Zero lifts the limit on lines, so a long transcript wraps instead of being truncated.
    _transcriptLabel->setNumberOfLines(0);
    // Set after the font and colour, because in UIKit setting those later would restyle the whole
    // attributed string. With a null transcript the label stays empty.
    if (transcript) _transcriptLabel->setAttributedText(transcript);
    addSubview(_transcriptTitleLabel);
    addSubview(_transcriptLabel);
    return self;
}

CGFloat TPHVoicemailLongLookTranscriptView::heightForWidth(CGFloat width) const {
    const CGFloat textWidth = preferredWidth_ > 0 ? preferredWidth_ : width - 2 * kSideMargin;
    // The height of 10000 stands for "no limit", so the label reports the full height of its
    // wrapped text.
    const CGSize text = _transcriptLabel->sizeThatFits(CGSize{textWidth, 10000});
    auto font = _transcriptLabel->font();
    // Title baseline, the transcript's first baseline below it, its lines, the bottom.
    const CGFloat firstLine = font ? font->lineHeight() : 0, ascender = font ? font->ascender() : 0;
    // Follows the baselines used in layoutSubviews; the firstLine terms cancel out. On a compact
    // screen, with text 60 high, a line height of 20 and an ascender of 16, this is 16 + 18.5 + 40
    // + 4 + 15 = 93.5. The label then starts at 34.5 - 16 = 18.5 and ends at 78.5, which leaves
    // the 15 at the bottom.
    return pick(16, 17) + pick(18.5f, 19.5f) + (text.height - firstLine) + (firstLine - ascender) + pick(15, 16);
}

void TPHVoicemailLongLookTranscriptView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGFloat width = bounds().size.width - 2 * kSideMargin;
    auto title = _transcriptTitleLabel->font();
    const CGFloat titleBaseline = pick(16, 17);
    // Labels are placed by baseline: the top is the baseline minus the font's ascender, so a
    // baseline of 16 and an ascender of 10 put the label at 6. A missing font counts as zero.
    _transcriptTitleLabel->setFrame(CGRectMake(kSideMargin, titleBaseline - (title ? title->ascender() : 0), width,
                                               title ? title->lineHeight() : 0));
    auto body = _transcriptLabel->font();
    const CGFloat textBaseline = titleBaseline + pick(18.5f, 19.5f);
    // Measured again at the width the label is about to get, so its frame matches how the text
    // wraps there.
    const CGSize text = _transcriptLabel->sizeThatFits(CGSize{width, 10000});
    _transcriptLabel->setFrame(
        CGRectMake(kSideMargin, textBaseline - (body ? body->ascender() : 0), width, text.height));
}

// ---- the column ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailLongLookView) {
    using C = TPHVoicemailLongLookView;
    // Registered so that UIKit's own calls for layout and size arrive at these overrides.
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.method<&C::sizeThatFits>("sizeThatFits:");
    c.ivar<&C::_mainView>("_mainView");
    c.ivar<&C::_transcriptView>("_transcriptView");
}

Id TPHVoicemailLongLookView::initWithPlaybackControlsViewTranscriptString(
    const std::shared_ptr<UIView> &controls, const std::shared_ptr<QFAttributedString> &transcript) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    _mainView = controls;
    _mainPlatterBackgroundView = platter(12);
    // Subviews added later are drawn on top, so each platter has to be added before the content it
    // backs.
    addSubview(_mainPlatterBackgroundView);
    _transcriptView = std::static_pointer_cast<TPHVoicemailLongLookTranscriptView>(
        TPHVoicemailLongLookTranscriptView::runtimeClass()->createInstance());
    _transcriptView->initWithTranscriptString(transcript);
    _transcriptPlatterBackgroundView = platter(platform::shell::kWUISPlatterCornerAll);
    // A null and an empty transcript are treated alike: the text and its platter are both hidden,
    // and sizeThatFits reads that hidden state to leave them out of the height.
    const bool empty = !transcript || transcript->string().empty();
    _transcriptView->setHidden(empty);
    _transcriptPlatterBackgroundView->setHidden(empty);
    addSubview(_transcriptPlatterBackgroundView);
    // The controls may be null; the main platter then keeps its empty frame, as layoutSubviews
    // skips it.
    if (_mainView) addSubview(_mainView);
    addSubview(_transcriptView);
    return self;
}

CGSize TPHVoicemailLongLookView::sizeThatFits(CGSize size) {
    _transcriptView->setPreferredTranscriptWidth(size.width - 14);
    auto attributes = WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const CGFloat inner = size.width - 2 * attributes->platterLeftRightInset();
    // mainHeight is set by the controller after this view is initialised; until then the controls
    // count as zero high.
    CGFloat height = attributes->headerPlatterHeight() + (mainHeight ? mainHeight() : 0);
    // The 4 is the gap between the platters, the same as in layoutSubviews. With a header of 30,
    // controls of 80 and a transcript of 93.5 the column is 30 + 80 + 4 + 93.5 = 207.5 high.
    if (!_transcriptView->isHidden()) height += 4 + _transcriptView->heightForWidth(inner);
    return {size.width, height};
}

// The column under the header strip, inset at both sides; each platter
// takes its content's frame.
void TPHVoicemailLongLookView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    auto attributes = WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const CGFloat x = attributes->platterLeftRightInset(), width = bounds().size.width - 2 * x;
    CGFloat y = attributes->headerPlatterHeight();
    const CGFloat main = mainHeight ? mainHeight() : 0;
    if (_mainView) {
        _mainView->setFrame(CGRectMake(x, y, width, main));
        // Lays the controls out at once in their new frame instead of leaving it to a later pass.
        _mainView->layoutIfNeeded();
        _mainPlatterBackgroundView->setFrame(_mainView->frame());
    }
    // With a header of 30 and controls of 80 the transcript starts at 114. It gets its frame even
    // while hidden.
    y += main + 4;
    _transcriptView->setFrame(CGRectMake(x, y, width, _transcriptView->heightForWidth(width)));
    _transcriptPlatterBackgroundView->setFrame(_transcriptView->frame());
}

// ---- the controller ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailLongLookViewController) {
    using C = TPHVoicemailLongLookViewController;
    c.method<&C::loadView>("loadView");
    c.method<&C::viewDidAppear>("viewDidAppear:");
    c.method<&C::wantsHeaderBlur>("wantsHeaderBlur");
    c.method<&C::headerBlurContentView>("headerBlurContentView");
}

std::shared_ptr<TPHVoicemailLongLookViewController> TPHVoicemailLongLookViewController::create(
    const std::shared_ptr<platform::telephony::TPHVoicemail> &voicemail,
    const std::shared_ptr<QFAttributedString> &transcript) {
    auto controller =
        std::static_pointer_cast<TPHVoicemailLongLookViewController>(runtimeClass()->createInstance());
    apps::tph_general_log().notice("%s aVoicemail %s", "-[TPHVoicemailLongLookViewController initWithVoicemail:voicemailTranscript:]",
                                   voicemail ? voicemail->description() : std::string("(null)"));
    // The base class is initialised before the fields are set. The fields in turn have to be set
    // before the view is first asked for, since loadView reads both.
    sendSuper<Id()>(WUISBulletinClientViewController::runtimeClass(), controller.get(), "init"_sel);
    controller->_voicemail = voicemail;
    controller->_voicemailTranscript = transcript;
    return controller;
}

void TPHVoicemailLongLookViewController::loadView() {
    auto self = std::static_pointer_cast<TPHVoicemailLongLookViewController>(shared_from_this());
    _voicemailPlaybackControlsViewController = apps::TPHVoicemailPlaybackControlsViewController::create(_voicemail, true);
    // The controller owns the controls, so they refer back to it weakly; a strong reference would
    // form a cycle and neither would be freed.
    _voicemailPlaybackControlsViewController->setDelegate(
        std::weak_ptr<apps::TPHVoicemailPlaybackControlsViewControllerDelegate>(self));
    // UIKit's order for a child controller: add it, place its view in the hierarchy, then tell it
    // that it has moved, as done further down.
    addChildViewController(_voicemailPlaybackControlsViewController);
    _voicemailLongLookView = make<TPHVoicemailLongLookView>(TPHVoicemailLongLookView::runtimeClass(), "init"_sel);
    _voicemailLongLookView->initWithPlaybackControlsViewTranscriptString(_voicemailPlaybackControlsViewController->view(),
                                                                         _voicemailTranscript);
    std::weak_ptr<apps::TPHVoicemailPlaybackControlsViewController> controls = _voicemailPlaybackControlsViewController;
    // Asks the controls each time rather than storing a number, so a change in their height shows
    // up at the next measurement. The weak capture keeps the view from holding the controls alive;
    // once they are gone the height is zero.
    _voicemailLongLookView->mainHeight = [controls] {
        auto c = controls.lock();
        return c ? c->preferredHeight() : CGFloat(0);
    };
    _voicemailPlaybackControlsViewController->didMoveToParentViewController(self);
    _voicemailPlaybackControlsViewController->setContentInsetTop(0);
    setView(_voicemailLongLookView);
}

void TPHVoicemailLongLookViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(WUISBulletinClientViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    platform::phoneui::TPHPerformanceTestTimePoint("voicemailLongLookViewDidAppear");
}

std::shared_ptr<UIView> TPHVoicemailLongLookViewController::headerBlurContentView() {
    // Null until loadView has run.
    return _voicemailLongLookView ? _voicemailLongLookView->mainPlatterBackgroundView() : nullptr;
}

void TPHVoicemailLongLookViewController::voicemailPlaybackControlsViewControllerPreferredSizeChangedScrollToContent(
    apps::TPHVoicemailPlaybackControlsViewController &, bool scrollToContent) {
    // In UIKit, asking for view() would load it, so a size change that arrives earlier is dropped;
    // the first layout reads the current height anyway.
    if (!isViewLoaded()) return;
    view()->setNeedsLayout();
    // Lays out immediately, so the column already has its new frames when the host is asked to
    // resize.
    view()->layoutIfNeeded();
    auto host = delegate();
    if (!host) return;
    host->clientViewControllerNeedsResizeViews(shared_from_this());
    // Comes after the resize request. The target is the view's top plus the header strip, so a
    // view at 20 with a header of 30 scrolls to 50, where the controls begin; the final argument
    // turns animation off.
    if (scrollToContent)
        host->clientViewControllerScrollToContentOffsetAnimated(
            shared_from_this(), view()->frame().origin.y + WUISBulletinLongLookLayoutAttributes::sharedInstance()->headerPlatterHeight(),
            false);
}

}  // namespace telephony
