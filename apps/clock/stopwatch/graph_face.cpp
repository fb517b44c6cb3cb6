/*
 * Shows the running time as one large label until a lap exists, then shrinks it into a corner over
 * a lap graph with an axis column at its edge. The shared stopwatch model is the source of times
 * and laps; the graph view gets its laps from here and works out the scale that updateAxisLabels
 * reads back. viewDidLoad builds the views, the tick methods refresh the times, and lapAdded,
 * reload and stateChanged feed new laps in. inLapsView_ records which of the two layouts is
 * showing, and _reloadLaps can move between them in both directions.
 */
#include "apps/clock/stopwatch/graph_face.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/complication/complication.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;

// The strings are the runtime names of the methods, with one colon for each argument, so a changed
// signature needs its name changed too.
PLATFORM_RUNTIME_REGISTER(LapTimerAppGraphViewController) {
    c.method<&LapTimerAppGraphViewController::viewDidLoad>("viewDidLoad");
    c.method<&LapTimerAppGraphViewController::viewWillAppear>("viewWillAppear:");
    c.method<&LapTimerAppGraphViewController::tick>("tick");
    c.method<&LapTimerAppGraphViewController::digitalTimeTick>("digitalTimeTick");
    c.method<&LapTimerAppGraphViewController::lapAdded>("lapAdded");
    c.method<&LapTimerAppGraphViewController::reload>("reload");
    c.method<&LapTimerAppGraphViewController::stateChanged>("stateChanged");
    c.method<&LapTimerAppGraphViewController::localeChanged>("localeChanged");
    c.method<&LapTimerAppGraphViewController::graphHeight>("graphHeight");
    c.method<&LapTimerAppGraphViewController::graphViewXPosition>("graphViewXPosition");
    c.method<&LapTimerAppGraphViewController::formatTimeInterval>("formatTimeInterval:");
    c.method<&LapTimerAppGraphViewController::updateAxisLabels>("updateAxisLabels");
    c.method<&LapTimerAppGraphViewController::switchToLapsViewAnimated>("switchToLapsViewAnimated:");
    c.method<&LapTimerAppGraphViewController::_reloadLaps>("_reloadLaps");
    c.property<&LapTimerAppGraphViewController::elapsedTimeLabel>("elapsedTimeLabel");
    c.property<&LapTimerAppGraphViewController::lapLabel>("lapLabel");
    c.property<&LapTimerAppGraphViewController::labelBGView>("labelBGView");
    c.property<&LapTimerAppGraphViewController::maxTimeLabel>("maxTimeLabel");
    c.property<&LapTimerAppGraphViewController::avgTimeLabel>("avgTimeLabel");
    c.property<&LapTimerAppGraphViewController::minTimeLabel>("minTimeLabel");
    c.property<&LapTimerAppGraphViewController::graphView>("graphView");
    c.property<&LapTimerAppGraphViewController::inLapsView>("inLapsView");
}

namespace {

// In seconds. The sliding graph and the shrinking or growing time label share it, so that both
// movements end together.
constexpr double kSwitchDuration = 0.2;

// This height serves the lap numbers under the graph, the "lap" caption and each axis label, which
// keeps their rows aligned.
CGFloat lapLabelBand() { return KUICDeviceIsCompact() ? 14 : 16; }

std::shared_ptr<UIFont> monospaced(CGFloat size) {
    return platform::complication::DSTFontWithMonospacedNumbers(UIFont::systemFontOfSize(size));
}

// The one conversion of a format: its text, or none when there is not
// exactly one (a "%%" is no conversion).
std::optional<std::string> onlyConversion(const std::string &format) {
    // Holds the text from '%' through the conversion letter: "%%%.2f s" skips the "%%" and gives
    // "%.2f". Only digits, '.' and 'l' are passed over, so "%-5d" gives "%-" and "%1$u" gives
    // "%1$", which the callers then reject by the last character.
    std::optional<std::string> found;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        // Translated formats can hold bytes above 127. The cast keeps isdigit from getting a
        // negative value, for which its behaviour is undefined.
        while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.' ||
                                     format[j] == 'l'))
            ++j;
        // Two cases end here: a '%' with no letter after it, and a second conversion, for which
        // the callers have no argument to pass.
        if (j >= format.size() || found) return std::nullopt;
        found = format.substr(i, j - i + 1);
        i = j;
    }
    return found;
}

