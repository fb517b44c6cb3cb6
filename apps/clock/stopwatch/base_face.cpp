/*
 * Links the shared stopwatch model to one face's buttons and lap table. viewDidLoad builds the
 * button container and registers for notifications. From then on, model notifications arrive as
 * hook sends, and stateChanged, lapAdded or prepareForPPT read the model afresh and push the
 * result into the views. Button presses go the other way: the two handlers pick a model command
 * from the current state and leave titles and colours to stateChanged. Timer ticks are a separate
 * path that runs between viewWillAppear and viewWillDisappear, with the two tokens marking whether
 * it is open. A face can work without a table, since the table code checks tableView_ first.
 */
#include "apps/clock/stopwatch/base_face.h"

#include "apps/clock/shared/support.h"
#include "apps/clock/shared/logging.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/analytics/analytics.h"
#include "platform/complication/complication.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::timeapps::kMaxLaps;

// The heap-allocated pointer is built on the first call and never freed, so callers share one
// colour object that outlives static destruction. The other two colour functions work the same
// way.
std::shared_ptr<UIColor> LapTimerAppStartColor() {
    static auto *c = new std::shared_ptr<UIColor>(UIColor::systemGreenColor());
    return *c;
}

std::shared_ptr<UIColor> LapTimerAppStopColor() {
    static auto *c = new std::shared_ptr<UIColor>(UIColor::systemRedColor());
    return *c;
}

std::shared_ptr<UIColor> LapTimerAppLeftButtonColor() {
    static auto *c = new std::shared_ptr<UIColor>(
        UIColor::colorWithRedGreenBlueAlpha(242.0f / 255.0f, 244.0f / 255.0f, 252.0f / 255.0f, 1.0f));
    return *c;
}

// Selector strings here must match the ones passed to hook and send, including a colon for each
// argument. A hook missing from this table could not be reached by its name. The two tokens are
// registered with a getter only, so they cannot be set through the property.
PLATFORM_RUNTIME_REGISTER(LapTimerAppBaseViewController) {
    c.method<&LapTimerAppBaseViewController::viewDidLoad>("viewDidLoad");
    c.method<&LapTimerAppBaseViewController::viewWillAppear>("viewWillAppear:");
    c.method<&LapTimerAppBaseViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&LapTimerAppBaseViewController::initialButtonContainerStyle>("initialButtonContainerStyle");
    c.method<&LapTimerAppBaseViewController::bringButtonsToFront>("bringButtonsToFront");
    c.method<&LapTimerAppBaseViewController::localeChanged>("localeChanged");
    c.method<&LapTimerAppBaseViewController::showSmallButtons>("showSmallButtons:");
    c.method<&LapTimerAppBaseViewController::showButtonGradient>("showButtonGradient:");
    c.method<&LapTimerAppBaseViewController::reloadTick>("reloadTick");
    c.method<&LapTimerAppBaseViewController::tick>("tick");
    c.method<&LapTimerAppBaseViewController::digitalTimeTick>("digitalTimeTick");
    c.method<&LapTimerAppBaseViewController::newLapScrollPosition>("newLapScrollPosition");
    c.method<&LapTimerAppBaseViewController::lapAdded>("lapAdded");
    c.method<&LapTimerAppBaseViewController::reload>("reload");
    c.method<&LapTimerAppBaseViewController::prepareForPPT>("prepareForPPT");
    c.method<&LapTimerAppBaseViewController::stateChanged>("stateChanged");
    c.method<&LapTimerAppBaseViewController::handleLeftContainerButtonEvent>("handleLeftContainerButtonEvent");
    c.method<&LapTimerAppBaseViewController::handleRightContainerButtonEvent>("handleRightContainerButtonEvent");
    c.method<&LapTimerAppBaseViewController::updateLapDot>("updateLapDot:");
    c.method<&LapTimerAppBaseViewController::adjustedDigitalTimeForTime>("adjustedDigitalTimeForTime:");
    c.method<&LapTimerAppBaseViewController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&LapTimerAppBaseViewController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&LapTimerAppBaseViewController::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&LapTimerAppBaseViewController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.property<&LapTimerAppBaseViewController::tableView, &LapTimerAppBaseViewController::setTableView>("tableView");
    c.property<&LapTimerAppBaseViewController::buttonContainer, &LapTimerAppBaseViewController::setButtonContainer>(
        "buttonContainer");
    c.property<&LapTimerAppBaseViewController::stopwatchToken>("stopwatchToken");
    c.property<&LapTimerAppBaseViewController::digitalTimeToken>("digitalTimeToken");
}

