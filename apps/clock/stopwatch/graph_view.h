#pragma once
// The lap graph: a horizontally scrolling strip of equal columns, one per
// completed lap and one for the running lap, each with a dot as high as
// its lap is long; and its columns, which draw the dot, the line from the
// previous lap's dot, the dashed average line, a separator bar and the lap
// number. The graph keeps what the columns share: the laps, the range and
// the extremes, the geometry, and the running lap's time label.

#include <cstdint>
#include <memory>

#include "platform/ui/collection.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

inline constexpr const char *kLapTimerAppGraphCellIdentifier = "GraphCell";

class LapTimerAppGraphView;

class LapTimerAppGraphCell : public UICollectionViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppGraphCell, UICollectionViewCell)
    Id initWithFrame(CGRect frame);
    void setLap(int32_t lap);
    int32_t lap() const { return _lap; }
    void updateLine();
    void updateDotColor();

    std::shared_ptr<LapTimerAppGraphView> graphView() const { return graphView_.lock(); }
    void setGraphView(const std::shared_ptr<LapTimerAppGraphView> &g) { graphView_ = g; }
    std::shared_ptr<UIView> dotView() const { return _dotView; }
    std::shared_ptr<UIView> lineView() const { return lineView_; }
    std::shared_ptr<UIImageView> avgLineView() const { return avgLineView_; }
    std::shared_ptr<UIView> separatorView() const { return separatorView_; }
    std::shared_ptr<UILabel> lapLabel() const { return lapLabel_; }

  private:
    std::weak_ptr<LapTimerAppGraphView> graphView_;
    std::shared_ptr<UIView> _dotView, lineView_, separatorView_;
    std::shared_ptr<UIImageView> avgLineView_;
    std::shared_ptr<UILabel> lapLabel_;
    int32_t _lap = -1;
};

class LapTimerAppGraphView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppGraphView, UIView)
    Id initWithFrameSectionInset(CGRect frame, UIEdgeInsets inset);

    Id laps() const { return laps_; }
    void setLaps(const Id &laps);
    double currentLapTime() const { return currentLapTime_; }
    void setCurrentLapTime(double t);
    double graphRange() const { return graphRange_; }
    double minLapTime() const { return minLapTime_; }
    double maxLapTime() const { return maxLapTime_; }
    uint32_t minLap() const { return minLap_; }
    uint32_t maxLap() const { return maxLap_; }
    float lapSpacing() const { return lapSpacing_; }
    float lapLabelHeight() const { return lapLabelHeight_; }
    void setLapLabelHeight(float h) { lapLabelHeight_ = h; }
    std::shared_ptr<UIFont> lapLabelFont() const { return lapLabelFont_; }
    void setLapLabelFont(const std::shared_ptr<UIFont> &f) { lapLabelFont_ = f; }
    bool shouldDisplayCurrentLapTime() const { return shouldDisplayCurrentLapTime_; }
    void setShouldDisplayCurrentLapTime(bool show);
    bool shouldDisplayLapBars() const { return shouldDisplayLapBars_; }
    void setShouldDisplayLapBars(bool show) { shouldDisplayLapBars_ = show; }
    std::shared_ptr<UICollectionView> collectionView() const { return collectionView_; }
    std::shared_ptr<UILabel> currentLapLabel() const { return currentLapLabel_; }
    void setGraphWidth(float width);

    float heightForTime(double t) const;
    double lapTimeForIndex(int64_t index) const;
    size_t lapCount() const { return lapTimes_.size(); }
    void updateYAxis();
    void addLapTimeToRange(double t);
    void resizeToFitLaps();
    void scrollToLastLap();
    void sortCells();

    int64_t collectionViewNumberOfItemsInSection(const Id &collectionView, int64_t section) const;
    Id collectionViewCellForItemAtIndexPath(const Id &collectionView, const Id &indexPath);
    void layoutSubviews() { sortCells(); }

  private:
    std::shared_ptr<LapTimerAppGraphCell> cellForColumn(int64_t column) const;
    Id laps_;
    std::vector<double> lapTimes_;
    double currentLapTime_ = 0, graphRange_ = 0, minLapTime_ = 0, maxLapTime_ = 0;
    uint32_t minLap_ = 0, maxLap_ = 0;
    float lapSpacing_ = 24, lapLabelHeight_ = 0;
    std::shared_ptr<UIFont> lapLabelFont_;
    bool shouldDisplayCurrentLapTime_ = false, shouldDisplayLapBars_ = false;
    std::shared_ptr<UICollectionView> collectionView_;
    std::shared_ptr<UICollectionViewFlowLayout> layout_;
    std::shared_ptr<UILabel> currentLapLabel_;
    UIEdgeInsets inset_;
};

// The lap number a column shows: up to lap 100 the number, from lap 101
// the last two digits, except multiples of 100 in full.
std::string LapTimerAppGraphLapNumberText(int32_t column);

}  // namespace apps