bool endsWithOneOf(const std::string &s, const char *chars) { return !s.empty() && std::strchr(chars, s.back()); }

}  // namespace

// The format is only known at run time, so it is checked before snprintf sees it: a conversion
// that doesn't match the argument would be undefined behaviour. "%lu" is refused as well, since
// the argument is a plain unsigned and not a long.
std::optional<std::string> LapTimerAppFormatUnsigned(const std::string &format, unsigned value) {
    auto conversion = onlyConversion(format);
    if (!conversion || !endsWithOneOf(*conversion, "ud") || conversion->find('l') != std::string::npos) return std::nullopt;
    char buffer[256];
    int n = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    // snprintf returns the length the full text would have had, so a result of 256 or more means
    // it was cut. Such text is dropped rather than shown in part.
    if (n < 0 || n >= int(sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

// Works like the unsigned version, but takes only conversions that end in 'f' or 'g', because a
// double is what gets passed.
std::optional<std::string> LapTimerAppFormatDouble(const std::string &format, double value) {
    auto conversion = onlyConversion(format);
    if (!conversion || !endsWithOneOf(*conversion, "fg") || conversion->find('l') != std::string::npos) return std::nullopt;
    char buffer[256];
    int n = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    if (n < 0 || n >= int(sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

// Sets up the formatter that formatTimeInterval uses from ten seconds up. One abbreviated unit at
// most keeps the text short enough for the narrow axis column.
LapTimerAppGraphViewController::LapTimerAppGraphViewController() {
    dateComponentsFormatter_.setUnitsStyle(platform::locale::QFDateComponentsFormatterUnitsStyleAbbreviated);
    dateComponentsFormatter_.setZeroFormattingBehavior(platform::locale::QFDateComponentsFormatterZeroFormattingBehaviorDropAll);
    dateComponentsFormatter_.setMaximumUnitCount(1);
    dateComponentsFormatter_.setCollapsesLargestUnit(true);
}

Id LapTimerAppGraphViewController::modelLaps() const { return TKSStopwatchModel::sharedStopwatchModel()->laps(); }

// The height left for the plot, without the lap number band. That band counts as 0 until
// graphView_ exists and has its label height, so viewDidLoad calls this only after setting both.
float LapTimerAppGraphViewController::graphHeight() const {
    CGFloat V = const_cast<LapTimerAppGraphViewController *>(this)->view()->frame().size.height;
    CGFloat I = buttonContainer_ ? buttonContainer_->buttonsVerticalInset() : 0;
    return V - I - 20 - (graphView_ ? graphView_->lapLabelHeight() : 0);
}

// The graph starts near the right edge and moves left by one column for each lap until it reaches
// 0. At width 320 with no laps x is 256; with 3 laps, a 31 point axis column and 24 point spacing
// it is 256 - 31 - 72 = 153. With 10 laps the sum is -15, which gives 0.
float LapTimerAppGraphViewController::graphViewXPosition() const {
    CGFloat W = const_cast<LapTimerAppGraphViewController *>(this)->view()->frame().size.width;
    float x = W - 30 - 20 - 14;
    uint64_t n = TKSStopwatchModel::sharedStopwatchModel()->lapsCount();
    if (n >= 1)
        x -= (labelBGView_ ? labelBGView_->frame().size.width : 0) +
             (graphView_ ? graphView_->lapSpacing() : 0) * static_cast<float>(n);
    return x > 0 ? x : 0;
}

// Builds the views from back to front: graph, caption, axis column, time label. A launch image
// still gets all the objects, so later code can use them without null checks, but the graph and
// the labels stay out of the view tree.
void LapTimerAppGraphViewController::viewDidLoad() {
    LapTimerAppBaseViewController::viewDidLoad();
    kuic_applicationStatusBarItem()->setTitle(LapTimerAppLocalizedString("GRAPH_TITLE", ""));
    bool placeholder = LapTimerAppMakingLaunchImage();
    bool compact = KUICDeviceIsCompact();
    CGRect vf = view()->frame();
    CGFloat W = vf.size.width, V = vf.size.height, I = buttonContainer_->buttonsVerticalInset(), L = lapLabelBand();

    // Neither the graph nor the axis column exists yet, so both count as 0 here. viewWillAppear
    // works the position out again with their real sizes.
    float x = graphViewXPosition();
    graphView_ = make<LapTimerAppGraphView>(LapTimerAppGraphView::runtimeClass(), "initWithFrame:sectionInset:"_sel,
                                            CGRect{{x, 20}, {W - 30, V - I - 20}}, UIEdgeInsets{0, 30, 0, 10});
    // Must come before the graphHeight calls below, which subtract this value.
    graphView_->setLapLabelHeight(L);
    graphView_->setLapLabelFont(UIFont::systemFontOfSize(compact ? 13 : 15));
    graphView_->setShouldDisplayCurrentLapTime(true);
    graphView_->setShouldDisplayLapBars(true);
    if (!placeholder) view()->addSubview(graphView_);

    elapsedTimeLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    elapsedTimeLabel_->setBackgroundColor(UIColor::blackColor());
    elapsedTimeLabel_->setTextColor(UIColor::whiteColor());
    elapsedTimeLabel_->setFont(platform::complication::DSTFontWithMonospacedNumbers(
        UIFont::systemFontOfSizeWeight(compact ? 28 : 32, UIFontWeightLight)));
    elapsedTimeLabel_->setText(TSWFormatStopwatchTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime()));
    // With the anchor in the top left corner, the half scale used in the laps layout shrinks the
    // label towards that corner and not towards its centre.
    elapsedTimeLabel_->layer()->setAnchorPoint({0, 0});
    elapsedTimeLabel_->sizeToFit();
    CGFloat scale = UIScreen::mainScreen()->scale();
    CGSize s = elapsedTimeLabel_->frame().size;
    // Rounds up to whole pixels so that no text is clipped: at scale 2 a width of 100.3 becomes
    // 201 / 2 = 100.5.
    s = {std::ceil(s.width * scale) / scale, std::ceil(s.height * scale) / scale};
    elapsedTimeLabel_->setFrame({{10, (V - s.height) / 2 - 20}, s});

    lapLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, graphHeight() + 18}, {0, 0}});
    lapLabel_->setBackgroundColor(UIColor::blackColor());
    lapLabel_->setTextColor(UIColor::grayColor());
    lapLabel_->setFont(monospaced(compact ? 14 : 16));
    lapLabel_->setText(LapTimerAppLocalizedString("LABEL_LAP", ""));
    lapLabel_->setTextAlignment(QFTextAlignmentCenter);
    lapLabel_->sizeToFit();
    CGRect lf = lapLabel_->frame();
    lapLabel_->setFrame({lf.origin, {lf.size.width + 8, L}});
    if (!placeholder) view()->addSubview(lapLabel_);

    // Shares the graph's top of 20, so a y from heightForTime can be used in this column without
    // an offset. It stays hidden until there are laps.
    labelBGView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{W - 31, 20}, {31, graphHeight()}});
    labelBGView_->setBackgroundColor(UIColor::blackColor());
    labelBGView_->setHidden(true);
    view()->addSubview(labelBGView_);
    if (!placeholder) view()->addSubview(elapsedTimeLabel_);

    auto axis = [&](CGFloat y, const std::shared_ptr<UIColor> &colour) {
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, y}, {30, L}});
        label->setFont(monospaced(compact ? 13 : 15));
        label->setAdjustsFontSizeToFitWidth(true);
        label->setMinimumScaleFactor(0.75f);
        label->setBackgroundColor(UIColor::blackColor());
        label->setTextAlignment(QFTextAlignmentRight);
        label->setTextColor(colour);
        if (!placeholder) labelBGView_->addSubview(label);
        return label;
    };
    // The top and bottom labels keep these places. The average label starts at 0 only until
    // updateAxisLabels moves it.
    maxTimeLabel_ = axis(0, UIColor::whiteColor());
    avgTimeLabel_ = axis(0, UIColor::systemOrangeColor());
    minTimeLabel_ = axis(graphHeight() - L, UIColor::whiteColor());
    updateAxisLabels();
    // Comes last because each addSubview above puts its view in front of those already there.
    hook("bringButtonsToFront");
}

