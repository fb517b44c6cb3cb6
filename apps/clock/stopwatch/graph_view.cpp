/*
 * Draws laps as a horizontally scrolling row of columns, one for each finished lap and a last one
 * for the lap in progress. setLaps copies the times, widens the view, updates the scale, reloads
 * the columns and scrolls to the end, in that order. Each cell keeps a link to its graph and asks
 * it for times and heights, so all columns share one scale. Between reloads setCurrentLapTime
 * redraws just the running column and its floating time label.
 */
#include "apps/clock/stopwatch/graph_view.h"

#include <algorithm>
#include <cmath>

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/complication/complication.h"
#include "platform/timeapps/stopwatch_model.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::QFNumber;
using platform::runtime::send;
using platform::runtime::sendSuper;

// ---- a column ----

PLATFORM_RUNTIME_REGISTER(LapTimerAppGraphCell) {
    c.method<&LapTimerAppGraphCell::initWithFrame>("initWithFrame:");
    c.method<&LapTimerAppGraphCell::setLap>("setLap:");
    c.method<&LapTimerAppGraphCell::updateLine>("updateLine");
    c.method<&LapTimerAppGraphCell::updateDotColor>("updateDotColor");
    c.property<&LapTimerAppGraphCell::lap>("lap");
    c.property<&LapTimerAppGraphCell::graphView, &LapTimerAppGraphCell::setGraphView>("graphView");
    c.property<&LapTimerAppGraphCell::dotView>("dotView");
    c.property<&LapTimerAppGraphCell::lineView>("lineView");
    c.property<&LapTimerAppGraphCell::avgLineView>("avgLineView");
    c.property<&LapTimerAppGraphCell::separatorView>("separatorView");
    c.property<&LapTimerAppGraphCell::lapLabel>("lapLabel");
    c.ivar<&LapTimerAppGraphCell::_lap>("_lap", "i");
    c.ivar<&LapTimerAppGraphCell::_dotView>("_dotView", "UIView");
}

// Turns a zero-based column into the number under it. Columns 0 to 99 read 1 to 100. After that
// only the last two digits are shown, except that full hundreds stay whole: column 100 reads "01",
// column 149 reads "50" and column 199 reads "200".
std::string LapTimerAppGraphLapNumberText(int32_t column) {
    int32_t m = column + 1;
    int32_t v = m % 100 != 0 ? m % 100 : m;
    if (column < 100) return LapTimerAppFormatLapNumber("%d", m);
    // Two digits from lap 101 on: a leading zero in the locale's digits.
    if (v < 10) return LapTimerAppFormatLapNumber("%d", 0) + LapTimerAppFormatLapNumber("%d", v);
    return LapTimerAppFormatLapNumber("%d", v);
}

// Creates the subviews once for a cell that will be reused for many laps; setLap fills them in.
// The line is added before the dot so that the dot covers the joint.
Id LapTimerAppGraphCell::initWithFrame(CGRect frame) {
    sendSuper<Id(CGRect)>(UICollectionViewCell::runtimeClass(), this, "initWithFrame:"_sel, frame);
    CGFloat w = frame.size.width, h = frame.size.height;
    CGFloat scale = UIScreen::mainScreen()->scale();
    // One device pixel wide at the right edge, and 18 points short of the bottom to leave room for
    // the lap number.
    separatorView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel,
                                  CGRect{{w - 1 / scale, 0}, {1 / scale, h - 18}});
    separatorView_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.27f, 1));
    addSubview(separatorView_);
    lineView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    lineView_->setBackgroundColor(UIColor::whiteColor());
    // The line turns about its left end, which updateLine places on this column's dot.
    lineView_->layer()->setAnchorPoint({0, 0.5f});
    lineView_->setHidden(true);
    addSubview(lineView_);
    _dotView = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, {4, 4}});
    _dotView->layer()->setCornerRadius(2);
    _dotView->setBackgroundColor(UIColor::whiteColor());
    _dotView->setHidden(true);
    addSubview(_dotView);
    lapLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    lapLabel_->setBackgroundColor(UIColor::clearColor());
    lapLabel_->setFont(UIFont::systemFontOfSize(KUICDeviceIsCompact() ? 13 : 15));
    addSubview(lapLabel_);
    // Means that no lap is set yet; lapTimeForIndex answers 0 for it.
    _lap = -1;
    return shared_from_this();
}

