/*
 * Supplies notification-centre cells for pass bulletins: a factory accepts or declines a bulletin,
 * colours the cell after the matching pass, and chooses between a body with the pass's logo and
 * the standard text body. The pass is looked up in the shared library by the bulletin's record ID
 * each time, so a change there shows at the next call. Heights are found by configuring a private
 * cell with the same method that fills the visible ones, so both change together. The logo body
 * takes its margins and font size from metrics chosen once per process.
 */
#include "notifications/passes/center/ttk_notification_center_cell.h"

#include <cmath>
#include <mutex>

namespace notifications {
namespace {

namespace bb = platform::bulletin;
namespace passes = platform::passes;
namespace shell = platform::shell;
namespace ui = platform::ui;
using platform::runtime::Id;
using platform::runtime::send;
using platform::runtime::sendSuper;
using namespace platform::runtime::literals;

// Allocated once and deliberately not deleted, so no destructor runs at exit. It is returned by
// reference because _setBundle assigns through it.
std::shared_ptr<platform::bundle::Bundle> &bundleOverride() {
    static auto *b = new std::shared_ptr<platform::bundle::Bundle>();
    return *b;
}

std::shared_ptr<ui::UIColor> colorOf(const passes::TTKColor &c) {
    return ui::UIColor::colorWithRedGreenBlueAlpha(c.red, c.green, c.blue, c.alpha);
}

constexpr int64_t kSubtypeRelevant = 1;
// Scale to fit, keeping the aspect.
constexpr int64_t kContentModeScaleAspectFit = 1;

}  // namespace

// ---- metrics ----

TTKNotificationCenterCellMetrics TTKNotificationCenterCellMetrics::forLayout(bool compact) {
    // The values are positional and must follow the order of the struct's fields.
    return compact ? TTKNotificationCenterCellMetrics{93, 22.5, 7.5, 15, 7.5, 13}
                   : TTKNotificationCenterCellMetrics{108, 22.5, 8, 16, 8.5, 14};
}

// The layout is asked for on the first call only, so a later change of the compact setting has no
// effect on the metrics. Threads arriving during that call wait until they are filled in.
const TTKNotificationCenterCellMetrics &TTKNotificationCenterCellMetrics::shared() {
    static std::once_flag once;
    static TTKNotificationCenterCellMetrics metrics{};
    std::call_once(once, [] { metrics = forLayout(passes::TTKUIShouldUseCompactLayout()); });
    return metrics;
}

// ---- the body ----

PLATFORM_RUNTIME_REGISTER(TTKNotificationCenterCellContentView) {
    c.method<&TTKNotificationCenterCellContentView::layoutSubviews>("layoutSubviews");
    c.method<&TTKNotificationCenterCellContentView::sizeThatFits>("sizeThatFits:");
    c.property<&TTKNotificationCenterCellContentView::logoImageView>("logoImageView");
    c.property<&TTKNotificationCenterCellContentView::descriptionLabel>("descriptionLabel");
}

// The metrics are copied before the label is made because its font size comes from them. The
// description may be null; the logo view then has no image and the label keeps its own text
// colour.
Id TTKNotificationCenterCellContentView::initWithBulletinPassDescription(
    const bb::BBBulletinRequest &bulletin, const std::shared_ptr<passes::TTKPassDescription> &description) {
    Id self = send<Id(ui::CGRect)>(shared_from_this(), "initWithFrame:"_sel, ui::CGRect{});
    metrics_ = TTKNotificationCenterCellMetrics::shared();
    bulletin_ = bulletin;
    description_ = description;
    logo_ = ui::make<ui::UIImageView>(ui::UIImageView::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
    logo_->setContentMode(kContentModeScaleAspectFit);
    if (description_) logo_->setImage(passes::TTKLogoImageForPassDescription(*description_));
    label_ = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
    label_->setFont(ui::UIFont::systemFontOfSize(metrics_.fontSize));
    if (description_ && description_->foregroundColor()) label_->setTextColor(colorOf(*description_->foregroundColor()));
    label_->setText(bulletin.message());
    // Zero lines means no limit, so a long message wraps instead of being cut to one line.
    label_->setNumberOfLines(0);
    addSubview(logo_);
    addSubview(label_);
    return self;
}

// Gives 0 while there is no label or font, which keeps the arithmetic of its callers valid.
ui::CGFloat TTKNotificationCenterCellContentView::ascender() const {
    return label_ && label_->font() ? label_->font()->ascender() : 0;
}

// Without an image the full maximum box is returned; an empty optional is kept for an image
// without area, which configureCellWithBulletinAppNameIcon takes as the sign to use the standard
// body.
std::optional<ui::CGSize> TTKNotificationCenterCellContentView::_logoSize() const {
    ui::CGSize size{metrics_.maximumLogoWidth, metrics_.maximumLogoHeight};
    auto image = logo_ ? logo_->image() : nullptr;
    if (!image) return size;
    const ui::CGSize i = image->size();
    // An image without area has no aspect to keep.
    if (!(i.width > 0) || !(i.height > 0)) return std::nullopt;
    // Tries full height first and falls back to full width. With a limit of 100 by 20, an image of
    // 200 by 100 becomes 40 by 20; one of 400 by 40 would be 200 wide, so it becomes 100 by 10.
    // Small images are enlarged by the same rule.
    const ui::CGFloat widthAtMaxHeight = i.width * (metrics_.maximumLogoHeight / i.height);
    if (widthAtMaxHeight <= metrics_.maximumLogoWidth) return ui::CGSize{widthAtMaxHeight, metrics_.maximumLogoHeight};
    return ui::CGSize{metrics_.maximumLogoWidth, i.height * (metrics_.maximumLogoWidth / i.width)};
}

void TTKNotificationCenterCellContentView::layoutSubviews() {
    sendSuper<void>(ui::UIView::runtimeClass(), this, "layoutSubviews"_sel);
    // A logo without area takes no room here, so the text moves up to the top margin plus the
    // baseline gap.
    const ui::CGSize logo = _logoSize().value_or(ui::CGSize{});
    logo_->setFrame({{0, metrics_.topMargin}, logo});
    const ui::CGFloat bottom = metrics_.topMargin + logo.height;
    const ui::CGSize text = send<ui::CGSize(ui::CGSize)>(label_, "sizeThatFits:"_sel, ui::CGSize{bounds().size.width, 0});
    // Places the first baseline, not the label's top, at the set distance below the logo. With the
    // logo ending at 30, a gap of 16 and an ascender of 13, the label starts at 33 and its
    // baseline lies at 46.
    label_->setFrame({{0, bottom + metrics_.logoBottomToBaseline - ascender()}, text});
}

// Counts the maximum logo height instead of the real one, so the height does not vary with the
// logo. With margins of 8 and 9, a logo limit of 20, text 34 high, a gap of 16 and an ascender of
// 13, the result is 8 + 20 + 37 + 9 = 74.
ui::CGSize TTKNotificationCenterCellContentView::sizeThatFits(ui::CGSize size) const {
    const ui::CGSize text = send<ui::CGSize(ui::CGSize)>(label_, "sizeThatFits:"_sel, size);
    return {size.width, metrics_.topMargin + metrics_.maximumLogoHeight +
                            (text.height + metrics_.logoBottomToBaseline - ascender()) + metrics_.bottomMargin};
}

// ---- the factory ----

PLATFORM_RUNTIME_REGISTER(TTKNotificationCenterCellFactory) { c.conformsTo("WUISNotificationCenterCellFactory"); }

// Passing null removes the override, and sectionDisplayName goes back to the bundle of the
// factory's class.
void TTKNotificationCenterCellFactory::_setBundle(std::shared_ptr<platform::bundle::Bundle> bundle) {
    bundleOverride() = std::move(bundle);
}

std::string TTKNotificationCenterCellFactory::sectionDisplayName() const {
    auto bundle = bundleOverride() ? bundleOverride() : platform::bundle::Bundle::bundleForClass(objectClass());
    return bundle ? bundle->localizedStringForKeyValueTable("STUBFOLD", "", "General") : std::string();
}

std::vector<std::string> TTKNotificationCenterCellFactory::supportedSectionIDs() {
    return {"com.ovrin.TicketFolderApp", "com.ovrin.TicketFolderApp.Relevancy"};
}

// A linear search in which the first match wins; null entries are skipped. Callers have to cope
// with null, the result when no pass has the ID.
std::shared_ptr<passes::TTKPassDescription> TTKNotificationCenterCellFactory::_passDescriptionForBulletin(
    const bb::BBBulletinRequest &bulletin) const {
    for (const auto &d : passes::TTKLibrary::sharedInstance()->passDescriptions())
        if (d && d->uniqueID() == bulletin.recordID()) return d;
    return nullptr;
}

// A bulletin whose pass is not in the library is still accepted and gets a cell without pass
// colours or logo. Only a pass known to be of the transit style is declined.
bool TTKNotificationCenterCellFactory::willProvideCellForBulletin(const bb::BBBulletinRequest &bulletin) {
    if (bulletin.sectionSubtype() != kSubtypeRelevant) return false;
    auto description = _passDescriptionForBulletin(bulletin);
    return !description || description->style() != passes::kTTKPassStyleTransit;
}

// The bulletin is not looked at: the cell comes back unconfigured, and
// configureCellWithBulletinAppNameIcon has to fill it.
std::shared_ptr<shell::WUISNotificationCenterCell> TTKNotificationCenterCellFactory::newCellForBulletin(
    const bb::BBBulletinRequest &) {
    return ui::make<shell::WUISNotificationCenterCell>(shell::WUISNotificationCenterCell::runtimeClass(),
                                                       "initWithStyle:reuseIdentifier:"_sel, int64_t{0},
                                                       std::string(kTTKNotificationCenterReuseIdentifier));
}

void TTKNotificationCenterCellFactory::configureCellWithBulletinAppNameIcon(
    const std::shared_ptr<shell::WUISNotificationCenterCell> &cell, const bb::BBBulletinRequest &bulletin,
    const std::string &, const std::shared_ptr<ui::UIImage> &icon) {
    if (!cell) return;
    auto description = _passDescriptionForBulletin(bulletin);
    auto background = cell->headerBackgroundColor() ? cell->headerBackgroundColor() : ui::UIColor::blackColor();
    auto text = cell->appNameTextColor() ? cell->appNameTextColor() : ui::UIColor::whiteColor();
    // The two colours are replaced independently, so a pass that sets only a background keeps the
    // text colour chosen above.
    if (description) {
        if (description->backgroundColor()) background = colorOf(*description->backgroundColor());
        if (description->foregroundColor()) text = colorOf(*description->foregroundColor());
    }
    // The header is the background tinted with the text colour at 12% alpha, then made opaque,
    // which sets it off from the body in the pass's own colours.
    auto header = passes::TTKUIOpaqueColorFlatteningAlphaChannel(
        background->_colorBlendedWithColor(text->colorWithAlphaComponent(0.12f)));
    cell->setAppName(sectionDisplayName());
    cell->setIcon(icon);
    cell->setHeaderBackgroundColor(header);
    cell->setBodyBackgroundColor(background);
    cell->setAppNameTextColor(text);
    std::shared_ptr<ui::UIView> body;
    auto logo = description ? passes::TTKLogoImageForPassDescription(*description) : nullptr;
    if (logo) {
        auto content = std::dynamic_pointer_cast<TTKNotificationCenterCellContentView>(
            TTKNotificationCenterCellContentView::runtimeClass()->createInstance());
        // Called directly because this initialiser is not registered with the runtime. It must
        // come before _logoSize, which reads the image view and metrics it sets up.
        content->initWithBulletinPassDescription(bulletin, description);
        // A logo without area gets the standard body.
        if (content->_logoSize()) body = content;
    }
    // Reached both when there is no logo and when the logo has no area, so the cell always gets a
    // body.
    if (!body) {
        auto standard = ui::make<shell::WUISNotificationCenterCellContentView>(
            shell::WUISNotificationCenterCellContentView::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
        standard->setTitle(bulletin.subtitle().value_or(""));
        standard->setBody(bulletin.message());
        standard->setBodyColor(text);
        body = standard;
    }
    cell->setBodyView(body);
    cell->setNeedsLayout();
}

// One cell is kept and reconfigured for each measurement. The order matters: fill it, lay it out,
// size it to fit, then read its bounds. The name "Sizing" has no effect, since the configuring
// method ignores that argument.
ui::CGFloat TTKNotificationCenterCellFactory::heightForCellDisplayingBulletin(const bb::BBBulletinRequest &bulletin) {
    if (!sizingCell_)
        sizingCell_ = ui::make<shell::WUISNotificationCenterCell>(shell::WUISNotificationCenterCell::runtimeClass(),
                                                                  "initWithStyle:reuseIdentifier:"_sel, int64_t{0},
                                                                  std::string("com.ovrin.TTKNotificationCenterUI.sizing"));
    configureCellWithBulletinAppNameIcon(sizingCell_, bulletin, "Sizing", nullptr);
    sizingCell_->layoutIfNeeded();
    sizingCell_->sizeToFit();
    return sizingCell_->bounds().size.height;
}

}  // namespace notifications
