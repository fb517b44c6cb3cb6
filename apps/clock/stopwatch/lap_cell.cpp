/*
 * Builds a table row for one lap, with a lap label, a time label, a dot and a separator, and picks
 * how far the lap's name is shortened. The text size step behind that choice is cached once for
 * all rows. A size change clears the cache and sets new fonts, which in turn asks for a new
 * layout. layoutSubviews then places everything by hand, mirrored for right-to-left languages.
 */
#include "apps/clock/stopwatch/lap_cell.h"

#include <cmath>

#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/complication/complication.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

// One past the last index of kSteps. In the cache it means the size must be looked up; as a result
// it selects the last row of kTable.
constexpr uint32_t kUnknownTextSize = 6;
uint32_t cachedTextSize = kUnknownTextSize;  // main thread only
std::string loggedUnknownCategory;           // the unknown size already logged

const char *const kFull = "LAP_FORMAT_TEXT";
const char *const kAbbreviated = "LAP_FORMAT_TEXT_ABBREVIATED";
const char *const kSuperAbbreviated = "LAP_FORMAT_TEXT_SUPER_ABBREVIATED";

}  // namespace

// Created on first use and never freed, so callers share one colour and no destructor runs for it
// at exit.
std::shared_ptr<UIColor> LapTimerAppGreyColor() {
    static auto *c = new std::shared_ptr<UIColor>(UIColor::colorWithWhiteAlpha(0.3984375f, 1.0f));
    return *c;
}

PLATFORM_RUNTIME_REGISTER(LapTimerAppLapCell) {
    c.method<&LapTimerAppLapCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&LapTimerAppLapCell::getTextForLapNumber>("getTextForLapNumber:");
    c.classMethod<&LapTimerAppLapCell::_getCurrentTextSize>("_getCurrentTextSize");
    c.method<&LapTimerAppLapCell::sizeCategoryChange>("sizeCategoryChange:");
    c.method<&LapTimerAppLapCell::_setFonts>("_setFonts");
    c.method<&LapTimerAppLapCell::layoutSubviews>("layoutSubviews");
    c.property<&LapTimerAppLapCell::lapLabel, &LapTimerAppLapCell::setLapLabel>("lapLabel");
    c.property<&LapTimerAppLapCell::timeLabel, &LapTimerAppLapCell::setTimeLabel>("timeLabel");
    c.property<&LapTimerAppLapCell::dotView, &LapTimerAppLapCell::setDotView>("dotView");
    c.property<&LapTimerAppLapCell::separatorView, &LapTimerAppLapCell::setSeparatorView>("separatorView");
    c.property<&LapTimerAppLapCell::lapTime, &LapTimerAppLapCell::setLapTime>("lapTime");
    c.ivar<&LapTimerAppLapCell::_lapLabel>("_lapLabel");
    c.ivar<&LapTimerAppLapCell::_timeLabel>("_timeLabel");
    c.ivar<&LapTimerAppLapCell::_dotView>("_dotView");
    c.ivar<&LapTimerAppLapCell::_separatorView>("_separatorView");
    c.ivar<&LapTimerAppLapCell::_lapTime>("_lapTime");
    c.ivar<&LapTimerAppLapCell::_font>("_font");
    c.ivar<&LapTimerAppLapCell::_monospaceFont>("_monospaceFont");
}

Id LapTimerAppLapCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(UITableViewCell::runtimeClass(), this,
                                                   "initWithStyle:reuseIdentifier:"_sel, style, reuseIdentifier);
    // The observer is called by name, so this string has to match the one registered above.
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        self, "sizeCategoryChange:", UIContentSizeCategoryDidChangeNotification, nullptr);
    _lapLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    _lapLabel->setTextColor(LapTimerAppGreyColor());
    _lapLabel->setTextAlignment(QFTextAlignmentLeft);
    _timeLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    _timeLabel->setTextColor(UIColor::whiteColor());
    _timeLabel->setTextAlignment(QFTextAlignmentRight);
    _dotView = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    addSubview(_lapLabel);
    addSubview(_timeLabel);
    // Three device pixels: 1.5 points at scale 2, 1 point at scale 3. layoutSubviews keeps this
    // height and sets only the position and width.
    CGFloat rule = 3.0f / UIScreen::mainScreen()->scale();
    _separatorView = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, {0, rule}});
    _separatorView->setBackgroundColor(LapTimerAppGreyColor());
    addSubview(_separatorView);
    setBackgroundColor(UIColor::blackColor());
    setSelectionStyle(0);
    // Runs once both labels exist, because it writes to them, and before any layout, because
    // layoutSubviews reads _font.
    _setFonts();
    return self;
}

LapTimerAppLapCell::~LapTimerAppLapCell() { platform::notify::Center::defaultCenter().removeObservers(this); }

