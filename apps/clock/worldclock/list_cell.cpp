/*
 * Draws one row of the city list. The time label is a subview of the cell, while the name and the
 * day line are handed to the content view, whose drawRect places them and paints them over a
 * rounded platter. A new name or day line therefore asks the content view for a redraw, and a new
 * time asks the cell for a layout pass. Both paths place text by baselines added up from the same
 * constants, which are chosen by device size, so the three lines stay in step.
 */
#include "apps/clock/worldclock/list_cell.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include "apps/clock/shared/support.h"
#include "apps/clock/worldclock/strings.h"
#include "platform/complication/world_clock.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

const std::shared_ptr<UIColor> &platterColor() {
    static const auto *c = new std::shared_ptr<UIColor>(UIColor::colorWithRedGreenBlueAlpha(0.2f, 0.12f, 0.0f, 1.0f));
    return *c;
}

bool rightToLeft() { return UIApplication::userInterfaceLayoutDirectionIsRightToLeft(); }

// Every letter of the text is of the Arabic script (blanks aside).
bool entirelyArabic(const std::string &text) {
    // Walks whole code points, so a letter made of two UTF-16 units is judged once. Blanks do not
    // set the flag, so an empty or blank text gives false. So does a digit or a hyphen, whose
    // script is Common.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    bool any = false;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) continue;
        UErrorCode status = U_ZERO_ERROR;
        if (uscript_getScript(c, &status) != USCRIPT_ARABIC) return false;
        any = true;
    }
    return any;
}

bool sameValue(const Id &a, const Id &b) { return a == b || (a && b && a->isEqual(*b)); }

// Equal strings are not enough: the runs must match in place, length and attributes, so a change
// of marking alone counts as new text. The attribute counts are compared first, so finding each
// key of one run in the other proves the two sets equal.
bool sameText(const std::shared_ptr<QFAttributedString> &a, const std::shared_ptr<QFAttributedString> &b) {
    if (a == b) return true;
    if (!a || !b || a->string() != b->string() || a->runs().size() != b->runs().size()) return false;
    for (size_t i = 0; i < a->runs().size(); ++i) {
        const auto &ra = a->runs()[i], &rb = b->runs()[i];
        if (ra.start != rb.start || ra.length != rb.length || ra.attributes.size() != rb.attributes.size()) return false;
        for (const auto &[key, value] : ra.attributes) {
            auto it = rb.attributes.find(key);
            if (it == rb.attributes.end() || !sameValue(value, it->second)) return false;
        }
    }
    return true;
}

// The distance from a label's top to its last line's baseline.
CGFloat lastBaseline(const std::shared_ptr<UILabel> &label) {
    // A label 20 high with its baseline 5 above the bottom gives 15. Callers subtract this from
    // the baseline they want to get the label's top.
    return label->bounds().size.height - label->_baselineOffsetFromBottom();
}

// Paints a label by hand into the current context, hidden or not. The origin moves to the label's
// frame because drawRect works in the label's own coordinates, and the restore keeps that shift
// away from whatever is drawn next.
void drawLabel(const std::shared_ptr<UILabel> &label, CGRect rect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    cairo_save(c->cr);
    cairo_translate(c->cr, label->frame().origin.x, label->frame().origin.y);
    label->drawRect(rect);
    cairo_restore(c->cr);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(_WorldClockListCellRenderedContent) {
    c.method<&_WorldClockListCellRenderedContent::initWithFrame>("initWithFrame:");
    c.method<&_WorldClockListCellRenderedContent::setBounds>("setBounds:");
    c.method<&_WorldClockListCellRenderedContent::setFrame>("setFrame:");
    c.method<&_WorldClockListCellRenderedContent::drawRect>("drawRect:");
    c.property<&_WorldClockListCellRenderedContent::cityLabel, &_WorldClockListCellRenderedContent::setCityLabel>(
        "cityLabel");
    c.property<&_WorldClockListCellRenderedContent::dayDifferenceLabel,
               &_WorldClockListCellRenderedContent::setDayDifferenceLabel>("dayDifferenceLabel");
}

Id _WorldClockListCellRenderedContent::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setOpaque(false);
    return self;
}

// The labels are painted by this view's drawRect, so changing one shows only after this view is
// asked to draw again.
void _WorldClockListCellRenderedContent::_redraw() {
    ++_requests;
    setNeedsDisplay();
}

void _WorldClockListCellRenderedContent::setBounds(CGRect b) {
    if (b == bounds()) return;
    UIView::setBounds(b);
    _redraw();
}

