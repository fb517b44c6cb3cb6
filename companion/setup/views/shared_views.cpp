/*
 * Shared pieces for the setup screens: localized texts, centred text views, a base controller for
 * a centred text with an optional button, the back button's view and the window with its reset
 * menu. The text view makers build on one another, from paragraph style to attributed string to a
 * view that the caller must size and place. The base controller asks for its title, button title,
 * padding and layout by selector, so a subclass changes the screen by answering those. The window
 * only builds the menu and passes a confirmed reset to its delegate.
 */
#include "companion/setup/views/shared_views.h"

#include <cmath>

#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "platform/bundle/bundle.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

// Opens the main bundle on each call and falls back to the key itself, both for a missing bundle
// and as the default value of the lookup, so a missing text is visible as its key.
std::string KWLocalizedString(const std::string &key) {
    if (auto bundle = bundle::Bundle::bundleWithPath(mainBundlePath())) return bundle->localizedStringForKeyValueTable(key, key, "Localizable");
    return key;
}

namespace {

std::shared_ptr<QFParagraphStyle> centredStyle(CGFloat lineHeightMultiple, CGFloat paragraphSpacing) {
    auto style = std::make_shared<QFParagraphStyle>();
    style->setAlignment(QFTextAlignmentCenter);
    // Lets long words break with a hyphen, which matters on narrow lines of centred text.
    style->setHyphenationFactor(1.0f);
    style->setLineBreakMode(0);
    style->setLineHeightMultiple(lineHeightMultiple);
    style->setParagraphSpacing(paragraphSpacing);
    return style;
}

// Makes a text view behave like a label: it can't be edited or selected, and without fragment
// padding the insets alone set the space around the text. It starts with an empty frame, so it
// stays invisible until the caller gives it one.
std::shared_ptr<UITextView> centredTextView(const std::shared_ptr<QFAttributedString> &text, UIEdgeInsets insets) {
    auto view = make<UITextView>(UITextView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    view->setAttributedText(text);
    // Colour and alignment are set after the text so that they apply to the whole of it.
    view->setTextColor(UIColor::whiteColor());
    view->setBackgroundColor(UIColor::clearColor());
    view->setTextAlignment(QFTextAlignmentCenter);
    view->setEditable(false);
    view->setSelectable(false);
    view->setTextContainerInset(insets);
    view->setLineFragmentPadding(0);
    view->setUsesFontLeading(false);
    return view;
}

std::map<std::string, Id> attributes(const std::shared_ptr<UIFont> &font, const std::shared_ptr<QFParagraphStyle> &style) {
    return {{QFFontAttributeName, font}, {QFForegroundColorAttributeName, UIColor::whiteColor()},
            {QFParagraphStyleAttributeName, style}};
}

}  // namespace

std::shared_ptr<UITextView> newKWCenteredTextLabelWithTextFontSizeLineHeightMultipleLabelInsets(const std::string &text,
                                                                                             CGFloat fontSize,
                                                                                             CGFloat lineHeightMultiple,
                                                                                             UIEdgeInsets insets) {
    // Empty text gives no view at all, so callers have to check for null before they add or lay
    // out the result.
    if (text.empty()) return nullptr;
    auto string = std::make_shared<QFAttributedString>(
        text, attributes(UIFont::systemFontOfSizeWeight(fontSize, UIFontWeightRegular), centredStyle(lineHeightMultiple, 0)));
    return centredTextView(string, insets);
}

std::shared_ptr<UITextView> newKWCenteredTextLabelWithTitleTextFontSizeLineHeightMultipleParagraphSpacingLabelInsets(
    const std::string &title, const std::string &text, CGFloat fontSize, CGFloat lineHeightMultiple, CGFloat paragraphSpacing,
    UIEdgeInsets insets) {
    // Both parts are needed: a title without text, or text without a title, also gives null.
    if (title.empty() || text.empty()) return nullptr;
    auto style = centredStyle(lineHeightMultiple, paragraphSpacing);
    auto string = std::make_shared<QFMutableAttributedString>();
    // The line break makes the title a paragraph of its own, so the paragraph spacing falls
    // between title and text: "A" and "B" become "A\nB", with only the first line semibold.
    string->appendAttributedString(std::make_shared<QFAttributedString>(
        title + "\n", attributes(UIFont::systemFontOfSizeWeight(fontSize, UIFontWeightSemibold), style)));
    string->appendAttributedString(
        std::make_shared<QFAttributedString>(text, attributes(UIFont::systemFontOfSizeWeight(fontSize, UIFontWeightRegular), style)));
    return centredTextView(string, insets);
}

// The insets take 4 points on either side and 2 at the top, so a view 160 wide leaves 152 for the
// text.
std::shared_ptr<UITextView> newKWCenteredTextLabelWithTitleText(const std::string &title, const std::string &text) {
    return newKWCenteredTextLabelWithTitleTextFontSizeLineHeightMultipleParagraphSpacingLabelInsets(
        title, text, KWVariant(16, 15), 1.0f, 1.2f, UIEdgeInsets{2, 4, 0, 4});
}

// The title, button title, padding and layout are registered because this class sends them to
// itself by selector; a subclass that registers its own version under the same name takes over
// that step.
PLATFORM_RUNTIME_REGISTER(KWCenteredTextViewController) {
    c.conformsTo("WelkoController");
    c.method<&KWCenteredTextViewController::init>("init");
    c.method<&KWCenteredTextViewController::setDelegate>("setDelegate:");
    c.method<&KWCenteredTextViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWCenteredTextViewController::titleString>("titleString");
    c.method<&KWCenteredTextViewController::buttonTitle>("buttonTitle");
    c.method<&KWCenteredTextViewController::buttonPressed>("buttonPressed:");
    c.method<&KWCenteredTextViewController::textSidePadding>("textSidePadding");
    c.method<&KWCenteredTextViewController::updateLayout>("updateLayout");
}

Id KWCenteredTextViewController::init() {
    Id self = runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    // The label is made here and not in viewDidLoad, so it can be adjusted before the view loads.
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setFont(UIFont::systemFontOfSize(KWVariant(16, 15)));
    titleLabel_->setLineBreakMode(0);
    titleLabel_->setTextAlignment(1);
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setAdjustsFontSizeToFitWidth(true);
    titleLabel_->setTextColor(UIColor::whiteColor());
    return self;
}

// The base version logs a notice and returns an empty title, so a subclass that forgets its own
// shows a blank text instead of failing.
std::string KWCenteredTextViewController::titleString() {
    log::syslog(log::kPriorityNotice, "%s should be overridden by subclasses", "-[KWCenteredTextViewController titleString]");
    return {};
}

void KWCenteredTextViewController::viewDidLoad() {
    view()->setBackgroundColor(UIColor::clearColor());
    titleLabel_->setText(send<std::string>(this, "titleString"_sel));
    // The button is made only here, so a subclass has to have its button title ready by the time
    // the view loads.
    if (!send<std::string>(this, "buttonTitle"_sel).empty()) {
        button_ = UIButton::buttonWithType(1);
        view()->addSubview(button_);
    }
    view()->addSubview(titleLabel_);
    // Comes last, since the layout measures the label's text and places the button made above.
    send<void>(this, "updateLayout"_sel);
}

void KWCenteredTextViewController::updateLayout() {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    const CGFloat W = screen.size.width, H = screen.size.height, p = send<CGFloat>(this, "textSidePadding"_sel);
    // The side padding is taken off both sides before measuring, so the height fits the width the
    // label really gets. On a 180 × 400 screen with padding 8 the label is 164 wide; if its text
    // is 61 high it starts at 169 and the button at 169 + 61 + 10 = 240.
    const CGFloat th = titleLabel_->sizeThatFits(CGSizeMake(W - 2 * p, H)).height;
    titleLabel_->setFrame(CGRectMake(p, std::floor((H - th) * 0.5f), W - 2 * p, th));
    const std::string title = send<std::string>(this, "buttonTitle"_sel);
    if (!title.empty() && button_) {
        button_->setTitleForState(title, 0);
        button_->addTargetActionForControlEvents(selfOf(this), "buttonPressed:", 1 << 6);
        button_->sizeToFit();
        // Read back after sizeToFit so that the fitted size is kept and only the vertical position
        // changes.
        CGRect f = button_->frame();
        f.origin.y = titleLabel_->frame().origin.y + titleLabel_->frame().size.height + 10;
        button_->setFrame(f);
    }
}

PLATFORM_RUNTIME_REGISTER(KWUINavBackButtonView) {
    c.method<&KWUINavBackButtonView::initWithFrame>("initWithFrame:");
    c.method<&KWUINavBackButtonView::layoutSubviews>("layoutSubviews");
    c.property<&KWUINavBackButtonView::backLabel>("backLabel");
}

Id KWUINavBackButtonView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setTintColor(KWEditionGrayColor());
    auto chevron = UIImage::imageNamed("chevron-simple");
    // The chevron is flipped for right-to-left layouts so that it still points back; a missing
    // image leaves the image view empty.
    backImage_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                   chevron ? chevron->imageWithRenderingMode(2)->imageFlippedForRightToLeftLayoutDirection()
                                           : nullptr);
    backImage_->setOpaque(false);
    backImage_->setAlpha(0.65f);
    backLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    backLabel_->setText(KWLocalizedString("BACK"));
    backLabel_->setFont(UIFont::systemFontOfSize(15));
    backLabel_->setTextColor(KWEditionGrayColor());
    addSubview(backImage_);
    addSubview(backLabel_);
    return self;
}