uint32_t LapTimerAppLapCell::_getCurrentTextSize() {
    if (cachedTextSize != kUnknownTextSize) return cachedTextSize;
    static const char *const kSteps[] = {UIContentSizeCategoryExtraSmall,      UIContentSizeCategorySmall,
                                         UIContentSizeCategoryLarge,           UIContentSizeCategoryExtraLarge,
                                         UIContentSizeCategoryExtraExtraLarge, UIContentSizeCategoryExtraExtraExtraLarge};
    auto app = UIApplication::sharedApplication();
    // Without an application object the category comes from currentContentSizeCategory() instead.
    std::string category = app ? app->preferredContentSizeCategory() : currentContentSizeCategory();
    for (uint32_t i = 0; i < 6; ++i)
        if (category == kSteps[i]) return cachedTextSize = i;
    // The default size has no row of its own: it takes the sixth, quietly,
    // and is not asked for again. Any other size is logged once.
    if (category == UIContentSizeCategoryMedium) return cachedTextSize = kUnknownTextSize;
    if (category != loggedUnknownCategory) {
        loggedUnknownCategory = category;
        TTALogForCategory(TTALoggingCategoryLapTimerApp).error("Unexpected text size for stopwatch lap rows.");
    }
    // The cache still holds the unknown value here, so the next call looks the category up again.
    return kUnknownTextSize;
}

void LapTimerAppLapCell::_resetTextSizeForTesting() {
    cachedTextSize = kUnknownTextSize;
    loggedUnknownCategory.clear();
}

std::string LapTimerAppLapCell::getTextForLapNumber(int32_t number) const {
    uint32_t step = _getCurrentTextSize();
    int column = number < 10 ? 0 : number < 100 ? 1 : 2;
    // Rows go by text size and columns by the number of digits, so the name gets shorter as either
    // grows. At step 3 (row 1) lap 7 takes the full format and lap 42 the abbreviated one; at step
    // 4 (row 2) lap 100 takes the shortest.
    static const char *const kTable[4][3] = {
        {kFull, kFull, kAbbreviated},
        {kFull, kAbbreviated, kAbbreviated},
        {kAbbreviated, kAbbreviated, kSuperAbbreviated},
        {kFull, kAbbreviated, kSuperAbbreviated},
    };
    int row = step <= 1 ? 0 : step <= 3 ? 1 : step <= 5 ? 2 : 3;
    return LapTimerAppFormatLapNumber(LapTimerAppLocalizedString(kTable[row][column], ""), number);
}

// The cache goes first, so the next lap text is chosen for the new size. The text already in the
// label isn't rewritten here.
void LapTimerAppLapCell::sizeCategoryChange(const Id &) {
    cachedTextSize = kUnknownTextSize;
    _setFonts();
}

void LapTimerAppLapCell::_setFonts() {
    _font = UIFont::preferredFontForTextStyle(UIFontTextStyleBody);
    // Digits of equal width keep the time from shifting sideways as it changes.
    _monospaceFont = platform::complication::DSTFontWithMonospacedNumbers(_font);
    _lapLabel->setFont(_font);
    _timeLabel->setFont(_monospaceFont);
    setNeedsLayout();
}

void LapTimerAppLapCell::layoutSubviews() {
    sendSuper<void()>(UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    CGFloat w = b.size.width;
    bool rtl = _shouldReverseLayoutDirection();
    CGFloat scale = UIScreen::mainScreen()->scale();
    // The y of the text baseline, scaled with the font and floored to a whole pixel: 19.5 stays
    // 19.5 at scale 2 but becomes 19.33 at scale 3.
    CGFloat baselineTop = std::floor(_font->_scaledValueForValue(19.5f) * scale) / scale;

    _timeLabel->sizeToFit();
    CGRect t = _timeLabel->frame();
    // Distance from the label's top to its baseline. Subtracting it from baselineTop below puts
    // the baseline, not the label's edge, at that height.
    CGFloat timeBaseline = t.size.height - _timeLabel->_baselineOffsetFromBottom();
    t.origin.x = rtl ? 4 : w - t.size.width - 4;
    t.origin.y = baselineTop - timeBaseline;
    _timeLabel->setFrame(t);

    _lapLabel->sizeToFit();
    CGRect l = _lapLabel->frame();
    l.origin.x = rtl ? w - l.size.width - 4 : 4;
    // Sharing the time label's top lines up the baselines as long as both fonts have the same
    // vertical metrics; _setFonts derives one from the other.
    l.origin.y = t.origin.y;
    _lapLabel->setFrame(l);

    CGFloat d = KUICDeviceIsCompact() ? 7 : 8;
    _dotView->layer()->setCornerRadius(d / 2);
    CGFloat k = _timeLabel->font()->capHeight();
    // The dot sits on the inner side of the time with a gap of 3.5. With w = 320, a time 60 wide
    // and d = 8, the time starts at 256 and the dot at 244.5.
    CGFloat dx = rtl ? t.origin.x + t.size.width + 3.5f : t.origin.x - 3.5f - d;
    // Centres the dot on the capital height, not on the label: with k = 12 and d = 8 it starts 2
    // points below the top of the digits' cap line.
    CGFloat dy = t.origin.y + timeBaseline - k + (k - d) / 2;
    _dotView->setFrame({{dx, dy}, {d, d}});

    CGRect s = _separatorView->frame();
    // Pinned to the bottom edge and inset by 4 on both sides, so it needs no mirroring.
    _separatorView->setFrame({{4, b.origin.y + b.size.height - s.size.height}, {w - 8, s.size.height}});
}

}  // namespace apps
