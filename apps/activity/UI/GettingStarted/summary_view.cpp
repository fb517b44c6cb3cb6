/*
 * Builds a scrolling page with one sentence of localized, coloured words over a button that
 * reports to a weakly held delegate. The initializer makes the subviews and reads the starting
 * wheelchair value from the cache; later changes come through the observer callback, which moves
 * to the main queue, rebuilds the text and asks for layout. Layout measures the text, puts the
 * button under it and notes whether the content is taller than the view. The crown is offered only
 * on the strength of that note, so a layout has to come first.
 */
#include "apps/activity/UI/GettingStarted/summary_view.h"

#include <cmath>
#include <limits>

#include "apps/activity/UI/odometer.h"
#include "platform/fitness/settings.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

// The strings are the names that sends and control actions look up at run time. Changing one here
// without its users, such as the button's action, still compiles but no longer connects.
PLATFORM_RUNTIME_REGISTER(FLGSGettingStartedSummaryView) {
    c.method<&FLGSGettingStartedSummaryView::initWithFrameWheelchairCharacteristicCache>(
        "initWithFrame:wheelchairCharacteristicCache:");
    c.property<&FLGSGettingStartedSummaryView::delegate, &FLGSGettingStartedSummaryView::setDelegate>("delegate");
    c.method<&FLGSGettingStartedSummaryView::shouldScrollIfNeeded>("shouldScrollIfNeeded:");
    c.method<&FLGSGettingStartedSummaryView::layoutSubviews>("layoutSubviews");
    c.method<&FLGSGettingStartedSummaryView::wheelchairUseCharacteristicCacheWheelchairUsageDidChange>(
        "wheelchairUseCharacteristicCache:wheelchairUsageDidChange:");
    c.method<&FLGSGettingStartedSummaryView::_getStartedButtonTapped>("_getStartedButtonTapped:");
    c.method<&FLGSGettingStartedSummaryView::_updateDescriptionLabelText>("_updateDescriptionLabelText");
    c.ivar<&FLGSGettingStartedSummaryView::scrollView_>("_scrollView", "UIScrollView");
    c.ivar<&FLGSGettingStartedSummaryView::descriptionText_>("_descriptionText", "UILabel");
    c.ivar<&FLGSGettingStartedSummaryView::getStartedButton_>("_getStartedButton", "UIButton");
    c.ivar<&FLGSGettingStartedSummaryView::needContentScrolling_>("_needContentScrolling");
    c.ivar<&FLGSGettingStartedSummaryView::wheelchairUser_>("_wheelchairUser");
    c.conformsTo("_VKWheelchairUseCharacteristicCacheObserver");
}

PLATFORM_RUNTIME_PROTOCOL("FLGSGettingStartedSummaryViewDelegate") { p.instanceMethod("gettingStartedSummaryViewContinueButtonTapped:"); }

// Weak references to an object have expired by the time its destructor runs, so it cannot hand
// itself over for removal; null is passed instead.
FLGSGettingStartedSummaryView::~FLGSGettingStartedSummaryView() {
    // The cache holds its observers weakly; this drops the one that has gone.
    if (cache_) cache_->removeObserver(nullptr);
}

Id FLGSGettingStartedSummaryView::initWithFrameWheelchairCharacteristicCache(
    CGRect frame, const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::blackColor());
    scrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel,
                                     CGRectMake(0, 0, frame.size.width, frame.size.height));
    scrollView_->setBounds(bounds());
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setShowsVerticalScrollIndicator(false);
    scrollView_->setPagingEnabled(false);
    scrollView_->becomeFirstResponder();
    scrollView_->kuic_setCrownInputScrollDirection(2);
    // Kept now because shouldScrollIfNeeded uses crown_ without a null test, so it must exist
    // before the first scroll step.
    crown_ = scrollView_->kuic_crownInputSequencer();
    crown_->setCrownIndicatorMode(0);
    crown_->setCrownIndicatorVisible(false);
    addSubview(scrollView_);
    needContentScrolling_ = false;
    cache_ = cache;
    if (cache_) {
        // Observing starts before the value is read, so a change between the two still reaches the
        // callback. Without a cache the value stays false.
        cache_->addObserver(self);
        wheelchairUser_ = cache_->isWheelchairUser();
    }
    descriptionText_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    descriptionText_->setAttributedText(_descriptionText());
    descriptionText_->setNumberOfLines(0);
    descriptionText_->setTextAlignment(QFTextAlignmentNatural);
    descriptionText_->setLineBreakMode(QFLineBreakByWordWrapping);
    scrollView_->addSubview(descriptionText_);
    getStartedButton_ = buttonWithTitle(FLLocalizedString("Get Started"));
    getStartedButton_->titleLabel()->setFont(UIFont::systemFontOfSize(FLByVariant(14.5f, 16.0f)));
    getStartedButton_->addTargetActionForControlEvents(self, "_getStartedButtonTapped:", UIControlEventTouchUpInside);
    scrollView_->addSubview(getStartedButton_);
    // This also sets descriptionFont_, which layoutSubviews dereferences, so it must run before
    // the first layout.
    _updateDescriptionLabelText();
    return self;
}