// Observers were added with this as their owner, so one call drops them all. The tokens are still
// set only if the face goes away without viewWillDisappear having run; the two are taken and
// released as a pair, so testing one is enough.
LapTimerAppBaseViewController::~LapTimerAppBaseViewController() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (stopwatchToken_) {
        auto timer = TKSStopwatchTimer::sharedStopwatchTimer();
        timer->stopUpdatesForToken(stopwatchToken_);
        timer->stopUpdatesForToken(digitalTimeToken_);
    }
}

// Fits only hooks with no arguments and no result. The others, such as updateLapDot: and
// newLapScrollPosition, are sent with their own signature spelled out.
void LapTimerAppBaseViewController::hook(const char *selector) { send<void()>(this, platform::runtime::selector(selector)); }

void LapTimerAppBaseViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    view()->setBackgroundColor(UIColor::blackColor());
    CGRect s = UIScreen::mainScreen()->bounds();
    // The container takes the bottom 30 percent of the screen. With an origin of 0 and a height of
    // 200, top is 140 and the container is 60 high.
    double top = double(s.origin.y) + 0.7 * double(s.size.height);
    CGRect frame{{s.origin.x, CGFloat(top)}, {s.size.width, CGFloat(double(s.size.height) - top)}};
    // Asked for by send before the container exists, so a face's override must not rely on
    // buttonContainer_.
    uint64_t style = send<uint64_t()>(this, "initialButtonContainerStyle"_sel);
    buttonContainer_ = make<LapTimerAppButtonContainerView>(LapTimerAppButtonContainerView::runtimeClass(),
                                                            "initWithFrame:andStyle:"_sel, frame, style);
    view()->addSubview(buttonContainer_);
    hook("bringButtonsToFront");
    buttonContainer_->setDelegate(selfOf(this));
    // Has to follow the creation of the container, because stateChanged returns at once without
    // one. This gives the buttons their first titles and colours before any notification arrives.
    hook("stateChanged");

    auto &center = platform::notify::Center::defaultCenter();
    // The handlers hold the controller weakly, so being registered does not keep it alive, and a
    // late notification finds nothing to lock and does nothing. The selector pointer is captured
    // as it is, so it must point to a string that outlives the observer, as the literals below do.
    std::weak_ptr<LapTimerAppBaseViewController> weak = selfOf(this);
    auto observe = [&](const std::string &name, const char *selector) {
        center.addObserver(
            name, nullptr, nullptr,
            [weak, selector](const platform::notify::Notification &) {
                if (auto self = weak.lock()) self->hook(selector);
            },
            this);
    };
    observe(QFCurrentLocaleDidChangeNotification, "localeChanged");
    observe(platform::complication::DSTFormatTimeIntervalCacheInvalidateNotification, "localeChanged");
    observe(platform::timeapps::TKSStopwatchModelStateChangedNotification, "stateChanged");
    observe(platform::timeapps::TKSStopwatchModelLapAddedNotification, "lapAdded");
    observe(platform::timeapps::TKSStopwatchModelReloadNotification, "reload");
    observe(platform::timeapps::TKSStopwatchModelPreparedForPPT, "prepareForPPT");
}

void LapTimerAppBaseViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    // A token already held means the face is subscribed, so a second appearance without a
    // disappearance does not start a second pair of updates.
    if (!stopwatchToken_) {
        auto timer = TKSStopwatchTimer::sharedStopwatchTimer();
        std::weak_ptr<LapTimerAppBaseViewController> weak = selfOf(this);
        stopwatchToken_ = timer->startUpdatesWithHandler([weak] {
            if (auto self = weak.lock()) self->hook("tick");
        });
        digitalTimeToken_ = timer->startDigitalTimeUpdatesWithHandler([weak] {
            if (auto self = weak.lock()) self->hook("digitalTimeTick");
        });
    }
    // Draws the current time at once instead of waiting for the first timer callback.
    hook("reloadTick");
}

