/*
 * Shows one city's name, time, sun times and map dot through views that live in the pager's
 * overlay and map rather than in the tile itself. A new city or a changed time text goes through
 * _loadData, which fills and sizes the labels, chooses between sun times and placeholders, and
 * asks for layout. layoutSubviews then places each text by its baseline below the map. setEasing
 * tilts and fades the same views during a scroll, so layout has to lift their transforms while it
 * sets frames. The container and the map have to be set before the tile gets a superview, because
 * the views are added to them at that moment.
 */
#include "apps/clock/worldclock/city_detail_tile.h"

#include <algorithm>
#include <cmath>

#include "apps/clock/shared/logging.h"
#include "apps/clock/worldclock/city_detail_layout.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/strings.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::complication::DSTFontWithLocalizedSmallCaps;
using platform::runtime::cast;
using platform::runtime::sendSuper;

// T(0, 0, depth) · R(angle about x) · T(0, 0, −depth) · P(−1/160), written
// out: every scroll step tilts each text, and the three general products
// cost far more than the few entries that are not 0 or 1. Each entry is
// worked as the products would work it (single-precision entries,
// double-precision sums from 0), so the result is the same to the bit.
namespace {

// Rounded to single precision here and widened again inside the double sums. A double constant
// would change the last bits of the results.
constexpr float kTiltPerspective = -1.0f / 160;

// The angle's part: every entry but the last row's, which the depth moves.
// A tile's texts turn by one angle at three depths, so its sine and cosine
// are taken once.
CATransform3D tiltForAngle(float angle) {
    // At angle 0 the cosine is 1 and the sine 0, which leaves the identity except for m34 =
    // −0.00625, the perspective term.
    const float p = kTiltPerspective;
    const double c = std::cos(double(angle)), s = std::sin(double(angle));
    // Adding 0.0 looks idle but turns a negative zero into a positive one, as a sum begun from 0
    // does. The same holds for the other sums written this way, so they should not be simplified.
    const float cf = float(c + 0.0), sf = float(0.0 + s);
    CATransform3D t;
    t.m11 = float(c + (1 - c));
    t.m22 = cf;
    t.m23 = sf;
    t.m24 = float(0.0 + double(sf) * p);
    t.m32 = float(0.0 - s);
    t.m33 = cf;
    t.m34 = float(0.0 + double(cf) * p);
    return t;
}

// The cosine is m33, the negated sine m32.
CATransform3D tiltAtDepth(CATransform3D t, float depth) {
    // The matrix arrives by value, so one angle's part can serve several depths. At angle 0 and
    // depth 9 the lift cancels out: m42 is 0, m43 is 9 − 9 = 0 and m44 is 1. At a quarter turn
    // with m32 = 1 and m33 = 0, m42 is 9, m43 is −9 and m44 is 1.05625.
    const float p = kTiltPerspective;
    const double d = depth;
    t.m42 = float(0.0 + d * double(t.m32));
    // Rounded to float before the depth is taken off again, as the stored entry of the first
    // product would be. Folding this into the next line would change the rounding.
    const float lifted = float(0.0 + d * double(t.m33));
    t.m43 = float(0.0 + double(lifted) + -d);
    t.m44 = float(0.0 + double(t.m43) * p + 1.0);
    return t;
}

}  // namespace

CATransform3D TWCCityDetailTiltTransform(float angle, float depth) { return tiltAtDepth(tiltForAngle(angle), depth); }

