#pragma once
// Scroll views and what scrolls: tables with sections, cells and reuse, the
// wrist framework's tables and tiled layout views, and page indicators.
// Only the cells and tiles on screen exist; the others are made (or reused)
// as scrolling brings them in.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/gesture.h"

namespace platform::ui {

class KUICCrownInputSequencer;

class UIScrollView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIScrollView, UIView)
    Id initWithFrame(CGRect frame);

    CGSize contentSize() const { return contentSize_; }
    void setContentSize(CGSize s);
    CGPoint contentOffset() const { return bounds().origin; }
    void setContentOffset(CGPoint p);
    void setContentOffsetAnimated(CGPoint p, bool animated);
    UIEdgeInsets contentInset() const { return inset_; }
    // A new inset takes the offset into the range it allows (not while a
    // finger holds the view): a negative top inset scrolls the content's
    // first points away.
    void setContentInset(UIEdgeInsets i);
    UIEdgeInsets adjustedContentInset() const { return inset_; }
    int64_t contentInsetAdjustmentBehavior() const { return insetBehavior_; }
    void setContentInsetAdjustmentBehavior(int64_t b) { insetBehavior_ = b; }
    bool isPagingEnabled() const { return paging_; }
    void setPagingEnabled(bool p) { paging_ = p; }
    bool bounces() const { return bounces_; }
    void setBounces(bool b) { bounces_ = b; }
    bool alwaysBounceVertical() const { return bounceV_; }
    void setAlwaysBounceVertical(bool b) { bounceV_ = b; }
    bool isDirectionalLockEnabled() const { return lock_; }
    void setDirectionalLockEnabled(bool l) { lock_ = l; }
    bool showsHorizontalScrollIndicator() const { return showsH_; }
    void setShowsHorizontalScrollIndicator(bool s) { showsH_ = s; }
    bool showsVerticalScrollIndicator() const { return showsV_; }
    void setShowsVerticalScrollIndicator(bool s) { showsV_ = s; }
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool e) { scrollEnabled_ = e; }
    CGFloat decelerationRate() const { return deceleration_; }
    void setDecelerationRate(CGFloat r) { deceleration_ = r; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) {
        delegate_ = d;
        delegateSet_ = d;
        delegateSetObject_ = d.get();
    }
    bool isTracking() const { return tracking_; }
    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return false; }
    void scrollRectToVisibleAnimated(CGRect rect, bool animated);
    // After the content shrank: an offset past its new end comes back to the
    // end (not while a finger holds the view), so that the view shows the
    // content's last part rather than nothing.
    void _adjustContentOffsetIfNecessary();
    // A tap on the status bar asks the frontmost scroll view that has
    // scrollsToTop (input::tapStatusBar) to go to its top; it tells its
    // delegate scrollViewDidScrollToTop:. Answers whether it scrolled.
    bool scrollsToTop() const { return scrollsToTop_; }
    // The zoom of the content: kept between the minimum and maximum (both 1
    // unless set); headless, only the scale is kept and dumped.
    CGFloat zoomScale() const { return zoomScale_; }
    void setZoomScale(CGFloat s);
    CGFloat minimumZoomScale() const { return minZoom_; }
    void setMinimumZoomScale(CGFloat s) { minZoom_ = s; }
    CGFloat maximumZoomScale() const { return maxZoom_; }
    void setMaximumZoomScale(CGFloat s) { maxZoom_ = s; }
    void setScrollsToTop(bool s) { scrollsToTop_ = s; }
    bool _scrollToTopIfPossible(bool animated);
    // The offsets the content can take.
    CGPoint minimumContentOffset() const;
    CGPoint maximumContentOffset() const;

    bool canBecomeFirstResponder() const { return true; }
    // Its drag recogniser (made on first use).
    std::shared_ptr<UIPanGestureRecognizer> panGestureRecognizer();
    // The wrist framework's crown input: the direction the crown scrolls
    // (2 vertical), and the flash of its indicator (counted).
    int64_t crownInputScrollDirection() const { return crownDirection_; }
    void setCrownInputScrollDirection(int64_t d) { crownDirection_ = d; }
    void flashScrollIndicators() { ++flashes_; }
    int64_t _indicatorFlashes() const { return flashes_; }
    void kuic_setCrownInputScrollDirection(int64_t d) { setCrownInputScrollDirection(d); }
    // The wrist framework's crown indicator of the view: its sequencer
    // holds the indicator's mode and visibility (it never takes the crown
    // from the view), and a flash of it is counted.
    std::shared_ptr<KUICCrownInputSequencer> kuic_crownInputSequencer();
    void kuic_flashCrownIndicator() { ++crownFlashes_; }
    int64_t _crownIndicatorFlashes() const { return crownFlashes_; }
    // Null until something asked for it.
    std::shared_ptr<KUICCrownInputSequencer> _crownIndicator() const { return crownIndicator_; }

    // Input (input.h): a drag of the content, and the crown.
    void _beginDrag(CGPoint screenPoint);
    void _dragTo(CGPoint screenPoint);
    void _endDrag(CGPoint velocity);
    // Scrolls by the crown's points; answers whether it moved.
    bool _crownScroll(CGFloat points);

    // The test harness's scroll test: pages to the bottom and back the
    // given number of times, then reports the test finished.
    void _performScrollTestIterationsDelta(const std::string &name, int64_t iterations, int64_t delta);
    void _performScrollTestToBottomIterationsDelta(const std::string &name, int64_t iterations, int64_t delta);

    bool accessibilityScroll(int64_t direction);

  protected:
    // Where a drag that ends at target comes to rest (a subclass may snap it).
    virtual CGPoint _restingOffsetForDragEnd(CGPoint target, CGPoint) const { return target; }
    void tellDelegate(const char *selector);
    CGPoint clamp(CGPoint p) const;
    CGSize contentSize_;
    UIEdgeInsets inset_;
    int64_t insetBehavior_ = 0, crownDirection_ = 0, flashes_ = 0, crownFlashes_ = 0;
    std::shared_ptr<KUICCrownInputSequencer> crownIndicator_;
    bool paging_ = false, bounces_ = true, bounceV_ = false, lock_ = false, showsH_ = true, showsV_ = true;
    bool scrollEnabled_ = true, tracking_ = false, dragging_ = false, scrollsToTop_ = true;
    CGFloat deceleration_ = 0.998f;
    CGFloat zoomScale_ = 1, minZoom_ = 1, maxZoom_ = 1;
    std::weak_ptr<QFObject> delegate_;
    CGPoint dragStartOffset_, dragStartPoint_;
    std::shared_ptr<UIPanGestureRecognizer> pan_;

  private:
    // The delegate setDelegate: was given, while delegate_ is still that
    // object (the ivar can be written past the setter) and it is alive; else
    // null. A scroll step tells it without taking a reference.
    QFObject *delegateAsSet() const {
        if (delegate_.expired() || delegate_.owner_before(delegateSet_) || delegateSet_.owner_before(delegate_)) return nullptr;
        return delegateSetObject_;
    }
    std::weak_ptr<QFObject> delegateSet_;
    QFObject *delegateSetObject_ = nullptr;
};