// Puts the chevron at the leading edge and the label 2 points after it. In a view 100 wide with a
// 10 wide chevron and a 40 wide label, left to right gives x = 0 and 12, right to left gives 90
// and 48. Both sit one point above the vertical centre.
void KWUINavBackButtonView::layoutSubviews() {
    const CGFloat h = frame().size.height, w = bounds().size.width;
    const bool rtl = _shouldReverseLayoutDirection();
    CGSize is = backImage_->sizeThatFits(CGSizeZero), ls = backLabel_->sizeThatFits(CGSizeZero);
    CGFloat ix = rtl ? w - is.width : 0;
    backImage_->setFrame(CGRectMake(ix, std::floor((h - is.height) * 0.5f) - 1, is.width, is.height));
    CGFloat lx = rtl ? ix - ls.width - 2 : ix + is.width + 2;
    backLabel_->setFrame(CGRectMake(lx, std::floor((h - ls.height) * 0.5f) - 1, ls.width, ls.height));
}

PLATFORM_RUNTIME_REGISTER(KWUINavigationBar) {
    c.method<&KWUINavigationBar::_wantsAdaptiveBackdrop>("_wantsAdaptiveBackdrop");
    c.method<&KWUINavigationBar::_suppressBackIndicator>("_suppressBackIndicator");
    c.method<&KWUINavigationBar::_contentMargins>("_contentMargins");
    c.method<&KWUINavigationBar::_textButtonMargin>("_textButtonMargin");
    c.method<&KWUINavigationBar::_imageButtonMargin>("_imageButtonMargin");
}