std::shared_ptr<QFAttributedString> FLGSGettingStartedSummaryView::_descriptionText() const {
    std::string suffix = platform::fitness::vuzo_localizationStringSuffixForWheelchairUser(wheelchairUser_);
    // The suffix is part of the lookup key, so the string table needs an entry for each suffix
    // that can come back.
    std::string stand = FLLocalizedString("STAND_WITH_PERIOD" + suffix);
    std::string move = FLLocalizedString("Move."), exercise = FLLocalizedString("Exercise.");
    // Numbered conversions let a translation reorder the words. The English text is both the
    // lookup key and the form used when a translation's conversions do not fit.
    const std::string english = "%1$@ %2$@ %3$@ Try to complete the rings every day.";
    std::string sentence = FLFormatChecked(FLLocalizedString(english), english, {stand, move, exercise});
    CGFloat size = FLByVariant(15.0f, 16.0f);
    auto font = UIFont::systemFontOfSize(size);
    auto text = std::make_shared<QFMutableAttributedString>(
        sentence, std::map<std::string, Id>{{QFForegroundColorAttributeName, UIColor::whiteColor()}, {QFFontAttributeName, font}});
    auto medium = platform::fitness::fu_mediumFontOfSize(size);
    // The text member is a reference, so the three strings must outlive the array.
    struct Word {
        const std::string &text;
        std::shared_ptr<VUZOMetricColors> colors;
    } words[] = {{stand, VUZOMetricColors::sedentaryColors()},
                 {move, VUZOMetricColors::energyColors()},
                 {exercise, VUZOMetricColors::briskColors()}};
    // Only the first occurrence of a word is coloured. An empty word is ruled out because find
    // would report it at 0. In English the ranges start at 0, 7 and 13, with lengths 6, 5 and 9.
    for (const Word &w : words) {
        // A translation without the word leaves nothing to colour.
        size_t at = w.text.empty() ? std::string::npos : sentence.find(w.text);
        if (at == std::string::npos) continue;
        text->addAttributeValueRange(QFForegroundColorAttributeName, w.colors->nonGradientTextColor(), at, w.text.size());
        text->addAttributeValueRange(QFFontAttributeName, medium, at, w.text.size());
    }
    return text;
}

// The font size here must match the one in _descriptionText, since layoutSubviews compares the
// measured height with it. The new text may wrap differently, hence the request for layout.
void FLGSGettingStartedSummaryView::_updateDescriptionLabelText() {
    descriptionFont_ = UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f));
    descriptionText_->setAttributedText(_descriptionText());
    setNeedsLayout();
}

void FLGSGettingStartedSummaryView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat W = bounds().size.width, H = bounds().size.height;
    CGRect sb = scrollView_->bounds();
    // The bounds origin is the scroll position; keeping it stops a layout from jumping the page
    // back to the top.
    scrollView_->setBounds(CGRectMake(sb.origin.x, sb.origin.y, W, H));
    auto text = descriptionText_->attributedText();
    TextLayoutOptions o = descriptionText_->layoutOptions();
    o.numberOfLines = 0;
    CGFloat extra = 0;
    if (text) {
        // The extra is what the height measured at width 0 has over the point size: 19 against 16
        // gives 3, and a smaller height gives 0.
        CGFloat single = measureText(*text, o, 0).height;
        if (single > descriptionFont_->pointSize()) extra = single - descriptionFont_->pointSize();
    }
    CGSize fit = text ? measureText(*text, o, 0.9f * W) : CGSizeZero;
    // Right to left, the text ends 6 points before the right edge: with W 156 and a text 140 wide,
    // x is 10.
    CGFloat x = _shouldReverseLayoutDirection() ? W - 6.0f - fit.width : 6.0f;
    descriptionText_->setFrame(CGRectMake(x, 0, std::ceil(fit.width), std::ceil(fit.height + extra)));
    getStartedButton_->setFrame(CGRectMake(1.0f, CGRectGetMaxY(descriptionText_->frame()) + FLByVariant(12.0f, 16.0f), W - 5.0f,
                                           FLByVariant(37.5f, 43.0f)));
    CGFloat contentHeight = CGRectGetMaxY(getStartedButton_->frame()) + 1.2f * getStartedButton_->bounds().size.height;
    scrollView_->setContentSize(CGSizeMake(W, contentHeight));
    // Content that exactly fills the view does not count. With the smaller sizes the gap, button
    // and bottom margin alone take 12 + 37.5 + 45 = 94.5 points, before any text.
    if (contentHeight > H) needContentScrolling_ = true;
}

void FLGSGettingStartedSummaryView::_offerCrownScrolling() {
    crown_->setCrownIndicatorMode(2);
    scrollView_->kuic_flashCrownIndicator();
}

void FLGSGettingStartedSummaryView::wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &, bool wheelchair) {
    // The cache tells from the store's queue; the sentence changes on the main thread.
    std::weak_ptr<FLGSGettingStartedSummaryView> weak = selfOf(this);
    // The weak capture keeps a queued change from prolonging the view's life. Comparing inside the
    // block keeps the test and the write on one thread, and a repeated value costs no new text.
    platform::dispatch::Queue::main()->async([weak, wheelchair] {
        auto me = weak.lock();
        if (!me || me->wheelchairUser_ == wheelchair) return;
        me->wheelchairUser_ = wheelchair;
        me->_updateDescriptionLabelText();
    });
}

void FLGSGettingStartedSummaryView::_getStartedButtonTapped(const Id &) {
    // With no living delegate the tap does nothing; otherwise d holds the delegate until the send
    // returns.
    if (Id d = delegate()) send<void(Id)>(d, "gettingStartedSummaryViewContinueButtonTapped:"_sel, shared_from_this());
}

}  // namespace apps