inline constexpr int64_t UITableViewCellAccessoryCheckmark = 3;

class UITableViewCell : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UITableViewCell, UIView)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    Id initWithFrame(CGRect frame);
    std::string reuseIdentifier() const { return reuseIdentifier_; }
    std::shared_ptr<UIView> contentView() const { return contentView_; }
    std::shared_ptr<UILabel> textLabel();
    std::shared_ptr<UILabel> detailTextLabel();
    std::shared_ptr<UIImageView> imageView();
    std::shared_ptr<UIView> backgroundView() const { return backgroundView_; }
    void setBackgroundView(const std::shared_ptr<UIView> &v);
    std::shared_ptr<UIView> selectedBackgroundView() const { return selectedBackgroundView_; }
    void setSelectedBackgroundView(const std::shared_ptr<UIView> &v) { selectedBackgroundView_ = v; }
    int64_t selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(int64_t s) { selectionStyle_ = s; }
    // The checkmark (UITableViewCellAccessoryCheckmark) shows at the
    // trailing edge, in the tint colour, when the cell has no accessory view.
    int64_t accessoryType() const { return accessory_; }
    void setAccessoryType(int64_t a);
    // A view at the cell's trailing edge, centred on its height; the
    // content view gives it room.
    std::shared_ptr<UIView> accessoryView() const { return accessoryView_; }
    void setAccessoryView(const std::shared_ptr<UIView> &v);
    bool isSelected() const { return selected_; }
    void setSelected(bool s) { setSelectedAnimated(s, false); }
    void setSelectedAnimated(bool s, bool animated);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h) { setHighlightedAnimated(h, false); }
    void setHighlightedAnimated(bool h, bool animated);
    void prepareForReuse() {}
    void layoutSubviews();

    bool isAccessibilityElement() const { return ax_.isElement.value_or(true); }
    std::string accessibilityLabel() const;
    accessibility::Traits accessibilityTraits() const;

  protected:
    std::string reuseIdentifier_;
    int64_t style_ = 0, selectionStyle_ = 3, accessory_ = 0;
    std::shared_ptr<UIView> contentView_, backgroundView_, selectedBackgroundView_, accessoryView_;
    std::shared_ptr<UILabel> textLabel_, detailTextLabel_, checkmark_;
    std::shared_ptr<UIImageView> imageView_;
    bool selected_ = false, highlighted_ = false;
};

