/*
 * Builds the header's view from labels and constraints, with a controller that shows that view and
 * reports its size. Each setter stores its value, updates, adds or drops the subview it concerns,
 * and marks the constraints stale, which also discards the cached size. The rebuild waits for the
 * next layout or measurement, so several changes in a row cost one rebuild. The controller
 * measures the container on each layout pass and publishes the result as its preferred content
 * size. initWithFrame: has to run before the setters, since it makes the title label that the
 * constraints hang on.
 */
#include "accounts/plugins/prompts/qk_basic_login_content_view_controller.h"

#include "platform/bundle/bundle.h"
#include "platform/ui/graphics.h"

namespace accounts {

using namespace platform::runtime::literals;
using platform::runtime::Id;
using platform::runtime::sendSuper;
using pui::CGFloat;

namespace {

// A label wrapped at 238 points plus a 16 point margin on both sides makes a header 270 points
// wide. The baseline distances pass through scaled(), while kBannerTop stays 24 at every text
// size.
constexpr CGFloat kHorizontalMargin = 16;
constexpr CGFloat kBannerTop = 24;
constexpr CGFloat kTitleBaselineFromTop = 36;
constexpr CGFloat kMessageBaselineBelowTitle = 20;
constexpr CGFloat kLastBaselineAboveBottom = 24;
constexpr CGFloat kPreferredMaxLayoutWidth = 238;

// A distance that follows the body text size, on the pixel grid.
CGFloat scaled(CGFloat points) {
    return pui::roundToMainScreenPixels(pui::UIFontMetrics::metricsForTextStyle(pui::UIFontTextStyleBody).scaledValueForValue(points));
}

// Makes item1's attribute equal to item2's plus the constant. Vertical positions grow downwards,
// so a negative constant puts item1 above item2. updateConstraints switches the result on once the
// set is complete.
std::shared_ptr<pui::UILayoutConstraint> pin(const Id &item1, int64_t attribute1, const Id &item2, int64_t attribute2,
                                            CGFloat constant) {
    return pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
        item1, attribute1, 0, item2, attribute2, 1, constant);
}

// The banner artwork from the bundle that holds the header's class (the
// program's own resources when the class is linked in); null when absent.
std::shared_ptr<pui::UIImage> bannerArtwork() {
    auto bundle = platform::bundle::Bundle::bundleForClass(QKBasicLoginContentViewController::runtimeClass());
    if (!bundle) return pui::UIImage::imageNamed(kLoginBannerImageName);
    // The double-resolution file is tried first. A file that is found but does not load is passed
    // over like a missing one, and the next name gets its turn.
    for (const char *name : {"OvrinID@2x", "OvrinID"}) {
        std::string path = bundle->pathForResourceOfType(name, "png");
        if (!path.empty())
            if (auto image = pui::UIImage::imageWithContentsOfFile(path)) return image;
    }
    return nullptr;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QKBasicLoginContentViewControllerContainerView) {
    c.method<&QKBasicLoginContentViewControllerContainerView::initWithFrame>("initWithFrame:");
    c.property<&QKBasicLoginContentViewControllerContainerView::titleText,
               &QKBasicLoginContentViewControllerContainerView::setTitleText>("titleText");
    c.property<&QKBasicLoginContentViewControllerContainerView::messageText,
               &QKBasicLoginContentViewControllerContainerView::setMessageText>("messageText");
    c.property<&QKBasicLoginContentViewControllerContainerView::bannerImage,
               &QKBasicLoginContentViewControllerContainerView::setBannerImage>("bannerImage");
    c.property<&QKBasicLoginContentViewControllerContainerView::titleLabel>("titleLabel");
    c.property<&QKBasicLoginContentViewControllerContainerView::messageLabel>("messageLabel");
    c.property<&QKBasicLoginContentViewControllerContainerView::bannerView>("bannerView");
    c.method<&QKBasicLoginContentViewControllerContainerView::viewForFirstBaselineLayout>("viewForFirstBaselineLayout");
    c.method<&QKBasicLoginContentViewControllerContainerView::viewForLastBaselineLayout>("viewForLastBaselineLayout");
    c.method<&QKBasicLoginContentViewControllerContainerView::_configureMessageLabel>("_configureMessageLabel");
    c.method<&QKBasicLoginContentViewControllerContainerView::_configureBannerImage>("_configureBannerImage");
    c.method<&QKBasicLoginContentViewControllerContainerView::setNeedsUpdateConstraints>("setNeedsUpdateConstraints");
    c.method<&QKBasicLoginContentViewControllerContainerView::updateConstraintsIfNeeded>("updateConstraintsIfNeeded");
    c.method<&QKBasicLoginContentViewControllerContainerView::updateConstraints>("updateConstraints");
    c.method<&QKBasicLoginContentViewControllerContainerView::layoutSubviews>("layoutSubviews");
    c.method<&QKBasicLoginContentViewControllerContainerView::systemLayoutSizeFittingSize>("systemLayoutSizeFittingSize:");
    c.method<&QKBasicLoginContentViewControllerContainerView::intrinsicContentSize>("intrinsicContentSize");
}

// The message text is still empty here, so _configureMessageLabel makes no label and only marks
// the constraints. The title label is made whatever its text, because the baseline constraints
// need it in every case.
Id QKBasicLoginContentViewControllerContainerView::initWithFrame(pui::CGRect frame) {
    Id self = sendSuper<Id(pui::CGRect)>(pui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    titleLabel_ = makeLabel(pui::UIFontTextStyleHeadline);
    titleLabel_->setText(titleText_);
    _configureMessageLabel();
    addSubview(titleLabel_);
    return self;
}

// Zero lines lets the text wrap onto as many lines as it needs, and the preferred width says where
// to wrap. Autoresizing is off so that the zero frame does not compete with the header's own
// constraints.
std::shared_ptr<pui::UILabel> QKBasicLoginContentViewControllerContainerView::makeLabel(const std::string &textStyle) {
    auto label = pui::make<pui::UILabel>(pui::UILabel::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero);
    label->setTextAlignment(pui::QFTextAlignmentCenter);
    label->setNumberOfLines(0);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setPreferredMaxLayoutWidth(kPreferredMaxLayoutWidth);
    label->setFont(pui::UIFont::fontWithDescriptorSize(pui::UIFontDescriptor::preferredFontDescriptorWithTextStyle(textStyle), 0));
    return label;
}

void QKBasicLoginContentViewControllerContainerView::setTitleText(const std::string &text) {
    titleText_ = text;
    titleLabel_->setText(titleText_);
    setNeedsUpdateConstraints();
}

void QKBasicLoginContentViewControllerContainerView::setMessageText(const std::string &text) {
    messageText_ = text;
    _configureMessageLabel();
}

void QKBasicLoginContentViewControllerContainerView::setBannerImage(const std::shared_ptr<pui::UIImage> &image) {
    bannerImage_ = image;
    _configureBannerImage();
}

// Names the same label that updateConstraints ties to the bottom edge, so the two choices have to
// change together.
std::shared_ptr<pui::UIView> QKBasicLoginContentViewControllerContainerView::viewForLastBaselineLayout() const {
    if (messageLabel_) return messageLabel_;
    return titleLabel_;
}

// Keeps one rule: the message label exists exactly while the message text is not empty.
// updateConstraints and viewForLastBaselineLayout go by the pointer, not the text, to choose their
// case.
void QKBasicLoginContentViewControllerContainerView::_configureMessageLabel() {
    if (!messageText_.empty()) {
        if (!messageLabel_) {
            messageLabel_ = makeLabel(pui::UIFontTextStyleFootnote);
            addSubview(messageLabel_);
        }
        messageLabel_->setText(messageText_);
    } else if (messageLabel_) {
        messageLabel_->removeFromSuperview();
        messageLabel_ = nullptr;
    }
    setNeedsUpdateConstraints();
}

// A later non-null image keeps the banner view already made. If the artwork was missing, the next
// call looks for it again.
void QKBasicLoginContentViewControllerContainerView::_configureBannerImage() {
    if (bannerImage_) {
        // The set image only switches the banner on; the artwork is the
        // bundle's, and without it the header goes without a banner.
        if (!bannerView_)
            if (auto artwork = bannerArtwork()) {
                bannerView_ = pui::make<pui::UIImageView>(pui::UIImageView::runtimeClass(), "initWithImage:"_sel, artwork);
                bannerView_->setContentMode(pui::UIViewContentModeCenter);
                bannerView_->setTranslatesAutoresizingMaskIntoConstraints(false);
                addSubview(bannerView_);
            }
    } else if (bannerView_) {
        bannerView_->removeFromSuperview();
        bannerView_ = nullptr;
    }
    setNeedsUpdateConstraints();
}

// The cached size goes together with the flag: otherwise the next measurement would return a size
// found under the old constraints.
void QKBasicLoginContentViewControllerContainerView::setNeedsUpdateConstraints() {
    needsUpdateConstraints_ = true;
    fitting_.reset();
    setNeedsLayout();
}

void QKBasicLoginContentViewControllerContainerView::updateConstraintsIfNeeded() {
    if (!needsUpdateConstraints_) return;
    // Cleared before the send, so that a mark set while updateConstraints runs survives and brings
    // another rebuild.
    needsUpdateConstraints_ = false;
    platform::runtime::send<void>(selfOf(this), "updateConstraints"_sel);
}

// Rebuilds the whole set, since the presence of a banner or message changes which views are tied
// together. With unscaled distances, single-line texts and no banner, the title's baseline lies 36
// below the top, the message's 20 below that and the bottom edge 24 further, 80 in all; without a
// message it is 36 + 24 = 60.
void QKBasicLoginContentViewControllerContainerView::updateConstraints() {
    // The old constraints are switched off before they are let go, or they would go on acting
    // beside the new ones.
    for (auto &c : active_) c->setActive(false);
    active_.clear();
    auto self = selfOf(this);
    if (bannerView_) {
        active_.push_back(pin(bannerView_, pui::UILayoutAttributeTop, self, pui::UILayoutAttributeTop, kBannerTop));
        // Artwork 40 points tall ends at 24 + 40 = 64, which puts the title's first baseline at
        // 100 when the distance is unscaled.
        active_.push_back(pin(bannerView_, pui::UILayoutAttributeBottom, titleLabel_, pui::UILayoutAttributeFirstBaseline,
                              -scaled(kTitleBaselineFromTop)));
        active_.push_back(pin(bannerView_, pui::UILayoutAttributeCenterX, self, pui::UILayoutAttributeCenterX, 0));
    } else {
        active_.push_back(pin(titleLabel_, pui::UILayoutAttributeFirstBaseline, self, pui::UILayoutAttributeTop,
                              scaled(kTitleBaselineFromTop)));
    }
    const std::map<std::string, CGFloat> metrics{{"H_MARGIN", kHorizontalMargin}};
    std::map<std::string, std::shared_ptr<pui::UIView>> views{{"_titleLabel", titleLabel_}};
    if (messageLabel_) {
        views["_messageLabel"] = messageLabel_;
        active_.push_back(pin(titleLabel_, pui::UILayoutAttributeLastBaseline, messageLabel_,
                              pui::UILayoutAttributeFirstBaseline, -scaled(kMessageBaselineBelowTitle)));
        active_.push_back(pin(messageLabel_, pui::UILayoutAttributeLastBaseline, self, pui::UILayoutAttributeBottom,
                              -scaled(kLastBaselineAboveBottom)));
    } else {
        active_.push_back(pin(titleLabel_, pui::UILayoutAttributeLastBaseline, self, pui::UILayoutAttributeBottom,
                              -scaled(kLastBaselineAboveBottom)));
    }
    for (const char *format : {"H:|-(H_MARGIN)-[_titleLabel]-(H_MARGIN)-|", "H:|-(H_MARGIN)-[_messageLabel]-(H_MARGIN)-|"}) {
        // Without a message label the views map has no such entry, so the format that names it has
        // to be skipped.
        if (!messageLabel_ && std::string_view(format).find("_messageLabel") != std::string_view::npos) continue;
        for (auto &c : pui::constraintsWithVisualFormat(format, metrics, views)) active_.push_back(c);
    }
    for (auto &c : active_) c->setActive(true);
    resistance_[0] = resistance_[1] = pui::UILayoutPriorityDefaultHigh;
}

void QKBasicLoginContentViewControllerContainerView::layoutSubviews() {
    updateConstraintsIfNeeded();
    pui::layoutSubviewsWithConstraints(*this);
}

// The target counts only in the call that fills the cache; later calls return the stored size
// until setNeedsUpdateConstraints clears it. Measuring before the rebuild would store a size for
// the old constraints.
pui::CGSize QKBasicLoginContentViewControllerContainerView::systemLayoutSizeFittingSize(pui::CGSize target) {
    updateConstraintsIfNeeded();
    // Both fitting targets give the one size the solver finds.
    if (!fitting_) fitting_ = pui::systemLayoutSizeFittingSize(*this, target);
    return *fitting_;
}

PLATFORM_RUNTIME_REGISTER(QKBasicLoginContentViewController) {
    c.method<&QKBasicLoginContentViewController::loadView>("loadView");
    c.method<&QKBasicLoginContentViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.property<&QKBasicLoginContentViewController::contentContainerView>("contentContainerView");
}

void QKBasicLoginContentViewController::loadView() {
    setView(pui::make<QKBasicLoginContentViewControllerContainerView>(
        QKBasicLoginContentViewControllerContainerView::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero));
}

void QKBasicLoginContentViewController::viewWillLayoutSubviews() {
    sendSuper<void()>(pui::UIViewController::runtimeClass(), this, "viewWillLayoutSubviews"_sel);
    // A view that is not the container leaves the preferred size as it was.
    if (auto container = contentContainerView())
        setPreferredContentSize(container->systemLayoutSizeFittingSize(pui::UILayoutFittingExpandedSize));
}

std::shared_ptr<QKBasicLoginContentViewControllerContainerView> QKBasicLoginContentViewController::contentContainerView() {
    return platform::runtime::cast<QKBasicLoginContentViewControllerContainerView>(Id(view()));
}

}  // namespace accounts