// Joins this lap's dot to the one before. A dot sits on its column's right edge, and columns
// touch, so the previous dot is at x 0 here. With S 24, y 40 and the previous y 50, d is -10 and
// the length 26; the turn points the line along (-24, 10) / 26, from (24, 40) back to (0, 50).
void LapTimerAppGraphCell::updateLine() {
    auto graph = graphView();
    if (!graph) return;
    CGFloat S = graph->lapSpacing();
    float y = graph->heightForTime(graph->lapTimeForIndex(_lap));
    float yp = graph->heightForTime(graph->lapTimeForIndex(int64_t(_lap) - 1));
    CGFloat d = y - yp;
    CGFloat len = std::sqrt(S * S + d * d);
    // The frame (S, y − 0.5, len, 1) when upright: its left-middle anchor at
    // (S, y); set as bounds and centre so the turn need not be undone first.
    CGAffineTransform turn{-S / len, -d / len, d / len, -S / len, 0, 0};
    // The running column comes through here on each time update, so geometry that hasn't changed
    // is not set again.
    if (!(lineView_->bounds().size == CGSize{len, 1}) || !(lineView_->center() == CGPoint{S, y}) ||
        !(lineView_->transform() == turn)) {
        lineView_->setBounds({{0, 0}, {len, 1}});
        lineView_->setCenter({S, y});
        lineView_->setTransform(turn);
    }
    // The first column has no earlier dot to join.
    lineView_->setHidden(_lap == 0);
    if (!(_dotView->center() == CGPoint{S, y})) _dotView->setCenter({S, y});
}

// Colours the dot by the lap's rank. The running lap pulses while it is shorter than the shortest
// finished lap and is white after that; its red comes from setCurrentLapTime. Finished laps are
// green, red or white.
void LapTimerAppGraphCell::updateDotColor() {
    auto graph = graphView();
    if (!graph) return;
    double t = graph->lapTimeForIndex(_lap);
    int64_t n = static_cast<int64_t>(graph->lapCount());
    auto layer = _dotView->layer();
    if (_lap > 0 && _lap == n) {
        if (t < graph->minLapTime()) {
            // A layer holds its animations while they run.
            if (!layer->animationList().empty()) return;
            _dotView->setBackgroundColor(UIColor::whiteColor());
            std::weak_ptr<UIView> dot = _dotView;
            // Pulses between white and green while the running lap is the fastest.
            UIView::animateWithDurationDelayOptionsAnimationsCompletion(
                0.5, 0, UIViewAnimationOptionRepeat | UIViewAnimationOptionAutoreverse,
                [dot] {
                    if (auto d = dot.lock()) d->setBackgroundColor(UIColor::systemGreenColor());
                },
                nullptr);
            return;
        }
        // The pulse repeats without end, so it has to be removed once the lap is no longer the
        // shortest.
        if (!layer->animationList().empty()) layer->removeAllAnimations();
        _dotView->setBackgroundColor(UIColor::whiteColor());
        return;
    }
    // A reused cell may still carry the pulse from when it showed the running lap.
    if (!layer->animationList().empty()) layer->removeAllAnimations();
    // Exact comparison works because the minimum and maximum are copies of entries in the same
    // list. One lap alone would be both shortest and longest, hence the two-lap minimum. If all
    // laps are equal, green wins as it is tested first.
    if (n >= 2 && t == graph->minLapTime()) _dotView->setBackgroundColor(UIColor::systemGreenColor());
    else if (n >= 2 && t == graph->maxLapTime()) _dotView->setBackgroundColor(UIColor::systemRedColor());
    else _dotView->setBackgroundColor(UIColor::whiteColor());
}