namespace {

std::shared_ptr<UIFont> commonFont() {
    return UIFont::systemFontOfSizeWeight(TWCCityDetailLayoutConstantsForCurrentDevice().textFontSize,
                                          UIFontWeightMedium);
}

// Only these spellings count as true. "Yes", "True" and an empty text are false.
bool truthy(const std::string &text) {
    return text == "1" || text == "YES" || text == "yes" || text == "true" || text == "TRUE";
}

// A localization can ask for the smaller size, which takes the regular layout from 42 to 38 points
// and the compact one from 37 to 33. This is the upper limit for fitBigTime, not always the size
// shown.
std::shared_ptr<UIFont> bigTimeFont() {
    auto k = TWCCityDetailLayoutConstantsForCurrentDevice();
    bool narrow = truthy(TWCLocalizedString("LARGE_TIME_SMALLER_FONT_FOR_FIT", "0"));
    return UIFont::systemFontOfSizeWeight(narrow ? k.narrowBigTimeFontSize : k.bigTimeFontSize, UIFontWeightRegular);
}

// Null is accepted because the two placeholder labels are created only when a sun time is missing.
void show(const std::shared_ptr<UIView> &v, bool shown) {
    if (v) v->setHidden(!shown);
}

// The text with every font at scale times its size.
platform::ui::QFAttributedString scaledText(const platform::ui::QFAttributedString &text, CGFloat scale) {
    platform::ui::QFAttributedString scaled(text.string());
    for (const auto &run : text.runs()) {
        auto attributes = run.attributes;
        auto it = attributes.find(platform::ui::QFFontAttributeName);
        // A run without a font keeps its attributes as they are. The others are scaled from their
        // own size, so the time and its designator keep their proportion.
        if (it != attributes.end())
            if (auto font = cast<UIFont>(it->second)) it->second = font->fontWithSize(font->pointSize() * scale);
        scaled.addAttributesRange(attributes, run.start, run.length);
    }
    return scaled;
}

// The big time's font, or the largest half-point size of it (the
// designator's font in proportion) whose text fits the width: the text
// engine's digits are wider than those the size was chosen for, so
// "12:37PM" ran past the screen.
CGFloat bigTimeSizeWithin(const platform::ui::QFAttributedString &text, CGFloat full, CGFloat limit) {
    platform::ui::TextLayoutOptions options;
    auto width = [&](CGFloat size) { return platform::ui::measureText(scaledText(text, size / full), options, 0).width; };
    const CGFloat measured = width(full);
    // Besides a text that already fits, this catches values that are not positive, which would
    // spoil the division below. The full size is returned for them.
    if (measured <= limit || measured <= 0 || limit <= 0 || full <= 0) return full;
    const CGFloat least = full / 2;
    // Starts from a proportional guess rounded down to a half point: full 42, limit 150 and
    // measured 170 give 37.06, so 37. The loop then takes off half points while the text is still
    // too wide, since widths need not scale exactly with size. Half the full size is the floor,
    // even for a text that does not fit there.
    CGFloat size = std::max(least, std::floor(full * limit / measured * 2) / 2);
    while (size > least && width(size) > limit) size -= 0.5f;
    return size;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TWCCityDetailProjectionTile) {
    c.method<&TWCCityDetailProjectionTile::initWithFrame>("initWithFrame:");
    c.method<&TWCCityDetailProjectionTile::_loadViews>("_loadViews");
    c.property<&TWCCityDetailProjectionTile::containerView, &TWCCityDetailProjectionTile::setContainerView>(
        "containerView");
    c.property<&TWCCityDetailProjectionTile::mapView, &TWCCityDetailProjectionTile::setMapView>("mapView");
    c.property<&TWCCityDetailProjectionTile::flatCity, &TWCCityDetailProjectionTile::setFlatCity>("flatCity");
    c.method<&TWCCityDetailProjectionTile::setBackgroundColorForState>("setBackgroundColor:forState:");
    c.method<&TWCCityDetailProjectionTile::timeFormatterTextDidChange>("timeFormatterTextDidChange:");
    c.method<&TWCCityDetailProjectionTile::_loadData>("_loadData");
    c.method<&TWCCityDetailProjectionTile::willMoveToSuperview>("willMoveToSuperview:");
    c.method<&TWCCityDetailProjectionTile::layoutSubviews>("layoutSubviews");
    c.method<&TWCCityDetailProjectionTile::setEasing>("setEasing:");
    c.method<&TWCCityDetailProjectionTile::prepareForSnapshot>("prepareForSnapshot");
    c.method<&TWCCityDetailProjectionTile::undoSnapshotPreparation>("undoSnapshotPreparation");
    // Read by name by the app's accessibility bundle.
    c.ivar<&TWCCityDetailProjectionTile::_sunriseTime>("_sunriseTime");
    c.ivar<&TWCCityDetailProjectionTile::_sunsetTime>("_sunsetTime");
}

// The superclass has to set up the view first. _loadViews registers shared_from_this() as an
// observer, which needs an object already owned by a shared pointer, so this work cannot move into
// a constructor.
Id TWCCityDetailProjectionTile::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(KUICTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::blackColor());
    _loadViews();
    return self;
}