// Brings the graph up to date with laps that changed while the face was off screen, and goes to
// the laps layout without animation if there are any.
void LapTimerAppGraphViewController::viewWillAppear(bool animated) {
    LapTimerAppBaseViewController::viewWillAppear(animated);
    CGRect f = graphView_->frame();
    f.origin.x = graphViewXPosition();
    graphView_->setFrame(f);
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    // Laps go first: setCurrentLapTime places the running lap by the number of laps the graph
    // holds, and does no drawing while that is 0.
    graphView_->setLaps(modelLaps());
    graphView_->setCurrentLapTime(model->currentLapTime());
    if (model->lapsCount() >= 1) switchToLapsViewAnimated(false);
}

void LapTimerAppGraphViewController::tick() {
    LapTimerAppBaseViewController::tick();
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    if (graphView_ && model->state() == platform::timeapps::kStopwatchRunning)
        graphView_->setCurrentLapTime(model->currentLapTime());
}

void LapTimerAppGraphViewController::digitalTimeTick() {
    LapTimerAppBaseViewController::digitalTimeTick();
    if (!elapsedTimeLabel_) return;
    std::string text = TSWFormatStopwatchTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime());
    size_t before = elapsedTimeLabel_->text().size();
    elapsedTimeLabel_->setText(text);
    // The digits all have one width, so the label is measured again only when the number of
    // characters changes, as from 9:59 to 10:00.
    if (text.size() != before) elapsedTimeLabel_->sizeToFit();
}