void _WorldClockListCellRenderedContent::setFrame(CGRect f) {
    // layoutSubviews sets the frame on each pass; stopping here on an equal one spares the row a
    // repaint.
    if (f == frame()) return;
    UIView::setFrame(f);
    _redraw();
}

void _WorldClockListCellRenderedContent::drawRect(CGRect r) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    const auto &k = _constants;
    cairo_save(c->cr);
    // The background goes down first, so the margins and the corners outside the rounded platter
    // are painted too.
    worldClockBackgroundColor()->setFill();
    UIRectFill(r);
    cairo_restore(c->cr);

    auto city = cityLabel();
    // Declared outside the branch because the day line takes its left edge and width from it;
    // without a city label both are zero.
    CGRect cityFrame{};
    if (city) {
        CGFloat width = r.size.width - 2 * k.horizontalTextPadding;
        CGFloat height = city->bounds().size.height;
        // As the width is the row less both paddings, the two directions agree: a row of 156 with
        // padding 6 gives 156 - 144 - 6 = 6.
        CGFloat left = rightToLeft() ? r.size.width - width - k.horizontalTextPadding : k.horizontalTextPadding;
        // The baseline is what is fixed, not the top, so names in a taller or shorter label still
        // stand on the same line.
        CGFloat top = k.verticalPlatterPadding + k.cityBaselineOffset - lastBaseline(city);
        if (entirelyArabic(city->text())) top -= k.arabicTitleBaselineAdjust;
        cityFrame = {{left, top}, {width, height}};
        city->setFrame(cityFrame);
    }
    cairo_save(c->cr);
    platterColor()->setFill();
    UIBezierPath::bezierPathWithRoundedRectCornerRadius(
        {{k.horizontalPlatterPadding, k.verticalPlatterPadding},
         {r.size.width - 2 * k.horizontalPlatterPadding, r.size.height - 2 * k.verticalPlatterPadding}},
        6)
        ->fill();
    cairo_restore(c->cr);
    // Painted after the platter, which would otherwise cover the name.
    if (city) drawLabel(city, city->bounds());

    auto line = dayDifferenceLabel();
    // The hidden state is checked here because drawLabel ignores it; prepareForSnapshot relies on
    // this to blank the line.
    if (line && !line->isHidden()) {
        CGFloat height = line->bounds().size.height;
        // The frame is set twice: first at its full text width, so the baseline is measured on the
        // label at its final size, then with the y worked out from that baseline.
        line->setFrame({{cityFrame.origin.x, 0}, {cityFrame.size.width, height}});
        CGRect f = line->frame();
        // Each offset counts from the baseline before it. With padding 2 and offsets 20, 25 and
        // 15, the name stands at 22, the time at 47 and this line at 62.
        f.origin.y = k.verticalPlatterPadding + k.cityBaselineOffset + k.timeBaselineOffset +
                     k.dayDifferenceBaselineOffset - lastBaseline(line);
        line->setFrame(f);
        drawLabel(line, line->bounds());
    }
}

PLATFORM_RUNTIME_REGISTER(WorldClockListCell) {
    c.classMethod<&WorldClockListCell::height>("height");
    c.classMethod<&WorldClockListCell::verticalPlatterPadding>("verticalPlatterPadding");
    c.classMethod<&WorldClockListCell::reuseIdentifier>("reuseIdentifier");
    c.method<&WorldClockListCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&WorldClockListCell::prepareForReuse>("prepareForReuse");
    c.method<&WorldClockListCell::layoutSubviews>("layoutSubviews");
    c.property<&WorldClockListCell::city, &WorldClockListCell::setCity>("city");
    c.property<&WorldClockListCell::time, &WorldClockListCell::setTime>("time");
    c.method<&WorldClockListCell::setDayAndDifference>("setDay:andDifference:");
    c.method<&WorldClockListCell::prepareForSnapshot>("prepareForSnapshot");
    c.method<&WorldClockListCell::undoSnapshotPreparation>("undoSnapshotPreparation");
    c.ivar<&WorldClockListCell::cityLabel>("cityLabel");
    c.ivar<&WorldClockListCell::timeLabel>("timeLabel");
    c.ivar<&WorldClockListCell::dayDifferenceLabel>("dayDifferenceLabel");
    c.ivar<&WorldClockListCell::content>("content");
}

WorldClockListCellConstants WorldClockListCell::constantsForCompactDevice(bool compact) {
    // The values fill the struct by position, so a field added or moved there has to be matched in
    // both rows.
    if (compact) return {5, 0.5f, 2, 16.5f, 15, 24, 26, 16, 15, 8.5f, 2};
    return {6, 0.5f, 2, 18, 16, 27, 28, 18, 16, 9.5f, 2};
}