class UITableView : public UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(UITableView, UIScrollView)
    Id initWithFrameStyle(CGRect frame, int64_t style);
    Id initWithFrame(CGRect frame);

    int64_t style() const { return style_; }
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d);
    CGFloat rowHeight() const { return rowHeight_; }
    void setRowHeight(CGFloat h) { rowHeight_ = h; }
    CGFloat sectionHeaderHeight() const { return headerHeight_; }
    void setSectionHeaderHeight(CGFloat h) { headerHeight_ = h; }
    int64_t separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(int64_t s) { separatorStyle_ = s; }
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool a) { allowsSelection_ = a; }
    bool isEditing() const { return editing_; }
    void setEditing(bool e) { editing_ = e; }

    void registerClassForCellReuseIdentifier(Class *cls, const std::string &identifier);
    Id dequeueReusableCellWithIdentifier(const std::string &identifier);
    Id dequeueReusableCellWithIdentifierForIndexPath(const std::string &identifier, const Id &indexPath);

    void reloadData();
    void reloadRowsAtIndexPathsWithRowAnimation(const Id &indexPaths, int64_t animation);
    void insertRowsAtIndexPathsWithRowAnimation(const Id &indexPaths, int64_t animation);
    void deleteRowsAtIndexPathsWithRowAnimation(const Id &indexPaths, int64_t animation);
    void reloadSectionsWithRowAnimation(const Id &sections, int64_t animation);
    void beginUpdates();
    void endUpdates();

    int64_t numberOfSections() const { return static_cast<int64_t>(sections_.size()); }
    int64_t numberOfRowsInSection(int64_t section) const;
    Id visibleCells() const;
    Id indexPathsForVisibleRows() const;
    Id cellForRowAtIndexPath(const Id &indexPath) const;
    Id indexPathForCell(const Id &cell) const;
    Id indexPathForRowAtPoint(CGPoint point) const;
    CGRect rectForRowAtIndexPath(const Id &indexPath) const;
    Id indexPathForSelectedRow() const;
    void selectRowAtIndexPathAnimatedScrollPosition(const Id &indexPath, bool animated, int64_t position);
    void deselectRowAtIndexPathAnimated(const Id &indexPath, bool animated);
    void scrollToRowAtIndexPathAtScrollPositionAnimated(const Id &indexPath, int64_t position, bool animated);

    void layoutSubviews();
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    void touchesBeganWithEvent(const Id &, const Id &) {}
    void touchesMovedWithEvent(const Id &, const Id &) {}
    void touchesCancelledWithEvent(const Id &, const Id &) {}
    Id _accessibilitySubelements() const;

  protected:
    struct Section {
        CGFloat top = 0, headerHeight = 0;
        std::vector<CGFloat> rowTops, rowHeights;
        std::shared_ptr<UIView> header;
    };
    void rebuildGeometry();
    void retile();
    std::shared_ptr<UITableViewCell> cellFor(int64_t section, int64_t row);

    int64_t style_ = 0, separatorStyle_ = 1;
    std::weak_ptr<QFObject> dataSource_;
    CGFloat rowHeight_ = 44, headerHeight_ = 0;
    bool allowsSelection_ = true, editing_ = false, needsReload_ = true;
    int updateDepth_ = 0;
    std::vector<Section> sections_;
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<UITableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<UITableViewCell>>> reuse_;
    std::map<std::string, Class *> registered_;
    std::optional<std::pair<int64_t, int64_t>> selected_;
};