// Slides the graph left, enters the laps layout on the first lap, then hands over the new laps. A
// graph already at x 0 has no room left to slide and shows the new lap by scrolling.
void LapTimerAppGraphViewController::lapAdded() {
    LapTimerAppBaseViewController::lapAdded();
    if (!graphView_) return;
    if (graphView_->frame().origin.x > 0) {
        // The block holds the controller weakly, so a pending animation doesn't keep it alive.
        std::weak_ptr<LapTimerAppGraphViewController> weak = selfOf(this);
        UIView::animateWithDurationAnimations(kSwitchDuration, [weak] {
            auto self = weak.lock();
            if (!self) return;
            CGRect f = self->graphView_->frame();
            f.origin.x = self->graphViewXPosition();
            self->graphView_->setFrame(f);
        });
    }
    if (!inLapsView_) switchToLapsViewAnimated(true);
    graphView_->setLaps(modelLaps());
    graphView_->setCurrentLapTime(0);
    // switchToLapsViewAnimated has updated the labels too, but before the graph got its new laps.
    // This call shows the new range and shortest lap.
    updateAxisLabels();
}

// Moves the time label to the top corner at half size and reveals the axis column. viewWillAppear
// calls it whenever there are laps, even if inLapsView_ is already set; the other callers check
// the flag first.
void LapTimerAppGraphViewController::switchToLapsViewAnimated(bool animated) {
    CGSize s = elapsedTimeLabel_->frame().size;
    // Kept in a member so that it lasts as long as the laps layout; _reloadLaps releases it when
    // the laps are gone.
    statusBarAssertion_ = KUICTakeStatusBarAppContextAssertion();
    CGFloat x = 0;
    // In right-to-left layouts the label goes to the right corner. Half the width is subtracted
    // because it is drawn at half scale: a full width of 100 in a 320 point view gives 270.
    if (view()->_shouldReverseLayoutDirection()) x = CGRectGetMaxX(view()->bounds()) - s.width / 2;
    if (!LapTimerAppMakingLaunchImage()) labelBGView_->setHidden(false);
    std::weak_ptr<UILabel> weak = elapsedTimeLabel_;
    UIView::animateWithDurationAnimations(animated ? kSwitchDuration : 0, [weak, x, s] {
        auto label = weak.lock();
        if (!label) return;
        label->setFrame({{x, 0}, s});
        label->setTransform(CGAffineTransformMakeScale(0.5f, 0.5f));
    });
    updateAxisLabels();
    inLapsView_ = true;
}

