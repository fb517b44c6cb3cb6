/*
 * Feeds the three-ring tile and lays out the number and total of a ring's centre. In
 * FLThreeRingView each percentage starts at -1 for not yet given; the setters store a value and
 * call one update, which passes nothing on until all three are known and then sends all three to
 * the rings view. The first such update of the process also reports the end of the launch test.
 * FLRingContentView keeps its total in the label itself and places both labels by their current
 * sizes.
 */
#include "apps/activity/UI/ring_views.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {
// Shared by all ring tiles of the process, so the report is made once however many tiles there
// are.
std::atomic<bool> launchTestReported{false};
}

// The spelling of these selectors is part of them: the sends below use the same strings.
PLATFORM_RUNTIME_REGISTER(FLThreeRingView) {
    c.method<&FLThreeRingView::initWithFrame>("initWithFrame:");
    c.method<&FLThreeRingView::setEnergyBurnedRingPercentageBriskMinutesRingPrecentageActiveHoursRingPercentageAnimated>(
        "setEnergyBurnedRingPercentage:briskMinutesRingPrecentage:activeHoursRingPercentage:animated:");
    c.method<&FLThreeRingView::setEnergyBurnedRingPercentageAnimated>("setEnergyBurnedRingPercentage:animated:");
    c.method<&FLThreeRingView::setBriskMinutesRingPrecentageAnimated>("setBriskMinutesRingPrecentage:animated:");
    c.method<&FLThreeRingView::setActiveHoursRingPercentageAnimated>("setActiveHoursRingPercentage:animated:");
    c.property<&FLThreeRingView::ringsView>("ringsView");
    c.method<&FLThreeRingView::layoutSubviews>("layoutSubviews");
    c.method<&FLThreeRingView::setEasing>("setEasing:");
    c.method<&FLThreeRingView::_updateRingsToCurrentValuesIfFullyLoadedAnimated>(
        "_updateRingsToCurrentValuesIfFullyLoadedAnimated:");
    c.method<&FLThreeRingView::_reportExtendedLaunchTestFinish>("_reportExtendedLaunchTestFinish");
    c.ivar<&FLThreeRingView::energy_>("_percentageActiveEnergy");
    c.ivar<&FLThreeRingView::brisk_>("_percentageBriskMinutes");
    c.ivar<&FLThreeRingView::hours_>("_percentageActiveHours");
    c.ivar<&FLThreeRingView::ringsView_>("_ringsView");
}

Id FLThreeRingView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    for (int64_t state : {0, 1, 2})
        send<void(std::shared_ptr<UIColor>, int64_t)>(this, "setBackgroundColor:forState:"_sel, UIColor::blackColor(), state);
    // The update compares with exactly -1 to tell a missing value, so -1 must not be used as a
    // real percentage.
    energy_ = brisk_ = hours_ = -1;
    ringsView_ = VKRingsView::ringsViewConfiguredForThreeRingsOnZidiz();
    send<void(float, bool)>(ringsView_, "setActiveEnergyPercentage:animated:"_sel, static_cast<float>(energy_), false);
    send<void(float, bool)>(ringsView_, "setBriskPercentage:animated:"_sel, static_cast<float>(brisk_), false);
    send<void(float, bool)>(ringsView_, "setMovingHoursPercentage:animated:"_sel, static_cast<float>(hours_), false);
    addSubview(ringsView_);
    return self;
}

// Goes through the single setters one after another. On a new tile the first two calls stop at the
// missing values and the third one updates the rings.
void FLThreeRingView::setEnergyBurnedRingPercentageBriskMinutesRingPrecentageActiveHoursRingPercentageAnimated(
    double energy, double brisk, double hours, bool animated) {
    send<void(double, bool)>(this, "setEnergyBurnedRingPercentage:animated:"_sel, energy, animated);
    send<void(double, bool)>(this, "setBriskMinutesRingPrecentage:animated:"_sel, brisk, animated);
    send<void(double, bool)>(this, "setActiveHoursRingPercentage:animated:"_sel, hours, animated);
}

// An animated call with an unchanged value is dropped. Without animation the value is passed on
// even if equal, so that the rings are set to it at once.
void FLThreeRingView::set(double *stored, double value, bool animated) {
    if (value == *stored && animated) return;
    *stored = value;
    send<void(bool)>(this, "_updateRingsToCurrentValuesIfFullyLoadedAnimated:"_sel, animated);
}

void FLThreeRingView::setEnergyBurnedRingPercentageAnimated(double value, bool animated) { set(&energy_, value, animated); }
void FLThreeRingView::setBriskMinutesRingPrecentageAnimated(double value, bool animated) { set(&brisk_, value, animated); }
void FLThreeRingView::setActiveHoursRingPercentageAnimated(double value, bool animated) { set(&hours_, value, animated); }

void FLThreeRingView::_updateRingsToCurrentValuesIfFullyLoadedAnimated(bool animated) {
    bool loaded = energy_ != -1.0 && brisk_ != -1.0 && hours_ != -1.0;
    // Epsilon is about 2.2e-16, so the test below is in effect one for zero: 0, 0 and 0 are set at
    // once, while 0, 0 and 0.01 may animate.
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    // A day without any activity never animates.
    if (std::fabs(energy_) <= epsilon && std::fabs(brisk_) <= epsilon && std::fabs(hours_) <= epsilon) animated = false;
    if (!loaded) return;
    send<void>(this, "_reportExtendedLaunchTestFinish"_sel);
    send<void(float, bool)>(ringsView_, "setActiveEnergyPercentage:animated:"_sel, static_cast<float>(energy_), animated);
    send<void(float, bool)>(ringsView_, "setBriskPercentage:animated:"_sel, static_cast<float>(brisk_), animated);
    send<void(float, bool)>(ringsView_, "setMovingHoursPercentage:animated:"_sel, static_cast<float>(hours_), animated);
}