// Fills the cell for one column. The graph link must be set first, since without it only the index
// is stored, and so must the label's font, because the number is measured here.
void LapTimerAppGraphCell::setLap(int32_t lap) {
    auto graph = graphView();
    _lap = lap;
    // Reads _lap, so it has to follow the assignment.
    updateLine();
    if (!graph) return;
    int64_t n = static_cast<int64_t>(graph->lapCount());
    CGFloat S = graph->lapSpacing(), H = bounds().size.height, W = bounds().size.width;
    CGFloat scale = UIScreen::mainScreen()->scale();
    lapLabel_->setTextColor(lap == n ? UIColor::whiteColor() : UIColor::grayColor());
    lapLabel_->setText(LapTimerAppGraphLapNumberText(lap));
    CGSize fit = lapLabel_->sizeThatFits({1e6f, 1e6f});
    CGFloat w = std::ceil(fit.width * scale) / scale, h = std::ceil(fit.height * scale) / scale;
    // Centres the number under the dot on the right edge, so half of it reaches into the next
    // column. sortCells orders the cells with that overlap in mind.
    lapLabel_->setFrame({{S - w / 2, H - (KUICDeviceIsCompact() ? 17 : 19)}, {w, h}});
    updateDotColor();
    // An average needs at least two laps to say more than the lap itself. The dashed image is
    // drawn once per cell, on first need, and kept when the cell is reused.
    if (n >= 2) {
        if (!avgLineView_) {
            avgLineView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
            insertSubviewBelowSubview(avgLineView_, _dotView);
            UIGraphicsBeginImageContextWithOptions({W, scale}, false, scale);
            UIColor::systemOrangeColor()->setStroke();
            // Dashed: one point on, one off.
            auto path = UIBezierPath::bezierPath();
            for (CGFloat x = 0; x < W; x += 2) {
                path->moveToPoint({x, scale / 2});
                // The limit keeps the last dash inside the image when the width is odd.
                path->addLineToPoint({std::min(x + 1, W), scale / 2});
            }
            path->setLineWidth(1);
            path->stroke();
            // The image must be taken before the context is ended, since ending it discards the
            // drawing.
            avgLineView_->setImage(UIGraphicsGetImageFromCurrentImageContext());
            UIGraphicsEndImageContext();
        }
        // The graph begins at the first dot, on the right edge of column 0, so the average line
        // starts with column 1.
        avgLineView_->setHidden(lap == 0);
        float Y = graph->heightForTime(platform::timeapps::TKSStopwatchModel::sharedStopwatchModel()->avgLapTime());
        avgLineView_->setFrame({{0, UIRoundToViewScale(Y, selfOf(this))}, {W, scale}});
    } else if (avgLineView_) {
        // A reused cell may still have the line from a time when there were more laps.
        avgLineView_->setHidden(true);
    }
    // With no finished laps the only column is the running one, and it shows no dot. In all other
    // cases the dot is visible.
    _dotView->setHidden(lap == 0 ? n == 0 : false);
}

// ---- the graph ----

PLATFORM_RUNTIME_REGISTER(LapTimerAppGraphView) {
    c.method<&LapTimerAppGraphView::initWithFrameSectionInset>("initWithFrame:sectionInset:");
    c.property<&LapTimerAppGraphView::laps, &LapTimerAppGraphView::setLaps>("laps");
    c.property<&LapTimerAppGraphView::currentLapTime, &LapTimerAppGraphView::setCurrentLapTime>("currentLapTime");
    c.property<&LapTimerAppGraphView::graphRange>("graphRange");
    c.property<&LapTimerAppGraphView::minLapTime>("minLapTime");
    c.property<&LapTimerAppGraphView::maxLapTime>("maxLapTime");
    c.property<&LapTimerAppGraphView::minLap>("minLap");
    c.property<&LapTimerAppGraphView::maxLap>("maxLap");
    c.property<&LapTimerAppGraphView::lapSpacing>("lapSpacing");
    c.property<&LapTimerAppGraphView::lapLabelHeight, &LapTimerAppGraphView::setLapLabelHeight>("lapLabelHeight");
    c.property<&LapTimerAppGraphView::lapLabelFont, &LapTimerAppGraphView::setLapLabelFont>("lapLabelFont");
    c.property<&LapTimerAppGraphView::shouldDisplayCurrentLapTime, &LapTimerAppGraphView::setShouldDisplayCurrentLapTime>(
        "shouldDisplayCurrentLapTime");
    c.property<&LapTimerAppGraphView::shouldDisplayLapBars, &LapTimerAppGraphView::setShouldDisplayLapBars>(
        "shouldDisplayLapBars");
    c.property<&LapTimerAppGraphView::collectionView>("collectionView");
    c.property<&LapTimerAppGraphView::currentLapLabel>("currentLapLabel");
    c.method<&LapTimerAppGraphView::setGraphWidth>("setGraphWidth:");
    c.method<&LapTimerAppGraphView::heightForTime>("heightForTime:");
    c.method<&LapTimerAppGraphView::lapTimeForIndex>("lapTimeForIndex:");
    c.method<&LapTimerAppGraphView::updateYAxis>("updateYAxis");
    c.method<&LapTimerAppGraphView::addLapTimeToRange>("addLapTimeToRange:");
    c.method<&LapTimerAppGraphView::resizeToFitLaps>("resizeToFitLaps");
    c.method<&LapTimerAppGraphView::scrollToLastLap>("scrollToLastLap");
    c.method<&LapTimerAppGraphView::sortCells>("sortCells");
    c.method<&LapTimerAppGraphView::collectionViewNumberOfItemsInSection>("collectionView:numberOfItemsInSection:");
    c.method<&LapTimerAppGraphView::collectionViewCellForItemAtIndexPath>("collectionView:cellForItemAtIndexPath:");
    c.method<&LapTimerAppGraphView::layoutSubviews>("layoutSubviews");
}