void LapTimerAppBaseViewController::viewWillDisappear(bool animated) {
    if (stopwatchToken_) {
        auto timer = TKSStopwatchTimer::sharedStopwatchTimer();
        timer->stopUpdatesForToken(stopwatchToken_);
        timer->stopUpdatesForToken(digitalTimeToken_);
        // Clearing the tokens lets the next viewWillAppear subscribe again and keeps the
        // destructor from stopping the same tokens twice.
        stopwatchToken_.reset();
        digitalTimeToken_.reset();
    }
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

void LapTimerAppBaseViewController::bringButtonsToFront() {
    if (buttonContainer_) view()->bringSubviewToFront(buttonContainer_);
}

// Reloading asks for the visible cells again, so their times and lap labels are formatted anew.
void LapTimerAppBaseViewController::localeChanged() {
    if (tableView_) tableView_->reloadData();
}

void LapTimerAppBaseViewController::showSmallButtons(bool small) {
    if (buttonContainer_) buttonContainer_->setStyle(small ? 1 : 0);
}

void LapTimerAppBaseViewController::showButtonGradient(bool show) {
    if (buttonContainer_) buttonContainer_->showGradient(show);
}

void LapTimerAppBaseViewController::reloadTick() {
    hook("tick");
    hook("digitalTimeTick");
}

void LapTimerAppBaseViewController::stateChanged() {
    if (!buttonContainer_) return;
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    int64_t state = model->state();
    const char *right = nullptr, *left = nullptr;
    bool leftEnabled = false;
    std::shared_ptr<UIColor> rightColor;
    switch (state) {
        case platform::timeapps::kStopwatchStopped:
            right = "BUTTON_START", left = "BUTTON_LAP", leftEnabled = false, rightColor = LapTimerAppStartColor();
            break;
        case platform::timeapps::kStopwatchRunning:
            // Lap is offered only while there is room: at kMaxLaps - 1 laps it is still enabled,
            // at kMaxLaps it is not.
            right = "BUTTON_STOP", left = "BUTTON_LAP", leftEnabled = model->lapsCount() < kMaxLaps,
            rightColor = LapTimerAppStopColor();
            break;
        case platform::timeapps::kStopwatchPaused:
            right = "BUTTON_START", left = "BUTTON_RESET", leftEnabled = true, rightColor = LapTimerAppStartColor();
            break;
        default:
            break;
    }
    // right stays null only for a state the switch does not know. The titles and the enabled flag
    // then keep their last values and just the colours are cleared.
    if (right) {
        // For a launch image the titles are left empty, while the colours and enabled state are
        // set as usual.
        bool placeholder = LapTimerAppMakingLaunchImage();
        buttonContainer_->setRightButtonTitle(placeholder ? "" : LapTimerAppLocalizedString(right, ""));
        buttonContainer_->setLeftButtonTitle(placeholder ? "" : LapTimerAppLocalizedString(left, ""));
        buttonContainer_->setLeftButtonEnabled(leftEnabled);
        buttonContainer_->setLeftButtonColor(LapTimerAppLeftButtonColor());
        buttonContainer_->setRightButtonColor(rightColor);
    } else {
        buttonContainer_->setLeftButtonColor(nullptr);
        buttonContainer_->setRightButtonColor(nullptr);
    }
    hook("reloadTick");
}

void LapTimerAppBaseViewController::handleRightContainerButtonEvent() {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    int64_t state = model->state();
    if (state == platform::timeapps::kStopwatchStopped || state == platform::timeapps::kStopwatchPaused) {
        static const char *const kKeys[] = {"com.ovrin.laptimerapp.analog", "com.ovrin.laptimerapp.digital",
                                            "com.ovrin.laptimerapp.graph", "com.ovrin.laptimerapp.hybrid"};
        bool exists = false;
        // With no stored style, 0 is used, which counts as the analog key. A style outside 0 to 3
        // is not counted, which keeps the index inside kKeys, but the stopwatch still starts.
        // Resuming from pause is counted as well as a fresh start.
        int64_t style = StopwatchStylePref(&exists);
        if (!exists) style = 0;
        if (style >= 0 && style <= 3) platform::analytics::addValueForScalarKey(kKeys[style], 1);
        model->start();
    } else if (state == platform::timeapps::kStopwatchRunning) {
        model->stop();
    }
}

// The same button means reset when paused and lap when running; in any other state the press is
// ignored. The count is tested again here, so a press that arrives at the limit adds no lap and
// just disables the button.
void LapTimerAppBaseViewController::handleLeftContainerButtonEvent() {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    int64_t state = model->state();
    if (state == platform::timeapps::kStopwatchPaused) {
        model->reset();
    } else if (state == platform::timeapps::kStopwatchRunning) {
        if (model->lapsCount() <= kMaxLaps - 1) model->lap();
        else if (buttonContainer_) buttonContainer_->setLeftButtonEnabled(false);
    }
}

// Cells off screen are skipped, as they get their dot when tableViewCellForRowAtIndexPath next
// fills them.
void LapTimerAppBaseViewController::updateVisibleLapDots() {
    if (!tableView_) return;
    for (const Id &cell : objectsOf(tableView_->visibleCells())) send<void(Id)>(this, "updateLapDot:"_sel, cell);
}

void LapTimerAppBaseViewController::lapAdded() {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    if (tableView_) {
        tableView_->beginUpdates();
        // The model must already hold the new lap here, because the table checks its row count
        // against the insertion. Existing rows need no reload: n and r both grow by one, so n - r,
        // the lap number they show, stays the same.
        tableView_->insertRowsAtIndexPathsWithRowAnimation(arrayOf({QFIndexPath::indexPathForRowInSection(0, 0)}), 3);
        tableView_->endUpdates();
        CGFloat y = send<CGFloat()>(this, "newLapScrollPosition"_sel);
        tableView_->setContentOffsetAnimated({0, y}, true);
        // A new lap can change which one is best or worst. After laps of 10 and 12 seconds, a lap
        // of 9 takes the green dot from the 10.
        updateVisibleLapDots();
    }
    if (model->lapsCount() >= kMaxLaps && buttonContainer_) buttonContainer_->setLeftButtonEnabled(false);
}

void LapTimerAppBaseViewController::reload() {
    // stateChanged normally ends in reloadTick itself, but it returns early when there is no
    // button container, so the tick is also sent separately.
    hook("stateChanged");
    hook("reloadTick");
}

void LapTimerAppBaseViewController::prepareForPPT() {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    if (tableView_) {
        // A full reload, unlike the single insertion in lapAdded, copes with any number of laps
        // having changed.
        tableView_->reloadData();
        CGFloat y = send<CGFloat()>(this, "newLapScrollPosition"_sel);
        tableView_->setContentOffsetAnimated({0, y}, true);
        updateVisibleLapDots();
    }
    if (model->lapsCount() >= kMaxLaps && buttonContainer_) buttonContainer_->setLeftButtonEnabled(false);
}

void LapTimerAppBaseViewController::updateLapDot(const Id &object) {
    auto cell = platform::runtime::cast<LapTimerAppLapCell>(object);
    if (!cell || !cell->dotView()) return;
    auto dot = cell->dotView();
    // The dot is taken off first because the cell may be reused or may have lost its place as best
    // or worst. The minimum is tested before the maximum, so when the two are equal the dot is
    // green.
    dot->removeFromSuperview();
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    if (model->lapsCount() == 0) return;
    if (cell->lapTime() == model->minLapTime()) {
        dot->setBackgroundColor(UIColor::systemGreenColor());
        cell->addSubview(dot);
    } else if (cell->lapTime() == model->maxLapTime()) {
        dot->setBackgroundColor(UIColor::systemRedColor());
        cell->addSubview(dot);
    }
}

double LapTimerAppBaseViewController::adjustedDigitalTimeForTime(double time) const {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    // Only a running time is adjusted; when paused or stopped, the exact value is returned.
    if (model->state() == platform::timeapps::kStopwatchRunning) return TKSStopwatchModel::timeAdjustedForDigitalDisplay(time);
    return time;
}

int64_t LapTimerAppBaseViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) const {
    return static_cast<int64_t>(TKSStopwatchModel::sharedStopwatchModel()->lapsCount());
}