// Both sizes are kept and the device asked each time: the device's size is
// itself kept, and a test that changes it resets that.
const WorldClockListCellConstants &WorldClockListCell::constants() {
    static const WorldClockListCellConstants compact = constantsForCompactDevice(true),
                                             large = constantsForCompactDevice(false);
    return KUICDeviceIsCompact() ? compact : large;
}

// Stacks the same offsets that drawing uses, so the row grows with them: padding 2, offsets 20, 25
// and 15 and bottom room 8 give 4 + 60 + 8 = 72.
CGFloat WorldClockListCell::heightForConstants(const WorldClockListCellConstants &c) {
    return 2 * c.verticalPlatterPadding + c.cityBaselineOffset + c.timeBaselineOffset + c.dayDifferenceBaselineOffset +
           c.bottomPadding;
}

CGFloat WorldClockListCell::height() { return heightForConstants(constants()); }
CGFloat WorldClockListCell::verticalPlatterPadding() { return constants().verticalPlatterPadding; }

Id WorldClockListCell::initWithStyleReuseIdentifier(int64_t, const std::string &reuseIdentifier) {
    // The subtitle style, whatever was asked for.
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                   "initWithStyle:reuseIdentifier:"_sel, int64_t{3}, reuseIdentifier);
    setOpaque(true);
    setBackgroundView(nullptr);
    // Views the superclass put in are taken out, so the row shows just the ones added below.
    for (const Id &v : objectsOf(subviews()))
        if (auto view = platform::runtime::cast<UIView>(v)) view->removeFromSuperview();
    const auto &k = constants();
    content = make<_WorldClockListCellRenderedContent>(_WorldClockListCellRenderedContent::runtimeClass(),
                                                        "initWithFrame:"_sel, bounds());
    // Has to come before the time and day fonts are chosen, as they read their sizes back from the
    // content view.
    content->setConstants(k);
    addSubview(content);

    cityLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    cityLabel->setFont(_unadjustedCityLabelFont());
    cityLabel->setTextColor(worldClockPrimaryColor());
    cityLabel->setLineBreakMode(QFLineBreakByTruncatingTail);
    cityLabel->setAdjustsFontSizeToFitWidth(true);
    content->setCityLabel(cityLabel);

    timeLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    timeLabel->setFont(UIFont::systemFontOfSizeWeight(content->constants().timeFontSize, UIFontWeightRegular));
    timeLabel->setLineBreakMode(QFLineBreakByTruncatingTail);
    timeLabel->setTextColor(worldClockPrimaryColor());
    // Added after the content view and so above it; in the other order the platter would cover the
    // time.
    addSubview(timeLabel);

    dayDifferenceLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    dayDifferenceLabel->setFont(UIFont::systemFontOfSizeWeight(content->constants().dayDifferenceFontSize, UIFontWeightMedium));
    dayDifferenceLabel->setLineBreakMode(QFLineBreakByTruncatingTail);
    dayDifferenceLabel->setAdjustsFontSizeToFitWidth(true);
    dayDifferenceLabel->setTextColor(worldClockSecondaryTextColor());
    content->setDayDifferenceLabel(dayDifferenceLabel);
    return self;
}

std::shared_ptr<UIFont> WorldClockListCell::_unadjustedCityLabelFont() const {
    return UIFont::systemFontOfSizeWeight(constants().cityFontSize, UIFontWeightMedium);
}

// The texts stay in the labels, so a reused cell that is given the same name and day line again
// does no work for them.
void WorldClockListCell::prepareForReuse() {
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "prepareForReuse"_sel);
    setBackgroundView(nullptr);
}

void WorldClockListCell::setCity(const std::string &city) {
    if (city == cityLabel->text()) return;
    cityLabel->setText(city);
    // This sets the height that drawRect reads from the bounds; the width is replaced there by the
    // row's text width.
    cityLabel->sizeToFit();
    content->_redraw();
}

void WorldClockListCell::setTime(const std::shared_ptr<QFAttributedString> &time) {
    if (sameText(time, timeLabel->attributedText())) return;
    timeLabel->setAttributedText(_updateSmallCapsBaseFont(time, timeLabel->font()));
    timeLabel->sizeToFit();
    // In right-to-left the left edge depends on the label's width, so a new text needs placing
    // again.
    setNeedsLayout();
}