TWCCityDetailProjectionTile::~TWCCityDetailProjectionTile() {
    // The overlay keeps the views; a gone tile leaves nothing on screen.
    for (std::shared_ptr<UIView> v : std::initializer_list<std::shared_ptr<UIView>>{
             _name, _time, _sunriseTime, _sunriseNoTime, _sunsetTime, _sunsetNoTime, _mapDot})
        if (v) v->removeFromSuperview();
}

// Creates the views without adding them anywhere; willMoveToSuperview does that. The placeholders
// for missing sun times are left to _ensureSunriseNoTime and _ensureSunsetNoTime.
void TWCCityDetailProjectionTile::_loadViews() {
    const auto k = TWCCityDetailLayoutConstantsForCurrentDevice();
    _mapDot = make<WorldClockMapLocationView>(WorldClockMapLocationView::runtimeClass(),
                                              "initWithFrame:andStrokeWidth:"_sel,
                                              CGRectMake(0, 0, k.mapDotDiameter, k.mapDotDiameter), k.mapDotStrokeWidth);
    _name = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _name->setOpaque(true);
    _name->setTextColor(worldClockPrimaryColor());
    _name->setLineBreakMode(QFLineBreakByTruncatingTail);
    // A long name is tightened and shrunk before it is cut off. The smallest scale is 0.6, so 16
    // points go down to 9.6 at most.
    _name->setAllowsDefaultTighteningForTruncation(true);
    _name->setAdjustsFontSizeToFitWidth(true);
    _name->setMinimumScaleFactor(0.6f);
    _name->setFont(commonFont());

    auto big = bigTimeFont();
    _time = _makeTimeLabel();
    _time->setOpaque(true);
    _time->setTextColor(worldClockPrimaryColor());
    _time->setTimeFontDesignatorFont(big, DSTFontWithLocalizedSmallCaps(big));
    // Only the big time is observed. When its text changes, timeFormatterTextDidChange reloads the
    // tile.
    _time->timeFormatter()->addObserver(shared_from_this());
    // The layers are kept so that setEasing can set their transforms directly at every scroll
    // step.
    _nameLayer = _name->layer();
    _timeLayer = _time->layer();

    auto font = commonFont();
    // Both sun labels put their layers in _sunLayers, which setEasing walks. A sun label left out
    // of it would stay flat while the others tilt.
    for (auto *slot : {&_sunriseTime, &_sunsetTime}) {
        *slot = _makePausedTimeLabel();
        (*slot)->setOpaque(true);
        (*slot)->setTextColor(worldClockSecondaryTextColor());
        (*slot)->setTimeFontDesignatorFont(font, DSTFontWithLocalizedSmallCaps(font));
        _sunLayers.push_back((*slot)->layer());
    }
}

std::shared_ptr<DSTUITimeLabel> TWCCityDetailProjectionTile::_makeTimeLabel() const {
    auto label = DSTUITimeLabel::labelWithOptions(2);
    label->timeFormatter()->setSuppressesDesignatorWhitespace(true);
    label->timeFormatter()->setUseNarrowDesignatorTextForGerman(true);
    return label;
}