CGFloat LapTimerAppBaseViewController::tableViewHeightForRowAtIndexPath(const Id &, const Id &) const {
    // The height is scaled with the body font, so rows grow with the user's text size.
    return UIFont::preferredFontForTextStyle(UIFontTextStyleBody)->_scaledValueForValue(30.5f);
}

Id LapTimerAppBaseViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableView);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!table || !path) return nullptr;
    auto cell = platform::runtime::cast<LapTimerAppLapCell>(
        table->dequeueReusableCellWithIdentifierForIndexPath(kStopwatchLapCellIdentifier, indexPath));
    if (!cell) return nullptr;
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    const std::vector<double> &laps = model->lapTimes();
    // The count comes from the same list that is indexed below, so the range check covers that
    // read.
    int64_t n = static_cast<int64_t>(laps.size());
    int64_t r = path->row();
    if (r < 0 || r >= n) {
        // The count and the laps disagree: an empty row, nothing read past the laps.
        cell->timeLabel()->setText("");
        cell->lapLabel()->setText("");
        cell->setLapTime(0);
        if (cell->dotView()) cell->dotView()->removeFromSuperview();
        return cell;
    }
    // Laps are stored oldest first and shown newest first. With 3 laps, row 0 reads index 2 and is
    // labelled lap 3, while row 2 reads index 0, is labelled lap 1 and hides its separator as the
    // last row.
    double lap = laps[static_cast<size_t>(n - r - 1)];
    cell->timeLabel()->setText(TSWFormatStopwatchTime(lap));
    // Must come before the updateLapDot: send, which compares this stored time with the model's
    // minimum and maximum by exact equality. The unrounded value is kept for that reason.
    cell->setLapTime(lap);
    cell->lapLabel()->setText(cell->getTextForLapNumber(static_cast<int32_t>(n - r)));
    cell->separatorView()->setHidden(r == n - 1);
    if (n > 1) send<void(Id)>(this, "updateLapDot:"_sel, Id(cell));
    return cell;
}

}  // namespace apps