void WorldClockListCell::setDayAndDifference(const std::string &day, const std::shared_ptr<QFAttributedString> &difference) {
    bool changed = false;
    // The raw inputs are kept for comparison because the label holds the composed line, with fonts
    // added, which would not match them.
    if (day != _dayText) {
        _dayText = day;
        changed = true;
    }
    if (!sameText(difference, _differenceText)) {
        _differenceText = difference;
        changed = true;
    }
    if (!changed) return;
    if (_differenceText && _differenceText->length() > 0) {
        auto caps = _updateSmallCapsBaseFont(_differenceText, dayDifferenceLabel->font());
        // The localised format decides where the difference goes, so a marker is formatted in and
        // then swapped for the styled text. With the default format and the day word Today, the
        // marker is found at 7: the seven characters before it are appended, then the styled
        // difference, then an empty rest.
        const std::string placeholder = "<D>";
        std::string line = TWCFormatTwoObjects(TWCLocalizedString("DAY_OFFSET_FORMAT", "%1$@, %2$@"), _dayText, placeholder);
        auto text = std::make_shared<QFMutableAttributedString>("");
        size_t at = line.find(placeholder);
        if (at == std::string::npos) {
            // A translation that leaves out the second argument has no marker, and its line is
            // shown as formatted.
            text = std::make_shared<QFMutableAttributedString>(line);
        } else {
            text->appendAttributedString(std::make_shared<QFAttributedString>(line.substr(0, at)));
            text->appendAttributedString(caps);
            text->appendAttributedString(std::make_shared<QFAttributedString>(line.substr(at + placeholder.size())));
        }
        dayDifferenceLabel->setAttributedText(text);
    } else {
        // With a null or empty difference the day word stands alone, without the format's comma.
        dayDifferenceLabel->setText(_dayText);
    }
    dayDifferenceLabel->sizeToFit();
    content->_redraw();
}

std::shared_ptr<QFAttributedString> WorldClockListCell::_updateSmallCapsBaseFont(const std::shared_ptr<QFAttributedString> &text,
                                                                              const std::shared_ptr<UIFont> &baseFont) {
    // Works on a copy, as the text handed in may be another object's cached string. The runs are
    // copied first and the small caps font is added after, so it replaces any font a marked run
    // brought along. Runs without a caps or designator mark keep their attributes unchanged.
    if (!text) return nullptr;
    auto out = std::make_shared<QFMutableAttributedString>(text->string());
    for (const auto &run : text->runs()) out->addAttributesRange(run.attributes, run.start, run.length);
    auto small = platform::complication::DSTFontWithLocalizedSmallCaps(baseFont);
    for (const auto &run : text->runs())
        if (run.attributes.count(platform::complication::DSTWorldClockCapsAttribute) ||
            run.attributes.count(platform::complication::DSTTimeDesignatorAttribute))
            out->addAttributeValueRange(QFFontAttributeName, small, run.start, run.length);
    return out;
}

void WorldClockListCell::layoutSubviews() {
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    // The content view covers the cell's bounds, so positions worked out there and here share one
    // coordinate system.
    content->setFrame(bounds());
    const auto &k = content->constants();
    // The script-adjusted variant of the name's font is the unadjusted one
    // here: the pinned font covers every script.
    if (rightToLeft()) cityLabel->setFont(_unadjustedCityLabelFont());
    CGRect t = timeLabel->frame();
    // The day line's sum in drawRect without its last offset, which puts the time between the two
    // painted lines.
    t.origin.y = k.verticalPlatterPadding + k.cityBaselineOffset + k.timeBaselineOffset - lastBaseline(timeLabel);
    // Right-to-left measures from the far edge: a label 60 wide in a row of 156 with padding 6
    // starts at 156 - 60 - 6 = 90.
    t.origin.x = rightToLeft() ? bounds().size.width - t.size.width - k.horizontalTextPadding : k.horizontalTextPadding;
    timeLabel->setFrame(t);
}

// Hides what goes out of date and leaves the name. Hiding is enough for the time, a subview, but
// the painted day line disappears only with the redraw. The flag makes a second call do nothing.
void WorldClockListCell::prepareForSnapshot() {
    if (_preparedForSnapshot) return;
    _preparedForSnapshot = true;
    timeLabel->setHidden(true);
    dayDifferenceLabel->setHidden(true);
    content->_redraw();
}

// Acts only after a prepare. The setters go on filling hidden labels, so the latest values appear
// when they are shown again.
void WorldClockListCell::undoSnapshotPreparation() {
    if (!_preparedForSnapshot) return;
    _preparedForSnapshot = false;
    timeLabel->setHidden(false);
    dayDifferenceLabel->setHidden(false);
    content->_redraw();
}

}  // namespace apps