std::shared_ptr<DSTUITimeLabel> TWCCityDetailProjectionTile::_makePausedTimeLabel() const {
    auto label = _makeTimeLabel();
    // A sun time shows a fixed date, set as the override date in applySunRows, so it has no need
    // to follow the clock.
    label->setPaused(true);
    return label;
}

// Takes its colour from _sunriseTime, so _loadViews has to run first. The label is sized here,
// once, because layoutSubviews uses its bounds as the size to place.
std::shared_ptr<UILabel> TWCCityDetailProjectionTile::_makeNoSunLabel() const {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(commonFont());
    label->setTextAlignment(QFTextAlignmentRight);
    label->setTextColor(_sunriseTime->textColor());
    label->setText(TWCLocalizedString("NO_SUN_TIME", "--:--"));
    label->sizeToFit();
    return label;
}

// Made on first need, then kept and reused. The new layer joins _sunLayers to tilt with the other
// sun texts. If there is no container yet, willMoveToSuperview adds the label later, in the same
// slot as the time it replaces.
std::shared_ptr<UILabel> TWCCityDetailProjectionTile::_ensureSunriseNoTime() {
    if (!_sunriseNoTime) {
        _sunriseNoTime = _makeNoSunLabel();
        _sunLayers.push_back(_sunriseNoTime->layer());
        if (auto c = containerView()) c->addSubviewAtVignetteSlot(_sunriseNoTime, 2);
    }
    return _sunriseNoTime;
}

std::shared_ptr<UILabel> TWCCityDetailProjectionTile::_ensureSunsetNoTime() {
    if (!_sunsetNoTime) {
        _sunsetNoTime = _makeNoSunLabel();
        _sunLayers.push_back(_sunsetNoTime->layer());
        if (auto c = containerView()) c->addSubviewAtVignetteSlot(_sunsetNoTime, 3);
    }
    return _sunsetNoTime;
}

// A null city is stored, but _loadData returns early for it and the labels keep their last texts.
void TWCCityDetailProjectionTile::setFlatCity(const std::shared_ptr<WorldClockFlatCity> &city) {
    _flatCity = city;
    _loadData();
}

void TWCCityDetailProjectionTile::setBackgroundColorForState(const std::shared_ptr<UIColor> &color, uint64_t state) {
    if (state == 0) setBackgroundColor(color);
}

// A new text can have a new width, as when 9:59 becomes 10:00. The reload ends in a layout pass,
// which fits and places the big time again.
void TWCCityDetailProjectionTile::timeFormatterTextDidChange(const Id &) { _loadData(); }

void TWCCityDetailProjectionTile::applySunRows() {
    if (!_flatCity) return;
    auto info = _flatCity->transitInfo();
    // Missing transit information is treated like two missing dates, so both rows show their
    // placeholders.
    Id rise = info ? info->rise() : nullptr, set = info ? info->set() : nullptr;
    // For any other scheme all four sun labels are hidden, including placeholders left from an
    // earlier city.
    if (_flatCity->sunScheme() != TWCSunSchemeRiseSet) {
        for (auto v : {std::shared_ptr<UIView>(_sunriseTime), std::shared_ptr<UIView>(_sunsetTime),
                       std::shared_ptr<UIView>(_sunriseNoTime), std::shared_ptr<UIView>(_sunsetNoTime)})
            show(v, false);
        return;
    }
    // Leaves one label of each pair visible. A day with a sunrise but no sunset shows the time in
    // the first row and the placeholder in the second. The creating method is passed as a member
    // pointer, so the placeholder is not made unless the date is missing.
    auto row = [&](const std::shared_ptr<DSTUITimeLabel> &time, const Id &date, std::shared_ptr<UILabel> placeholder,
                   std::shared_ptr<UILabel> (TWCCityDetailProjectionTile::*ensure)()) {
        if (date) {
            time->setHidden(false);
            // The date has to be set before sizeToFit, because the resulting bounds are what
            // layoutSubviews places.
            time->timeFormatter()->setOverrideDate(date);
            time->sizeToFit();
            show(placeholder, false);
        } else {
            time->setHidden(true);
            (this->*ensure)()->setHidden(false);
        }
    };
    row(_sunriseTime, rise, _sunriseNoTime, &TWCCityDetailProjectionTile::_ensureSunriseNoTime);
    row(_sunsetTime, set, _sunsetNoTime, &TWCCityDetailProjectionTile::_ensureSunsetNoTime);
}