// Emits the trace point, then tells the application that its launch test has finished, if one by
// that name is running. The flag is set even with no application or test, so later updates return
// at the first line.
void FLThreeRingView::_reportExtendedLaunchTestFinish() {
    if (launchTestReported.load()) return;
    platform::kdebug::kdebug_trace(kFLRingsDisplayedTracePoint, 0, 0, 0, 0);
    if (auto app = UIApplication::sharedApplication()) {
        std::string name = send<std::string>(app, "_launchTestName"_sel);
        if (!name.empty() && send<bool(std::string)>(app, "isRunningTest:"_sel, name))
            send<void(std::string, Id)>(app, "finishedTest:extraResults:"_sel, name, Id());
    }
    launchTestReported = true;
}

bool FLThreeRingView::_hasReportedLaunchTestFinish() { return launchTestReported.load(); }
void FLThreeRingView::_clearLaunchTestReportForTesting() { launchTestReported = false; }

void FLThreeRingView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    send<void(CGRect)>(ringsView_, "setFrame:"_sel, bounds());
    auto groups = objectsOf(send<Id>(ringsView_, "ringGroups"_sel));
    // The centre is set again at each layout, after the rings view has taken the tile's size.
    if (!groups.empty()) send<void(CGPoint)>(groups.front(), "setCenter:"_sel, CGPointMake(0.0f, -5.0f));
}

// ---- the ring's centre ----

PLATFORM_RUNTIME_REGISTER(FLRingContentView) {
    c.method<&FLRingContentView::initWithFrame>("initWithFrame:");
    c.property<&FLRingContentView::total, &FLRingContentView::setTotal>("total");
    c.property<&FLRingContentView::valueLabel, &FLRingContentView::setValueLabel>("valueLabel");
    c.method<&FLRingContentView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLRingContentView::totalLabel_>("_totalLabel");
    c.ivar<&FLRingContentView::valueLabel_>("_valueLabel");
}

Id FLRingContentView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Digits of one width, so a rolling number does not shift.
    auto base = platform::fitness::fu_sausageFontOfSize(0)->fontDescriptor();
    // A descriptor takes its feature settings as an array of dictionaries, so the single feature
    // is wrapped in a one-element array below.
    QFDictionary::Entries feature{{UIFontFeatureTypeIdentifierKey, FLNumber(int64_t{6})},
                                  {UIFontFeatureSelectorIdentifierKey, FLNumber(int64_t{0})}};
    QFDictionary::Entries attributes{
        {UIFontDescriptorFeatureSettingsAttribute, arrayOf({std::make_shared<QFDictionary>(std::move(feature))})}};
    auto mono = base->fontDescriptorByAddingAttributes(std::make_shared<QFDictionary>(std::move(attributes)));
    valueLabel_ = make<FLOdometerNumberView>(FLOdometerNumberView::runtimeClass(), "init"_sel);
    valueLabel_->setMonoSpaceDescriptor(mono);
    // Size 0 keeps the size the descriptor carries.
    valueLabel_->setFont(UIFont::fontWithDescriptorSize(mono, 0));
    valueLabel_->setTextAlignment(QFTextAlignmentCenter);
    valueLabel_->setTextColor(UIColor::whiteColor());
    valueLabel_->setBackgroundColor(UIColor::clearColor());
    valueLabel_->setClipsToBounds(true);
    addSubview(valueLabel_);
    totalLabel_ = make<UILabel>(UILabel::runtimeClass(), "init"_sel);
    totalLabel_->setFont(UIFont::systemFontOfSize(12));
    totalLabel_->setTextAlignment(QFTextAlignmentCenter);
    totalLabel_->setTextColor(UIColor::whiteColor());
    totalLabel_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    addSubview(totalLabel_);
    return self;
}

std::string FLRingContentView::total() const { return totalLabel_->text(); }

// The label is resized before a layout is asked for, because layoutSubviews centres the frame at
// its current size and does not measure the text.
void FLRingContentView::setTotal(const std::string &total) {
    totalLabel_->setText(total);
    totalLabel_->sizeToFit();
    setNeedsLayout();
}

// Centres both labels on the same point, then moves the number up by 24 and the total down by 11.
// Rounding comes first; the shifts are whole points, so they keep it.
void FLRingContentView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    CGPoint centre{CGRectGetMidX(b), CGRectGetMidY(b)};
    auto centred = [&](CGRect f) {
        f.origin.x = UIRoundToScale(centre.x - f.size.width / 2, 0);
        f.origin.y = UIRoundToScale(centre.y - f.size.height / 2, 0);
        return f;
    };
    CGRect value = centred(valueLabel_->frame()), total = centred(totalLabel_->frame());
    value.origin.y -= 24;
    total.origin.y += 11;
    uint32_t digits = valueLabel_->numberOfDigits();
    if (digits >= 4) {
        // Long numbers bring the two lines together: 4 digits give 2 * 4 - 6 = 2, 5 give 4 and 6
        // give 6. With 4 digits the number ends up 22 above its centred position and the total 9
        // below.
        CGFloat closer = 2.0f * static_cast<CGFloat>(digits) - 6;
        value.origin.y += closer;
        total.origin.y -= closer;
    }
    send<void(CGRect)>(valueLabel_, "setFrame:"_sel, value);
    send<void(CGRect)>(totalLabel_, "setFrame:"_sel, total);
}

}  // namespace apps