// Builds the collection view and makes this object its data source. shared_from_this requires that
// the object is already owned by a shared_ptr.
Id LapTimerAppGraphView::initWithFrameSectionInset(CGRect frame, UIEdgeInsets inset) {
    sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Kept because setCurrentLapTime needs the left inset to place its label among the columns.
    inset_ = inset;
    lapSpacing_ = KUICDeviceIsCompact() ? 20 : 24;
    layout_ = std::make_shared<UICollectionViewFlowLayout>();
    // With both spacings at 0 the columns touch, which updateLine relies on to join the lines
    // across cells.
    layout_->setMinimumInteritemSpacing(0);
    layout_->setMinimumLineSpacing(0);
    layout_->setSectionInset(inset);
    layout_->setScrollDirection(UICollectionViewScrollDirectionHorizontal);
    layout_->setItemSize({lapSpacing_, frame.size.height});
    collectionView_ = make<UICollectionView>(UICollectionView::runtimeClass(), "initWithFrame:collectionViewLayout:"_sel,
                                             bounds(), std::static_pointer_cast<UICollectionViewLayout>(layout_));
    // Laps run left to right in every language.
    collectionView_->setSemanticContentAttribute(3);
    collectionView_->setDelegate(shared_from_this());
    collectionView_->setDataSource(shared_from_this());
    collectionView_->setShowsHorizontalScrollIndicator(false);
    // A cell class has to be registered before the first dequeue with its identifier.
    collectionView_->registerClassForCellWithReuseIdentifier(LapTimerAppGraphCell::runtimeClass(),
                                                            kLapTimerAppGraphCellIdentifier);
    addSubview(collectionView_);
    return shared_from_this();
}

// Changes the width of the scrolling part only; the frame of the graph itself stays the same.
void LapTimerAppGraphView::setGraphWidth(float width) {
    CGRect f = collectionView_->frame();
    f.size.width = width;
    collectionView_->setFrame(f);
}

// Maps a time to a y, with longer times higher up. There are 4 points of margin above and below,
// and the lap number band lies under that. At height 200, band 16 and range 20, a time of 0 gives
// 180, 10 gives 92, and 20 or more gives 4. Without a range the result is the middle.
float LapTimerAppGraphView::heightForTime(double t) const {
    // The frame's height: the graph is never turned or scaled.
    float H = bounds().size.height, L = lapLabelHeight_;
    double R = graphRange_, f;
    if (R <= 0) f = 0.5;
    else if (t < 0) f = 0;
    else if (R < t) f = 1;
    else if (std::isnan(t)) f = 0.5;  // no height for a time that is none
    else f = t / R;
    float span = H - 8 - L;
    return static_cast<float>(double(span) * (1 - f) + 4);
}

// The index just past the finished laps stands for the running one. Anything else gives 0,
// including the -1 that updateLine asks for at column 0.
double LapTimerAppGraphView::lapTimeForIndex(int64_t index) const {
    int64_t n = static_cast<int64_t>(lapTimes_.size());
    if (index >= 0 && index < n) return lapTimes_[static_cast<size_t>(index)];
    if (index == n) return currentLapTime_;
    return 0;
}

// The range only grows here, so a scale doesn't shrink while laps remain; setLaps puts it back to
// 0 when the list is empty.
void LapTimerAppGraphView::addLapTimeToRange(double t) {
    if (graphRange_ < t) graphRange_ = t;
}