// The wrist framework's table and cell.
class KUICTableView : public UITableView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICTableView, UITableView)
    bool cellSwipeEnabled() const { return swipe_; }
    void setCellSwipeEnabled(bool s) { swipe_ = s; }
    bool _canSwipeToEditRowAtIndexPath(const Id &) const { return swipe_; }

  private:
    bool swipe_ = false;
};

// The wrist framework's section header or footer: one label, styled as a
// header or a footer, knowing its table.
inline constexpr const char *KUICTableHeaderFooterViewIdentifier = "KUICTableHeaderFooterView";
class KUICTableHeaderFooterView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICTableHeaderFooterView, UIView)
    Id initWithReuseIdentifier(const std::string &identifier);
    std::string reuseIdentifier() const { return reuseIdentifier_; }
    std::shared_ptr<UILabel> textLabel() const { return label_; }
    std::string text() const { return label_ ? label_->text() : std::string(); }
    void setText(const std::string &text);
    bool isSectionHeader() const { return header_; }
    void setSectionHeader(bool header) { header_ = header; }
    Id tableView() const { return table_.lock(); }
    void setTableView(const Id &table) { table_ = table; }
    void layoutSubviews();

  private:
    std::string reuseIdentifier_;
    std::shared_ptr<UILabel> label_;
    bool header_ = true;
    std::weak_ptr<QFObject> table_;
};

class KUICTableViewCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(KUICTableViewCell, UITableViewCell)
    Id initWithReuseIdentifier(const std::string &identifier);
    // The rounded pill behind the cell's content (dark grey at first).
    std::shared_ptr<UIColor> backgroundPillColor() const;
    void setBackgroundPillColor(const std::shared_ptr<UIColor> &color);

  private:
    std::shared_ptr<UIColor> pillColor_;
};

// A tile that follows its distance from the middle of the scroller: easing
// 0 when the tile sits centred, growing in magnitude as it moves away (1 a
// whole page, the scroller's height, off), negative above the middle and positive below.
// The base class only keeps the value; subclasses react to it.
class KUICTileView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICTileView, UIView)
    Id initWithFrame(CGRect frame);
    float easing() const { return easing_; }
    void setEasing(float e) { easing_ = e; }

  private:
    float easing_ = 0;
};

// The tile size that makes each tile a page as large as the view.
inline constexpr CGSize KUICTileSizeFullPage{-1, -1};