// Matches the layout to the model's laps. With laps it repositions the graph and enters the laps
// layout if needed; without any it goes back to the large time label and hides the axis column.
void LapTimerAppGraphViewController::_reloadLaps() {
    if (!graphView_) return;
    graphView_->setLaps(modelLaps());
    if (graphView_->lapCount() >= 1) {
        if (graphView_->frame().origin.x > 0) {
            CGRect f = graphView_->frame();
            f.origin.x = graphViewXPosition();
            graphView_->setFrame(f);
        }
        if (!inLapsView_) switchToLapsViewAnimated(true);
        updateAxisLabels();
        return;
    }
    statusBarAssertion_.reset();
    graphView_->setLaps(arrayOf(std::vector<Id>{}));
    kuic_applicationStatusBarItem()->setTitle(LapTimerAppLocalizedString("GRAPH_TITLE", ""));
    CGSize s = elapsedTimeLabel_->frame().size;
    CGRect vf = view()->frame();
    CGFloat W = vf.size.width, V = vf.size.height;
    std::weak_ptr<LapTimerAppGraphViewController> weak = selfOf(this);
    UIView::animateWithDurationAnimations(kSwitchDuration, [weak, s, W, V] {
        auto self = weak.lock();
        if (!self) return;
        self->elapsedTimeLabel_->setFrame({{10, (V - s.height) / 2 - 20}, s});
        self->elapsedTimeLabel_->setTransform(CGAffineTransformIdentity);
        CGRect g = self->graphView_->frame();
        // W - 64 is what graphViewXPosition gives for no laps: 30 + 20 + 14 taken from the width.
        self->graphView_->setFrame({{W - 64, g.origin.y}, g.size});
    });
    labelBGView_->setHidden(true);
    inLapsView_ = false;
}

void LapTimerAppGraphViewController::stateChanged() {
    LapTimerAppBaseViewController::stateChanged();
    // Other states leave the laps as they are, so a pause or a start costs no reload.
    if (TKSStopwatchModel::sharedStopwatchModel()->state() == platform::timeapps::kStopwatchStopped) _reloadLaps();
}

void LapTimerAppGraphViewController::reload() {
    LapTimerAppBaseViewController::reload();
    _reloadLaps();
}

void LapTimerAppGraphViewController::localeChanged() {
    LapTimerAppBaseViewController::localeChanged();
    hook("reloadTick");
}

// Writes the three axis labels and puts the average beside its height in the graph. Call it after
// the graph has its laps, since the range and shortest lap come from there.
void LapTimerAppGraphViewController::updateAxisLabels() {
    if (!graphView_ || !avgTimeLabel_) return;
    double a = TKSStopwatchModel::sharedStopwatchModel()->avgLapTime();
    minTimeLabel_->setText(formatTimeInterval(graphView_->minLapTime()));
    // The top label gives the end of the scale, which can lie above the longest lap: laps of 10
    // and 12 seconds give a range of 20.
    maxTimeLabel_->setText(formatTimeInterval(graphView_->graphRange()));
    avgTimeLabel_->setText(formatTimeInterval(a));
    CGRect af = avgTimeLabel_->frame();
    // Centres the label on the average line, then keeps it clear of the other two. With 16 point
    // labels and the bottom one at 150, y stays within 16 and 134, so a centre at 145 gives 137
    // and then 134.
    CGFloat y = graphView_->heightForTime(a) - af.size.height / 2;
    CGFloat maxBottom = CGRectGetMaxY(maxTimeLabel_->frame());
    if (y < maxBottom) y = maxBottom;
    // Above the bottom label wins over under the top one.
    if (minTimeLabel_->frame().origin.y - af.size.height < y) y = minTimeLabel_->frame().origin.y - af.size.height;
    avgTimeLabel_->setFrame({{af.origin.x, UIRoundToViewScale(y, view())}, af.size});
}

// Picks the precision by size: hundredths below one second, a localized decimal format below ten,
// and a single unit from there on.
std::string LapTimerAppGraphViewController::formatTimeInterval(double t) const {
    if (t < 1) {
        // Adding 0.005 rounds to the nearest hundredth: 0.347 gives 35.2 and so 35. A negative
        // time, such as the -1 the graph holds as shortest lap when it has none, becomes 0, as
        // converting a negative double to unsigned is undefined.
        double product = (t + 0.005) * 100;
        unsigned hundredths = product > 0 ? static_cast<unsigned>(std::min(product, 100.0)) : 0;
        auto text = LapTimerAppFormatUnsigned(LapTimerAppLocalizedString("TIME_LESS_THAN_ONE_SECOND", ""), hundredths);
        return text.value_or(std::to_string(hundredths));
    }
    if (t < 10) {
        auto text = LapTimerAppFormatDouble(LapTimerAppLocalizedString("TIME_LESS_THAN_TEN_SECONDS", ""), t);
        if (text) return *text;
        // Used when the translated format was refused, so a bad translation still shows a number:
        // 4.27 reads 4.3.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f", t);
        return buffer;
    }
    return dateComponentsFormatter_.stringFromTimeInterval(t).value_or("");
}

}  // namespace apps