void TWCCityDetailProjectionTile::_loadData() {
    if (!_flatCity) return;
    _name->setText(_flatCity->name());
    // Restores the natural width, which layoutSubviews may have cut down for an earlier pass.
    _name->sizeToFit();
    const std::string zone = _flatCity->timeZone();
    // The zone is set before applySunRows, which sizes the sun labels from texts that depend on
    // it.
    for (auto &label : {_time, _sunriseTime, _sunsetTime}) label->timeFormatter()->setTimeZone(zone);
    applySunRows();
    // A tile prepared for a snapshot keeps its time texts hidden.
    if (_preparedForSnapshot)
        for (auto v : {std::shared_ptr<UIView>(_time), std::shared_ptr<UIView>(_sunriseTime),
                       std::shared_ptr<UIView>(_sunsetTime), std::shared_ptr<UIView>(_sunriseNoTime),
                       std::shared_ptr<UIView>(_sunsetNoTime)})
            show(v, false);
    setNeedsLayout();
}

// A tile taken off its superview hides its views but leaves them in the overlay and on the map.
// They are removed in the destructor.
void TWCCityDetailProjectionTile::willMoveToSuperview(const Id &superview) {
    if (!superview) {
        for (auto v : {std::shared_ptr<UIView>(_name), std::shared_ptr<UIView>(_time),
                       std::shared_ptr<UIView>(_sunriseTime), std::shared_ptr<UIView>(_sunriseNoTime),
                       std::shared_ptr<UIView>(_sunsetTime), std::shared_ptr<UIView>(_sunsetNoTime),
                       std::shared_ptr<UIView>(_mapDot)})
            show(v, false);
        return;
    }
    if (auto c = containerView()) {
        // The slot numbers are shared with layoutSubviews, which uses them as indexes into
        // vignetteList: 0 name, 1 time, 2 sunrise, 3 sunset. Changing one place alone would put a
        // text in one slot and convert its frame for another.
        c->addSubviewAtVignetteSlot(_name, 0);
        _name->setHidden(false);
        c->addSubviewAtVignetteSlot(_time, 1);
        _time->setHidden(_preparedForSnapshot);
        c->addSubviewAtVignetteSlot(_sunriseTime, 2);
        if (_sunriseNoTime) c->addSubviewAtVignetteSlot(_sunriseNoTime, 2);
        c->addSubviewAtVignetteSlot(_sunsetTime, 3);
        if (_sunsetNoTime) c->addSubviewAtVignetteSlot(_sunsetNoTime, 3);
    }
    if (auto map = mapView()) {
        // In front of the other pages' dots, as the texts are in their slots.
        if (_mapDot->superview() == map) map->bringSubviewToFront(_mapDot);
        else map->addSubview(_mapDot);
        _mapDot->setHidden(false);
    }
}

// A frame set on a transformed view describes its transformed box, so size and position would come
// out wrong during a scroll. The block therefore runs with the identity transform. Without a view
// the block still runs, with nothing to save.
void TWCCityDetailProjectionTile::_layoutViewBySavingTransformWithLayoutBlock(const std::shared_ptr<UIView> &view,
                                                                             const std::function<void()> &block) {
    if (!view) {
        if (block) block();
        return;
    }
    CGAffineTransform saved = view->transform();
    // The texts' tilt has perspective, which the 2-D transform alone would
    // drop: a page laid out part way through a scroll showed its texts flat
    // until the next step.
    const CATransform3D full = view->layer()->transform();
    view->setTransform(CGAffineTransformIdentity);
    if (block) block();
    // The 2-D transform goes back first and the full one after it, because the first write
    // replaces the layer's transform. An affine transform is complete after the first write.
    view->setTransform(saved);
    if (!CATransform3DIsAffine(full)) view->layer()->setTransform(full);
}

