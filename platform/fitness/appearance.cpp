/*
 * Supplies the look of the fitness screens: metric colours, font variants, tiles, small drawn
 * images, fonts fitted to a space, and the screen shown when tracking is off. The shared colour
 * sets are built on first use and stay for the life of the process, so their callers hold the same
 * objects. In a tile, touches and easing choose a state number, and applyState() turns that state
 * into a background unless a background view is set. The rounded images come from a cache guarded
 * by a mutex, while the text fitting shrinks a font step by step and returns it as a text
 * attribute.
 */
#include "platform/fitness/appearance.h"

#include <mutex>

#include "platform/base/format.h"
#include "platform/healthui/rings.h"

namespace platform::fitness {

using namespace runtime::literals;
using namespace ui;

namespace {

std::shared_ptr<UIColor> rgb(float r, float g, float b) { return UIColor::colorWithRedGreenBlueAlpha(r, g, b, 1); }

// Takes the gradient from the health ring's own colours, the bottom one as the dark end and the
// top one as the light end; only the text colour is chosen here.
std::shared_ptr<VUZOMetricColors> ringSet(int64_t ring, std::shared_ptr<UIColor> text) {
    auto c = healthui::ringColorsForType(ring);
    return VUZOMetricColors::make(std::move(text), c.bottom, c.top);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(VUZOGradient) {
    c.property<&VUZOGradient::startColor>("startColor");
    c.property<&VUZOGradient::endColor>("endColor");
}

// Makes the colour sets reachable by selector. The colours are registered with getters only, and
// make() is not in the table, so it is called from C++ alone.
PLATFORM_RUNTIME_REGISTER(VUZOMetricColors) {
    c.classMethod<&VUZOMetricColors::energyColors>("energyColors");
    c.classMethod<&VUZOMetricColors::briskColors>("briskColors");
    c.classMethod<&VUZOMetricColors::sedentaryColors>("sedentaryColors");
    c.classMethod<&VUZOMetricColors::distanceColors>("distanceColors");
    c.classMethod<&VUZOMetricColors::elapsedTimeColors>("elapsedTimeColors");
    c.classMethod<&VUZOMetricColors::metricColorsForGoalTypeIdentifier>("metricColorsForGoalTypeIdentifier:");
    c.classMethod<&VUZOMetricColors::systemGrayTextColor>("systemGrayTextColor");
    c.classMethod<&VUZOMetricColors::newGradientForStartColorEndColor>("newGradientForStartColor:endColor:");
    c.property<&VUZOMetricColors::nonGradientTextColor>("nonGradientTextColor");
    c.property<&VUZOMetricColors::gradientDarkColor>("gradientDarkColor");
    c.property<&VUZOMetricColors::gradientLightColor>("gradientLightColor");
    c.property<&VUZOMetricColors::adjustmentButtonBackgroundColor>("adjustmentButtonBackgroundColor");
    c.property<&VUZOMetricColors::buttonDisabledTextColor>("buttonDisabledTextColor");
}

// Builds a set from three colours and derives the two button colours from them. Text and dark must
// not be null, as both are dereferenced.
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::make(std::shared_ptr<UIColor> text, std::shared_ptr<UIColor> dark,
                                                         std::shared_ptr<UIColor> light) {
    auto m = std::make_shared<VUZOMetricColors>();
    // The derived colours come first: the moves below leave text and dark empty.
    m->button_ = dark->colorWithAlphaComponent(0.3f);
    m->disabled_ = text->colorWithAlphaComponent(0.45f);
    m->text_ = std::move(text);
    m->dark_ = std::move(dark);
    m->light_ = std::move(light);
    return m;
}

// The set is made once, on the first call, and the language makes that initialisation thread-safe.
// The pointer is never deleted, so the colours stay valid even while other statics are destroyed
// at exit. The four sets below work the same way.
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::energyColors() {
    static auto *s = new std::shared_ptr<VUZOMetricColors>(ringSet(0, rgb(0.98f, 0.07f, 0.31f)));
    return *s;
}
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::briskColors() {
    static auto *s = new std::shared_ptr<VUZOMetricColors>(ringSet(1, rgb(0.65f, 1.0f, 0.0f)));
    return *s;
}
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::sedentaryColors() {
    static auto *s = new std::shared_ptr<VUZOMetricColors>(ringSet(2, rgb(0.1f, 0.92f, 0.98f)));
    return *s;
}
// Distance and elapsed time have no ring to borrow from, so their colours are given directly, in
// make()'s order: text, dark, light.
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::distanceColors() {
    static auto *s = new std::shared_ptr<VUZOMetricColors>(make(rgb(0.0f, 0.85f, 0.98f), rgb(0.0f, 0.6f, 0.9f), rgb(0.3f, 0.9f, 1.0f)));
    return *s;
}
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::elapsedTimeColors() {
    static auto *s = new std::shared_ptr<VUZOMetricColors>(make(rgb(1.0f, 0.9f, 0.0f), rgb(0.95f, 0.75f, 0.0f), rgb(1.0f, 0.95f, 0.3f)));
    return *s;
}

// Type 1 is distance and type 2 elapsed time; every other value, unknown ones included, gets the
// energy colours.
std::shared_ptr<VUZOMetricColors> VUZOMetricColors::metricColorsForGoalTypeIdentifier(int64_t goalType) {
    switch (goalType) {
        case 1: return distanceColors();
        case 2: return elapsedTimeColors();
        default: return energyColors();
    }
}

std::shared_ptr<UIColor> VUZOMetricColors::systemGrayTextColor() {
    // Colour components run from 0 to 1, so the 8-bit values are divided by 255: 142 becomes about
    // 0.557.
    return UIColor::colorWithRedGreenBlueAlpha(142 / 255.0f, 142 / 255.0f, 147 / 255.0f, 1);
}

std::shared_ptr<VUZOGradient> VUZOMetricColors::newGradientForStartColorEndColor(const std::shared_ptr<UIColor> &start,
                                                                                 const std::shared_ptr<UIColor> &end) {
    return std::make_shared<VUZOGradient>(start, end);
}

// ---- fonts ----

std::shared_ptr<UIFont> fontWithFeature(const std::shared_ptr<UIFont> &font, int64_t type, int64_t selector) {
    // A null font passes through as null, which the feature helpers below rely on.
    if (!font) return nullptr;
    // A feature is a small dictionary of type and selector, and the descriptor attribute takes an
    // array of them, hence the nesting.
    runtime::QFDictionary::Entries feature{
        {UIFontFeatureTypeIdentifierKey, std::make_shared<runtime::QFNumber>(type)},
        {UIFontFeatureSelectorIdentifierKey, std::make_shared<runtime::QFNumber>(selector)}};
    runtime::QFDictionary::Entries attributes{
        {UIFontDescriptorFeatureSettingsAttribute, arrayOf({std::make_shared<runtime::QFDictionary>(std::move(feature))})}};
    auto descriptor = font->fontDescriptor()->fontDescriptorByAddingAttributes(
        std::make_shared<runtime::QFDictionary>(std::move(attributes)));
    // The original point size is passed on, so only the feature changes and not the size of the
    // text.
    return UIFont::fontWithDescriptorSize(descriptor, font->pointSize());
}

std::shared_ptr<UIFont> fu_sausageFontOfSize(CGFloat size) { return UIFont::systemFontOfSizeWeight(size, UIFontWeightSemibold); }

// Without centred colons the plain font comes back with no feature added.
std::shared_ptr<UIFont> fu_sausageFontOfSizeCenteredColons(CGFloat size, bool centeredColons) {
    auto f = fu_sausageFontOfSize(size);
    return centeredColons ? fontWithFeature(f, 35, 3) : f;
}

// This and the next helper use the same feature type as the centred colons and differ only in the
// selector.
std::shared_ptr<UIFont> fu_shortSlashFont(const std::shared_ptr<UIFont> &font) { return fontWithFeature(font, 35, 1); }
std::shared_ptr<UIFont> fu_fontWithStraightSidedNumbers(const std::shared_ptr<UIFont> &font) { return fontWithFeature(font, 35, 2); }

std::shared_ptr<UIFont> fu_bodyShortFont() { return UIFont::preferredFontForTextStyle(ui::UIFontTextStyleBody); }
// Borrows only the size of the body style, so emphasised text matches the body text beside it;
// weight and face come from the system font.
std::shared_ptr<UIFont> fu_bodyEmphasizeFont() {
    return UIFont::systemFontOfSizeWeight(fu_bodyShortFont()->pointSize(), ui::UIFontWeightSemibold);
}
std::shared_ptr<UIFont> fu_mediumFontOfSize(CGFloat size) { return UIFont::systemFontOfSizeWeight(size, ui::UIFontWeightMedium); }

// ---- tiles ----

PLATFORM_RUNTIME_REGISTER(VUZOTileView) {
    c.method<&VUZOTileView::initWithFrame>("initWithFrame:");
    c.method<&VUZOTileView::setBackgroundColorForState>("setBackgroundColor:forState:");
    c.method<&VUZOTileView::backgroundColorForState>("backgroundColorForState:");
    c.property<&VUZOTileView::tileState, &VUZOTileView::setTileState>("tileState");
    c.property<&VUZOTileView::darkeningView>("darkeningView");
    c.property<&VUZOTileView::backgroundView, &VUZOTileView::setBackgroundView>("backgroundView");
    c.method<&VUZOTileView::setEasing>("setEasing:");
    c.method<&VUZOTileView::layoutSubviews>("layoutSubviews");
    c.method<&VUZOTileView::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&VUZOTileView::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&VUZOTileView::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
}

// The superclass sets the frame first, because the darkening view takes its size from bounds().
// setEasing() and layoutSubviews() use that view without a null check, so a tile must be
// initialised here before either runs.
Id VUZOTileView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    darkening_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds());
    darkening_->setBackgroundColor(UIColor::blackColor());
    // Otherwise the darkening view, which lies over the whole tile, would take the touches meant
    // for the tile and its content.
    darkening_->setUserInteractionEnabled(false);
    darkening_->setAlpha(0);
    darkening_->setHidden(true);
    addSubview(darkening_);
    return self;
}

// Colours are stored per state and the current one is applied again, so setting the colour of the
// state now showing takes effect at once.
void VUZOTileView::setBackgroundColorForState(const std::shared_ptr<UIColor> &color, int64_t state) {
    colors_[state] = color;
    applyState();
}

// A state with no colour gives null, and applyState() then clears the tile's background colour.
std::shared_ptr<UIColor> VUZOTileView::backgroundColorForState(int64_t state) const {
    auto it = colors_.find(state);
    return it == colors_.end() ? nullptr : it->second;
}

void VUZOTileView::setTileState(int64_t state) {
    if (state == state_) return;
    state_ = state;
    applyState();
}

// A background view wins over the state colours. They stay in the map, so removing the view brings
// back the colour of the current state.
void VUZOTileView::applyState() {
    if (background_) {
        setBackgroundColor(nullptr);
        return;
    }
    setBackgroundColor(backgroundColorForState(state_));
}

void VUZOTileView::setBackgroundView(const std::shared_ptr<UIView> &view) {
    // Setting the same view again must stop here, or it would be taken out and put back for
    // nothing.
    if (view == background_) return;
    if (background_) background_->removeFromSuperview();
    background_ = view;
    if (view) {
        view->setFrame(bounds());
        // Index 0 puts it beneath the tile's content and the darkening view.
        insertSubviewAtIndex(view, 0);
    }
    // Runs after background_ has changed, since applyState() looks at it to choose between
    // clearing and colouring.
    applyState();
}

// Darkens the tile as easing falls: 1 gives no darkening, 0.5 an alpha of 0.3, and 0 the full 0.6.
// Values outside 0 to 1 are clamped.
void VUZOTileView::setEasing(float easing) {
    easing_ = std::clamp(easing, 0.0f, 1.0f);
    float dark = (1 - easing_) * 0.6f;
    darkening_->setAlpha(dark);
    // A view too faint to see is hidden outright; the small threshold absorbs rounding near full
    // easing.
    darkening_->setHidden(dark <= 0.001f);
    // State 0 is a tile under a finger, so easing leaves it alone, and the end of the touch picks
    // the state. Otherwise 1 means full easing and 2 anything less.
    if (state_ != 0) setTileState(easing_ < 1 ? 2 : 1);
}

void VUZOTileView::layoutSubviews() {
    runtime::sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    if (background_) background_->setFrame(b);
    darkening_->setFrame(b);
    // Subviews added since the last layout would lie above the darkening and stay bright, so it is
    // raised again on each pass.
    bringSubviewToFront(darkening_);
}

// The tile shows the touch and passes it on, so the layout holding it
// hears the tap.
void VUZOTileView::touchesBeganWithEvent(const Id &touches, const Id &event) {
    setTileState(0);
    runtime::sendSuper<void(Id, Id)>(ui::UIView::runtimeClass(), this, "touchesBegan:withEvent:"_sel, touches, event);
}
void VUZOTileView::touchesEndedWithEvent(const Id &touches, const Id &event) {
    // Easing may have changed during the touch without changing the state, so the resting state is
    // worked out afresh instead of restoring an earlier one.
    setTileState(easing_ < 1 ? 2 : 1);
    runtime::sendSuper<void(Id, Id)>(ui::UIView::runtimeClass(), this, "touchesEnded:withEvent:"_sel, touches, event);
}
void VUZOTileView::touchesCancelledWithEvent(const Id &touches, const Id &event) {
    // A cancelled touch needs the same reset: setEasing() skips state 0, so the tile would
    // otherwise look pressed until the next touch ended.
    setTileState(easing_ < 1 ? 2 : 1);
    runtime::sendSuper<void(Id, Id)>(ui::UIView::runtimeClass(), this, "touchesCancelled:withEvent:"_sel, touches, event);
}

// ---- images ----

namespace {

// Runs draw in a temporary image context that is not opaque, so untouched areas stay transparent.
// Scale 0 means the screen's own scale. The image has to be taken before the context ends, and
// without a context draw is skipped.
std::shared_ptr<UIImage> drawn(CGSize size, const std::function<void(CGContextRef)> &draw) {
    UIGraphicsBeginImageContextWithOptions(size, false, 0);
    if (CGContextRef c = UIGraphicsGetCurrentContext()) draw(c);
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

}  // namespace

std::shared_ptr<UIImage> VUZOGenerateRoundedCornerImage(const std::shared_ptr<UIColor> &color, CGSize size) {
    // Written as a negated comparison so that a NaN size is refused along with zero and negative
    // ones.
    if (!color || !(size.width > 0) || !(size.height > 0)) return nullptr;
    // Tiles ask for the same few images over and over.
    static std::mutex mutex;
    static auto *cache = new std::map<std::string, std::shared_ptr<UIImage>>;
    std::string key = platform::format("%s %s", color->hexString(), QFStringFromCGSize(size));
    // Held through the drawing too, so two threads asking for the same new image do not both draw
    // it, and the map is never read while it changes.
    std::lock_guard lock(mutex);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
    auto image = drawn(size, [&](CGContextRef) {
        color->setFill();
        UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRectMake(0, 0, size.width, size.height), kVUZOTileCornerRadius)
            ->fill();
    });
    // The whole cache is dropped instead of single entries. The test comes before the insertion,
    // so the map can reach 65 images, and the next new one then starts it over. Images already
    // handed out live on through their shared pointers.
    if (cache->size() > 64) cache->clear();
    (*cache)[key] = image;
    return image;
}

// The image is one point square, so on a screen of scale 2 it holds 2 by 2 pixels. It is drawn
// afresh on each call.
std::shared_ptr<UIImage> vuzo_pixelImageWithColor(const std::shared_ptr<UIColor> &color) {
    if (!color) return nullptr;
    return drawn(CGSizeMake(1, 1), [&](CGContextRef) {
        color->setFill();
        UIRectFill(CGRectMake(0, 0, 1, 1));
    });
}

// ---- fitting text ----

std::map<std::string, Id> VUZOComputeAttributesToFitStringsOnSingleLineWithMaximumWidthAndMinimumFontSize(
    const std::vector<std::string> &strings, const std::shared_ptr<UIFont> &font, CGFloat minimumFontSize,
    CGFloat maxWidth) {
    // Without a font the map is empty, so the caller gets no font attribute at all.
    if (!font) return {};
    // One string that is too wide rejects the size for all of them, so they end up sharing one
    // font. An empty list fits at once.
    auto fits = [&](const std::shared_ptr<UIFont> &f) {
        TextLayoutOptions o;
        o.font = f;
        for (const std::string &s : strings)
            if (measureText(QFAttributedString(s), o, 0).width > maxWidth) return false;
        return true;
    };
    std::shared_ptr<UIFont> chosen = font;
    // Tries the font's own size first, then half a point less each time. From 17 with a minimum of
    // 12.25 the last try is 12.5. When nothing fits, the last size tried is kept, so the text can
    // still be wider than maxWidth.
    for (CGFloat size = font->pointSize(); size >= minimumFontSize; size -= 0.5f) {
        chosen = font->fontWithSize(size);
        if (fits(chosen)) break;
    }
    // Matters when the font starts out below the minimum: the loop then never runs, and the font
    // is raised to the minimum.
    if (chosen->pointSize() < minimumFontSize) chosen = font->fontWithSize(minimumFontSize);
    return {{QFFontAttributeName, chosen}};
}

std::map<std::string, Id> VUZOComputeAttributesToFitStringsInRectangle(const std::vector<std::string> &strings,
                                                                      const std::shared_ptr<UIFont> &font, CGSize size) {
    if (!font) return {};
    // Here the strings may wrap at words over any number of lines. Each is measured against the
    // whole rectangle by itself; their heights are not added up.
    auto fits = [&](const std::shared_ptr<UIFont> &f) {
        TextLayoutOptions o;
        o.font = f;
        o.numberOfLines = 0;
        o.lineBreakMode = ui::QFLineBreakByWordWrapping;
        for (const std::string &s : strings) {
            CGSize m = measureText(QFAttributedString(s), o, size.width);
            if (m.width > size.width || m.height > size.height) return false;
        }
        return true;
    };
    std::shared_ptr<UIFont> chosen = font;
    // Down to half the size, in half points.
    for (CGFloat pt = font->pointSize(); pt >= font->pointSize() / 2; pt -= 0.5f) {
        // A 20-point font is tried at 20, 19.5 and so on down to 10. If none fits, the 10-point
        // font is returned and the text may overflow.
        chosen = font->fontWithSize(pt);
        if (fits(chosen)) break;
    }
    return {{QFFontAttributeName, chosen}};
}

// ---- tracking off ----

PLATFORM_RUNTIME_REGISTER(VUZOAppDisabledViewController) {
    c.method<&VUZOAppDisabledViewController::initWithAppNameDisabledReason>("initWithAppName:disabledReason:");
    c.property<&VUZOAppDisabledViewController::appName>("appName");
    c.property<&VUZOAppDisabledViewController::disabledReason>("disabledReason");
    c.method<&VUZOAppDisabledViewController::loadView>("loadView");
}

Id VUZOAppDisabledViewController::initWithAppNameDisabledReason(const std::string &appName, int64_t reason) {
    // init is sent through the runtime, and the name and reason are stored after it has run.
    Id self = runtime::send<Id>(this, "init"_sel);
    appName_ = appName;
    reason_ = reason;
    return self;
}

// Builds the black screen with the app's name above a short explanation. The name is read here, so
// it must be set before the view loads. The explanation is the same for every disabled reason.
void VUZOAppDisabledViewController::loadView() {
    CGRect screen = UIScreen::mainScreen()->bounds();
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
    v->setBackgroundColor(UIColor::blackColor());
    // Both labels keep 8 points free on each side, hence the width less 16. The title ends at 52
    // and the explanation starts at 60.
    auto title = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(8, 30, screen.size.width - 16, 22));
    title->setText(appName_);
    title->setFont(UIFont::systemFontOfSizeWeight(17, UIFontWeightSemibold));
    title->setTextColor(UIColor::whiteColor());
    title->setTextAlignment(QFTextAlignmentCenter);
    auto reason = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(8, 60, screen.size.width - 16, 80));
    reason->setText("Fitness tracking is off. Turn it on in Privacy settings.");
    // Zero lines means no limit, so the sentence can wrap within the label's 80 points of height.
    reason->setNumberOfLines(0);
    reason->setFont(UIFont::systemFontOfSize(14));
    reason->setTextColor(UIColor::lightGrayColor());
    reason->setTextAlignment(QFTextAlignmentCenter);
    v->addSubview(title);
    v->addSubview(reason);
    setView(v);
}

}  // namespace platform::fitness