// Finds the shortest and longest lap and stretches the range to cover them. -1 means no value yet,
// so the first lap replaces both. The comparisons are strict, so the earliest of equal laps keeps
// its index.
void LapTimerAppGraphView::updateYAxis() {
    minLapTime_ = maxLapTime_ = -1;
    for (size_t i = 0; i < lapTimes_.size(); ++i) {
        double t = lapTimes_[i];
        if (t < minLapTime_ || minLapTime_ < 0) minLapTime_ = t, minLap_ = static_cast<uint32_t>(i);
        if (t > maxLapTime_ || maxLapTime_ < 0) maxLapTime_ = t, maxLap_ = static_cast<uint32_t>(i);
        addLapTimeToRange(t);
    }
    // The first lap sits at half height or lower, which leaves room for longer ones. A lone 10
    // second lap gives a range of 20, and a later lap of 25 raises it to 25.
    if (!lapTimes_.empty()) addLapTimeToRange(lapTimes_[0] * 2);
}

// Replaces all laps. Entries that are not numbers are skipped, so columns follow lapTimes_ and not
// the array passed in.
void LapTimerAppGraphView::setLaps(const Id &laps) {
    laps_ = laps;
    lapTimes_.clear();
    for (const Id &o : objectsOf(laps))
        if (auto n = platform::runtime::cast<QFNumber>(o)) lapTimes_.push_back(n->doubleValue());
    resizeToFitLaps();
    if (lapTimes_.empty()) {
        // Must come before updateYAxis, which only ever widens the range and would otherwise keep
        // the old scale.
        graphRange_ = 0;
        if (currentLapLabel_) currentLapLabel_->setHidden(true);
    }
    updateYAxis();
    // Reload before scrolling, as the scroll target is the running column and has to be part of
    // the new count.
    collectionView_->reloadData();
    scrollToLastLap();
}

// Makes room for the finished laps, the running one and 8 points more, and never narrows the view.
// With 24 point spacing, 20 laps ask for 21 * 24 + 8 = 512.
void LapTimerAppGraphView::resizeToFitLaps() {
    CGRect f = frame();
    CGFloat wanted = CGFloat(lapTimes_.size() + 1) * lapSpacing_ + 8;
    f.size.width = std::max(f.size.width, wanted);
    setFrame(f);
}

void LapTimerAppGraphView::scrollToLastLap() {
    // Item number size() is the running column. The jump is animated only when there are laps to
    // move past.
    collectionView_->scrollToItemAtIndexPathAtScrollPositionAnimated(
        std::make_shared<QFIndexPath>(0, static_cast<int64_t>(lapTimes_.size())), UICollectionViewScrollPositionLeft,
        !lapTimes_.empty());
}

// Gives null for a column that has no cell at the moment, such as one scrolled out of sight, so
// callers have to check.
std::shared_ptr<LapTimerAppGraphCell> LapTimerAppGraphView::cellForColumn(int64_t column) const {
    return platform::runtime::cast<LapTimerAppGraphCell>(
        collectionView_->cellForItemAtIndexPath(std::make_shared<QFIndexPath>(0, column)));
}

// Runs on each time update and avoids a reload: it adjusts the running column, the floating label
// and, when the lap becomes the longest, two dot colours. A running cell that is off screen is
// skipped.
void LapTimerAppGraphView::setCurrentLapTime(double t) {
    currentLapTime_ = t;
    int64_t n = static_cast<int64_t>(lapTimes_.size());
    // The time is stored first, so column 0 can still read it through lapTimeForIndex.
    if (n == 0) return;
    auto running = cellForColumn(n);
    if (running) {
        running->updateLine();
        running->updateDotColor();
    }
    if (shouldDisplayCurrentLapTime_ && currentLapLabel_) {
        size_t before = currentLapLabel_->text().size();
        currentLapLabel_->setText(TSWFormatStopwatchTime(t));
        if (currentLapLabel_->text().size() != before) currentLapLabel_->sizeToFit();
        CGSize s = currentLapLabel_->bounds().size;
        CGFloat H = bounds().size.height;
        // Ends the label 4 points left of the running dot. With inset 30, two laps and spacing 24
        // the dot is at 30 + 72 = 102, so a 50 point label starts at 48.
        CGFloat x = inset_.left + lapSpacing_ * CGFloat(n + 1) - s.width - 4;
        CGFloat y = heightForTime(t) - s.height / 2;
        // Keeps the label above the lap numbers, then inside the top edge. The top limit comes
        // last and wins if the view is too low for both.
        y = std::min<CGFloat>(y, H - lapLabelHeight_ - s.height);
        y = std::max<CGFloat>(y, 0);
        auto self = selfOf(this);
        CGRect placed{{UIRoundToViewScale(x, self), UIRoundToViewScale(y, self)}, s};
        if (!(currentLapLabel_->frame() == placed)) currentLapLabel_->setFrame(placed);
        if (currentLapLabel_->isHidden()) currentLapLabel_->setHidden(false);
    }
    // The running lap takes over as longest, so the old one loses its red. This has to follow
    // updateDotColor, which has just made the running dot white.
    if (t > maxLapTime_) {
        if (running) running->dotView()->setBackgroundColor(UIColor::systemRedColor());
        if (auto longest = cellForColumn(maxLap_)) longest->dotView()->setBackgroundColor(UIColor::whiteColor());
    }
}