// Positions are worked out from B, the bottom edge of the map. In the regular layout the baselines
// lie 16, 51, 71.5 and 92 points below it, in the compact one 14.5, 46, 64 and 82. Without both
// the container and the map nothing is placed.
void TWCCityDetailProjectionTile::layoutSubviews() {
    TTALogForCategory(TTALoggingCategoryCityClocksApp)
        .debug("Laying out subviews for city named %@", _flatCity ? _flatCity->name() : std::string("(null)"));
    auto container = containerView();
    auto map = mapView();
    if (!container || !map) return;
    const auto k = TWCCityDetailLayoutConstantsForCurrentDevice();
    const bool rtl = container->_shouldReverseLayoutDirection();
    const CGFloat W = container->bounds().size.width;
    const CGFloat B = CGRectGetMaxY(map->frame());
    const auto &slots = container->vignetteList();

    _layoutViewBySavingTransformWithLayoutBlock(_mapDot, [&] {
        if (_flatCity) map->positionLocationViewForLocation(_mapDot, _flatCity->worldMapCoordinates());
    });
    // A text's frame, worked out in the overlay, set in its slot.
    auto place = [&](const std::shared_ptr<UILabel> &label, size_t slot, CGSize size, bool leading, CGFloat baseline) {
        _layoutViewBySavingTransformWithLayoutBlock(label, [&] {
            // The size goes in before the frame is computed, because TWCLastLineBaseline reads the
            // height from the bounds.
            CGRect bounds = label->bounds();
            bounds.size = size;
            label->setBounds(bounds);
            // The comparison swaps sides for right-to-left layouts. With W 156, a width of 40 and
            // a margin of 1, a leading text starts at 1, or at 115 when reversed; the sun rows do
            // the opposite.
            CGFloat x = leading != rtl ? k.sideMargin : W - size.width - k.sideMargin;
            // Subtracting the label's own baseline puts the text's baseline on the line, whatever
            // the font. With B 100, an offset of 16 and a baseline 16 below the label's top, the
            // label starts at 100.
            CGRect frame = CGRectMake(x, B + baseline - TWCLastLineBaseline(label), size.width, size.height);
            if (slot < slots.size()) frame = container->convertRectToView(frame, slots[slot]);
            label->setFrame(frame);
        });
    };
    CGSize nameSize = _name->bounds().size;
    nameSize.width = std::min<CGFloat>(nameSize.width, std::max<CGFloat>(0, W - 2 * k.sideMargin));
    place(_name, 0, nameSize, true, k.nameBaselineOffset);
    // Has to come before the time is measured below, since it may change the font.
    fitBigTime(std::max<CGFloat>(0, W - 2 * k.sideMargin));
    // Measured, not sized to fit: a frame set through the tilt of a page
    // far over left the time no size once the page came to rest.
    place(_time, 1, _time->sizeThatFits(CGSizeZero), true, k.nameBaselineOffset + k.bigTimeBaselineOffset);
    std::shared_ptr<UILabel> sunrise = _sunriseTime;
    // The placeholder is placed when the time is hidden and a placeholder exists; otherwise the
    // time label itself is used.
    if (_sunriseTime->isHidden() && _sunriseNoTime) sunrise = _sunriseNoTime;
    place(sunrise, 2, sunrise->bounds().size, false, k.nameBaselineOffset + k.bigTimeBaselineOffset + k.sunRowPitch);
    std::shared_ptr<UILabel> sunset = _sunsetTime;
    if (_sunsetTime->isHidden() && _sunsetNoTime) sunset = _sunsetNoTime;
    place(sunset, 3, sunset->bounds().size, false,
          k.nameBaselineOffset + k.bigTimeBaselineOffset + 2 * k.sunRowPitch);
}