void KWHideBackButton(const Id &controller) {
    // Anything that isn't a view controller, null included, is ignored by way of the cast.
    if (auto vc = runtime::cast<UIViewController>(controller)) vc->navigationItem()->setHidesBackButton(true);
}

// The two reset selectors have to match the strings given to the menu items in actionController,
// or a tap would find no method.
PLATFORM_RUNTIME_REGISTER(KWWindow) {
    c.method<&KWWindow::canProvideActionController>("canProvideActionController");
    c.method<&KWWindow::actionController>("actionController");
    c.method<&KWWindow::resetConfirm>("resetConfirm:");
    c.method<&KWWindow::resetCancel>("resetCancel:");
    c.method<&KWWindow::postsDidMoveToWindowNotification>("postsDidMoveToWindowNotification");
}

// Builds the whole menu afresh on each call, so its texts and widths follow the current language
// and window size. The window itself is the target of both items.
Id KWWindow::actionController() {
    // No controller means no menu while it is suppressed.
    if (suppress_) return nullptr;
    auto self = selfOf(this);
    auto reset = KUICActionItem::actionItemWithImageTitleTargetAction(
        UIImage::imageNamed(KWDeviceVariant() ? "pressel-reset-regular" : "pressel-reset-compact"),
        KWLocalizedString("RESET_OKAY"), self, "resetConfirm:");
    reset->setItemType(2);
    auto cancel = KUICActionItem::actionItemWithImageTitleTargetAction(
        UIImage::imageNamed(KWDeviceVariant() ? "pressel-cancel-regular" : "pressel-cancel-compact"),
        KWLocalizedString("RESET_CANCEL"), self, "resetCancel:");
    cancel->setItemType(1);
    auto group = KUICActionGroup::actionGroupWithActionItemsActionStyle(arrayOf({Id(reset), Id(cancel)}), 2);

    auto title = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    auto message = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    std::string text = KWLocalizedString("RESET_MESSAGE");
    // Internal installs also show the build under the message; if the build can't be read the
    // brackets stay with nothing after the colon.
    if (setuplink::KWIsInternalInstall())
        text = platform::format("%s\n[Build:%s]", text, devicefacts::stringAnswer("BuildVersion").value_or(""));
    title->setText(KWLocalizedString("RESTART_SETUP"));
    message->setText(text);
    message->setFont(UIFont::preferredFontForTextStyle("UICTFontTextStyleCaption2"));
    // Leaves 4 points free on either side of the longest possible line.
    const CGFloat width = bounds().size.width - 8;
    for (auto &l : {title, message}) {
        l->setTextColor(UIColor::whiteColor());
        l->setTextAlignment(1);
        l->setNumberOfLines(0);
        l->setBackgroundColor(UIColor::clearColor());
    }
    // Measured only after font, text and line count are set, as all three change the size.
    CGSize ts = title->sizeThatFits(CGSizeMake(width, 0)), ms = message->sizeThatFits(CGSizeMake(width, 0));
    // Each text keeps its own width and is centred on the window's middle: in a window 160 wide, a
    // title 100 wide starts at 80 - 50 = 30. The message starts where the title ends, so the
    // header's height is the sum of both.
    const CGFloat mid = bounds().size.width / 2;
    title->setFrame(CGRectMake(mid - ts.width / 2, 0, ts.width, ts.height));
    message->setFrame(CGRectMake(mid - ms.width / 2, ts.height, ms.width, ms.height));
    // The window's width: the menu centres its header, and the texts are
    // centred on the window's middle.
    auto header = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel,
                               CGRectMake(0, 0, bounds().size.width, ts.height + ms.height));
    header->addSubview(title);
    header->addSubview(message);
    group->setHeaderView(header);
    return make<KUICActionController>(KUICActionController::runtimeClass(), "initWithActionGroup:"_sel, group);
}

// Gives a plain black image of the window's size at the screen's scale; the window's content is
// not drawn into it.
std::shared_ptr<UIImage> KWWindow::snapshotImage() const {
    UIGraphicsBeginImageContextWithOptions(bounds().size, false, mainScreenScale());
    UIColor::blackColor()->setFill();
    UIRectFill(bounds());
    // The image has to be taken before the context ends, and each begin needs its end, because
    // contexts are stacked.
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

// Nothing is erased here: the delegate does the reset, and without one that answers the selector
// the tap has no effect.
void KWWindow::resetConfirm(const Id &) {
    if (auto d = actionDelegate(); d && runtime::respondsToSelector(d, "actionControllerDidConfirm"_sel))
        send<void>(d, "actionControllerDidConfirm"_sel);
}

}  // namespace companion