// A vertical layout of sections of equal-size tiles, asked of its data
// source; tiles are views dequeued by class. Between beginUpdates and
// endUpdatesAnimated:bounceForPinnedRow: the delegate is told (it may pin
// the tile it shows, tiledLayoutViewWillBeginUpdates: and
// tiledLayoutViewDidEndUpdates:), so a reload can bring it back.
class KUICTiledLayoutView : public UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICTiledLayoutView, UIScrollView)
    void beginUpdates();
    void endUpdatesAnimatedBounceForPinnedRow(bool animated, bool bounce);
    // The offset that rests the tile's point at gravity of its height on
    // gravity of the view's height (0 top, 0.5 middle), clamped.
    CGPoint contentOffsetForIndexPathVerticalGravity(const Id &indexPath, CGFloat gravity) const;
    Id initWithFrame(CGRect frame);
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d);
    void reloadData();
    // itemIndexes: a QFArray of numbers (or one number).
    void reloadDataInSectionItemIndexes(int64_t section, const Id &itemIndexes);
    Id dequeueTileOfClassForIndexPath(Class *cls, const Id &indexPath);
    Id indexPathAtPoint(CGPoint point) const;
    CGPoint adjustTargetContentOffsetVerticalGravity(CGPoint target, CGFloat gravity) const;
    Id visibleTiles() const;
    Id tileAtIndexPath(const Id &indexPath) const;
    // Asked before its first layout, it lays its tiles out first, so the
    // rectangle is measured against the content it will have.
    void scrollRectToVisibleAnimated(CGRect rect, bool animated);
    void layoutSubviews();
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    void touchesBeganWithEvent(const Id &, const Id &) {}
    void touchesMovedWithEvent(const Id &, const Id &) {}
    void touchesCancelledWithEvent(const Id &, const Id &) {}
    Id _accessibilitySubelements() const;

  private:
    struct Section {
        CGFloat top = 0;
        std::vector<CGRect> tiles;
    };
    void rebuildGeometry();
    void retile();
    std::weak_ptr<QFObject> dataSource_;
    std::vector<Section> sections_;
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<UIView>> visible_;
    // Tiles put aside, by class, each with the place it last showed.
    struct Spare {
        std::pair<int64_t, int64_t> place;
        std::shared_ptr<UIView> tile;
    };
    std::map<Class *, std::vector<Spare>> reuse_;
    bool needsReload_ = true;
    int updateDepth_ = 0;
};

class KUICPageIndicatorView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICPageIndicatorView, UIView)
    Id initWithNumberOfPages(int64_t pages);
    int64_t numberOfPages() const { return pages_; }
    void setNumberOfPages(int64_t n) { pages_ = n; setNeedsDisplay(); }
    int64_t currentPage() const { return current_; }
    void setCurrentPage(int64_t p);
    CGSize sizeThatFits(CGSize size) const;
    void drawRect(CGRect rect);
    bool isAccessibilityElement() const { return ax_.isElement.value_or(true); }
    std::string accessibilityValue() const;
    accessibility::Traits accessibilityTraits() const {
        return ax_.traits.value_or(accessibility::ViewSpeakTraitAdjustable);
    }
    void accessibilityIncrement() { setCurrentPage(current_ + 1); }
    void accessibilityDecrement() { setCurrentPage(current_ - 1); }

  private:
    int64_t pages_ = 0, current_ = 0;
};

// Dots for pages, the current one in its tint; a tap on the left or right
// half moves one page that way and sends value-changed.
class UIPageControl : public UIControl {
  public:
    PLATFORM_RUNTIME_CLASS(UIPageControl, UIControl)
    bool _takesSingleTaps() const override { return true; }
    Id init() { return runtime::send<Id(CGRect)>(this, runtime::selector("initWithFrame:"), CGRectZero); }
    int64_t numberOfPages() const { return pages_; }
    void setNumberOfPages(int64_t n);
    int64_t currentPage() const { return current_; }
    void setCurrentPage(int64_t p);
    std::shared_ptr<UIColor> currentPageIndicatorTintColor() const { return currentTint_; }
    void setCurrentPageIndicatorTintColor(const std::shared_ptr<UIColor> &c);
    std::shared_ptr<UIColor> pageIndicatorTintColor() const { return tint_; }
    void setPageIndicatorTintColor(const std::shared_ptr<UIColor> &c);
    CGSize sizeThatFits(CGSize size) const;
    void drawRect(CGRect rect);
    void touchesEndedWithEvent(const Id &touches, const Id &event);
    bool isAccessibilityElement() const { return ax_.isElement.value_or(true); }
    std::string accessibilityValue() const;
    accessibility::Traits accessibilityTraits() const {
        return ax_.traits.value_or(accessibility::ViewSpeakTraitAdjustable);
    }

  private:
    int64_t pages_ = 0, current_ = 0;
    std::shared_ptr<UIColor> currentTint_ = UIColor::whiteColor(), tint_ = UIColor::colorWithWhiteAlpha(1, 0.35f);
};

}  // namespace platform::ui