void TWCCityDetailProjectionTile::fitBigTime(CGFloat limit) {
    auto text = _time->attributedText();
    if (!text) return;
    // Measured at the full size, so that a narrower time grows back.
    auto big = bigTimeFont();
    const CGFloat current = _time->font() ? _time->font()->pointSize() : big->pointSize();
    // The text is first scaled back to full size: a time now at 38 points with a full size of 42
    // is enlarged by 42/38. Measuring it as shown would let the size shrink but not grow.
    const CGFloat size = bigTimeSizeWithin(scaledText(*text, big->pointSize() / current), big->pointSize(), limit);
    // An unchanged size leaves the font alone, so repeated layout passes do not set it again.
    if (size == current) return;
    auto font = big->fontWithSize(size);
    _time->setTimeFontDesignatorFont(font, DSTFontWithLocalizedSmallCaps(font));
}

// An easing of 0 means at rest: no turn, full opacity and a full-size dot. The sign sets the
// direction of the tilt, while fading and scaling use the magnitude. A value that is not finite
// counts as 1, which hides everything instead of passing NaN on to the layers.
void TWCCityDetailProjectionTile::setEasing(float easing) {
    // Easing arrives for every scroll step, whatever it holds.
    const double e = std::isfinite(easing) ? double(easing) : 1.0;
    // An easing of 1 turns the texts by −72 degrees, 0.8 of a quarter turn.
    const float angle = float(e * (-M_PI / 2) * 0.8);
    const CATransform3D turned = tiltForAngle(angle);
    if (_nameLayer) _nameLayer->setTransform(tiltAtDepth(turned, 9.5f));
    if (_timeLayer) _timeLayer->setTransform(tiltAtDepth(turned, 22.5f));
    // The sun texts share one depth, so one transform.
    const CATransform3D sunTilt = tiltAtDepth(turned, 9.0f);
    for (const auto &layer : _sunLayers) layer->setTransform(sunTilt);
    const double magnitude = std::fabs(e);
    // Full opacity holds up to a magnitude of 0.375; from there it falls in a line, to 0.8 at 0.5
    // and 0 at 1.
    const float alpha = float(std::clamp(1.6 - 1.6 * magnitude, 0.0, 1.0));
    for (UIView *v : {static_cast<UIView *>(_name.get()), static_cast<UIView *>(_time.get()),
                      static_cast<UIView *>(_sunriseTime.get()), static_cast<UIView *>(_sunriseNoTime.get()),
                      static_cast<UIView *>(_sunsetTime.get()), static_cast<UIView *>(_sunsetNoTime.get()),
                      static_cast<UIView *>(_mapDot.get())})
        if (v) v->setAlpha(alpha);
    // The dot shrinks from the first step, to 0.75 at a magnitude of 0.25. The maximum stops a
    // magnitude above 1 from giving a negative scale, which would mirror the dot.
    const float scale = float(std::max(0.0, 1 - magnitude));
    _mapDot->setTransform(CGAffineTransformMakeScale(scale, scale));
}

// Hides the texts that show times and leaves the name and the map dot. The flag makes _loadData
// and willMoveToSuperview respect this until it is undone.
void TWCCityDetailProjectionTile::prepareForSnapshot() {
    if (_preparedForSnapshot) return;
    for (auto v : {std::shared_ptr<UIView>(_time), std::shared_ptr<UIView>(_sunriseTime),
                   std::shared_ptr<UIView>(_sunriseNoTime), std::shared_ptr<UIView>(_sunsetTime),
                   std::shared_ptr<UIView>(_sunsetNoTime)})
        show(v, false);
    _preparedForSnapshot = true;
}

void TWCCityDetailProjectionTile::undoSnapshotPreparation() {
    // Without a preparation to undo nothing is shown, so views hidden for another reason stay
    // hidden.
    if (!_preparedForSnapshot) return;
    _preparedForSnapshot = false;
    _time->setHidden(false);
    // Only the sun labels the city's sun calls for come back.
    applySunRows();
}

}  // namespace apps