// Showing the label again replaces the old one rather than adding a second. The new label is empty
// and gets its text and place from the next setCurrentLapTime with laps present.
void LapTimerAppGraphView::setShouldDisplayCurrentLapTime(bool show) {
    if (show) {
        if (currentLapLabel_) currentLapLabel_->removeFromSuperview();
        currentLapLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
        currentLapLabel_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0, 0.4f));
        currentLapLabel_->setTextColor(UIColor::whiteColor());
        currentLapLabel_->setFont(platform::complication::DSTFontWithMonospacedNumbers(
            UIFont::systemFontOfSize(KUICDeviceIsCompact() ? 13 : 15)));
        // As part of the scrolled content, the label moves with the columns.
        collectionView_->addSubview(currentLapLabel_);
    } else if (currentLapLabel_) {
        currentLapLabel_->removeFromSuperview();
        currentLapLabel_.reset();
    }
    shouldDisplayCurrentLapTime_ = show;
}

int64_t LapTimerAppGraphView::collectionViewNumberOfItemsInSection(const Id &, int64_t) const {
    // One more than the finished laps, for the running one, so there is a column even with no
    // laps.
    return static_cast<int64_t>(lapTimes_.size()) + 1;
}

Id LapTimerAppGraphView::collectionViewCellForItemAtIndexPath(const Id &collectionView, const Id &indexPath) {
    auto view = platform::runtime::cast<UICollectionView>(collectionView);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!view || !path) return nullptr;
    auto cell = platform::runtime::cast<LapTimerAppGraphCell>(
        view->dequeueReusableCellWithReuseIdentifierForIndexPath(kLapTimerAppGraphCellIdentifier, indexPath));
    if (!cell) return nullptr;
    // The graph link and the font both have to be in place before setLap, which reads the first
    // and measures text with the second.
    cell->setGraphView(selfOf(this));
    int64_t r = path->item();
    auto font = lapLabelFont_ ? lapLabelFont_ : UIFont::systemFontOfSize(KUICDeviceIsCompact() ? 13 : 15);
    // Full hundreds show three digits where their neighbours show two, so they get smaller type:
    // 15 points becomes 12.6.
    if ((r + 1) % 100 == 0) font = font->fontWithSize(font->pointSize() * 0.84f);
    cell->lapLabel()->setFont(font);
    cell->setLap(static_cast<int32_t>(r));
    cell->separatorView()->setHidden(!shouldDisplayLapBars_);
    setNeedsLayout();
    return cell;
}

// Stacks the visible cells so that a lower column lies over the next one, which keeps the right
// half of its lap number from being covered. Each cell goes behind those handled before: with
// columns 3, 4 and 5, 5 ends up at the very back and 3 in front of both.
void LapTimerAppGraphView::sortCells() {
    int64_t lowest = -1;
    for (const Id &o : objectsOf(collectionView_->visibleCells()))
        if (auto c = platform::runtime::cast<LapTimerAppGraphCell>(o); c && (lowest < 0 || c->lap() < lowest))
            lowest = c->lap();
    if (lowest < 0) return;
    for (int64_t column = lowest;; ++column) {
        auto cell = cellForColumn(column);
        // The walk ends at the first column without a cell, which lies just past the last one
        // shown.
        if (!cell) break;
        collectionView_->sendSubviewToBack(cell);
    }
}

}  // namespace apps
