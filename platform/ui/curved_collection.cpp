/*
 * Lays out a vertical collection in lines of a per-section item count and tells placed cells how
 * far they stick out past the top or bottom edge. The layout object supplies the count, spacing
 * and snapping, while item sizes come from the view's own delegate. _prepareLayout turns these
 * into frames_, one list of rectangles per section. Hit testing, layout attributes and drag
 * snapping read that cache, so it has to be rebuilt before they can reflect changed data. The end
 * of a drag runs through _restingOffsetForDragEnd to restingOffsetForOffset, which asks the layout
 * about snapping anew each time.
 */
#include "platform/ui/curved_collection.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

PLATFORM_RUNTIME_REGISTER(KUICCurvedCollectionViewLayoutAttributes) {
    c.property<&KUICCurvedCollectionViewLayoutAttributes::indexPath>("indexPath");
    c.property<&KUICCurvedCollectionViewLayoutAttributes::frame>("frame");
    c.property<&KUICCurvedCollectionViewLayoutAttributes::bounds>("bounds");
    c.property<&KUICCurvedCollectionViewLayoutAttributes::easing>("easing");
}

PLATFORM_RUNTIME_REGISTER(KUICCurvedFlowLayout) {
    c.property<&KUICCurvedFlowLayout::delegate, &KUICCurvedFlowLayout::setDelegate>("delegate");
}

// The answer is raised to at least 1 because _prepareLayout takes item indexes modulo this count,
// and a zero there would divide by zero.
int64_t KUICCurvedFlowLayout::preferredCellCountForSection(int64_t section) const {
    Id d = delegate();
    if (!runtime::respondsToSelector(d, "curvedFlowLayout:preferredCellCountForSection:"_sel)) return 1;
    // In a const method shared_from_this() gives a pointer to const, so the const is cast off to
    // pass the layout as an Id. The layout must therefore be owned by a shared pointer.
    auto self = std::const_pointer_cast<QFObject>(shared_from_this());
    return std::max<int64_t>(
        send<int64_t(Id, int64_t)>(d, "curvedFlowLayout:preferredCellCountForSection:"_sel, self, section), 1);
}

int64_t KUICCurvedFlowLayout::snappingBehaviorForSection(int64_t section) const {
    Id d = delegate();
    if (!runtime::respondsToSelector(d, "curvedFlowLayout:snappingBehaviorForSection:"_sel))
        return KUICCurvedSnappingBehaviorNone;
    auto self = std::const_pointer_cast<QFObject>(shared_from_this());
    // The number is passed on unchecked; restingOffsetForOffset treats a value other than
    // KUICCurvedSnappingBehaviorItems as no snapping.
    return send<int64_t(Id, int64_t)>(d, "curvedFlowLayout:snappingBehaviorForSection:"_sel, self, section);
}

CGFloat KUICCurvedFlowLayout::easingForFrameInBounds(CGRect frame, CGRect shown) {
    CGFloat h = frame.size.height;
    // The negated test also catches a height that is not a number, so nothing below divides by it
    // or by zero.
    if (!(h > 0)) return 0;
    CGFloat below = CGRectGetMaxY(frame) - CGRectGetMaxY(shown);
    CGFloat above = shown.origin.y - frame.origin.y;
    // With shown spanning 0 to 100, a frame 40 high at y 80 ends 20 too low and gives 0.5, and one
    // at y -10 gives -0.25. The bottom is tested first, so an item that sticks out at both ends
    // gets the positive value.
    if (below > 0) return std::min<CGFloat>(below / h, 1);
    if (above > 0) return -std::min<CGFloat>(above / h, 1);
    return 0;
}

PLATFORM_RUNTIME_REGISTER(KUICCurvedCollectionView) {
    c.method<&KUICCurvedCollectionView::initWithFrameCollectionViewLayout>("initWithFrame:collectionViewLayout:");
    c.method<&KUICCurvedCollectionView::layoutAttributesForItemAtIndexPath>("layoutAttributesForItemAtIndexPath:");
    c.method<&KUICCurvedCollectionView::indexPathForItemAtPoint>("indexPathForItemAtPoint:");
    c.method<&KUICCurvedCollectionView::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&KUICCurvedCollectionView::touchesMovedWithEvent>("touchesMoved:withEvent:");
    c.method<&KUICCurvedCollectionView::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
    c.method<&KUICCurvedCollectionView::touchesEndedWithEvent>("touchesEnded:withEvent:");
}

Id KUICCurvedCollectionView::indexPathForItemAtPoint(CGPoint point) const {
    // The point is compared with frames_ directly, so it must be in the same coordinates. Where
    // frames overlap, the earliest item in section and item order wins.
    for (size_t s = 0; s < frames_.size(); ++s)
        for (size_t i = 0; i < frames_[s].size(); ++i)
            if (CGRectContainsPoint(frames_[s][i], point))
                return std::make_shared<QFIndexPath>(static_cast<int64_t>(s), static_cast<int64_t>(i));
    return nullptr;
}

void KUICCurvedCollectionView::touchesEndedWithEvent(const Id &touches, const Id &) {
    std::shared_ptr<UITouch> touch;
    for (const Id &t : objectsOf(touches))
        if ((touch = runtime::cast<UITouch>(t))) break;
    // A touch that ends while the view is being dragged belongs to the scroll and selects nothing.
    if (!touch || isDragging()) return;
    Id path = indexPathForItemAtPoint(touch->locationInView(selfOf(this)));
    Id d = delegate();
    if (!path || !d) return;
    auto self = shared_from_this();
    if (runtime::respondsToSelector(d, "collectionView:shouldHighlightItemAtIndexPath:"_sel) &&
        !send<bool(Id, Id)>(d, "collectionView:shouldHighlightItemAtIndexPath:"_sel, self, path))
        return;
    if (runtime::respondsToSelector(d, "collectionView:didSelectItemAtIndexPath:"_sel))
        send<void(Id, Id)>(d, "collectionView:didSelectItemAtIndexPath:"_sel, self, path);
}

Id KUICCurvedCollectionView::initWithFrameCollectionViewLayout(CGRect frame,
                                                               const std::shared_ptr<UICollectionViewLayout> &layout) {
    auto l = layout ? layout : std::make_shared<KUICCurvedFlowLayout>();
    return UICollectionView::initWithFrameCollectionViewLayout(frame, l);
}

// Null when the view was given another kind of layout. _prepareLayout then puts one item on each
// line, and restingOffsetForOffset leaves offsets as they are.
std::shared_ptr<KUICCurvedFlowLayout> KUICCurvedCollectionView::curved() const {
    return runtime::cast<KUICCurvedFlowLayout>(Id(collectionViewLayout()));
}

void KUICCurvedCollectionView::_prepareLayout() {
    // The cache is emptied first and filled a section at a time, so a delegate that asks for a
    // frame while giving sizes finds only the sections already finished.
    frames_.clear();
    auto flow = runtime::cast<UICollectionViewFlowLayout>(Id(collectionViewLayout()));
    auto layout = curved();
    UIEdgeInsets in = flow ? flow->sectionInset() : UIEdgeInsets{};
    CGFloat lineSpacing = flow ? flow->minimumLineSpacing() : 0, interitem = flow ? flow->minimumInteritemSpacing() : 0;
    CGSize fallback = flow ? flow->itemSize() : CGSize{50, 50};
    Id d = delegate();
    bool sized = runtime::respondsToSelector(d, "collectionView:layout:sizeForItemAtIndexPath:"_sel);
    auto self = shared_from_this();
    CGFloat y = 0;
    for (int64_t s = 0; s < numberOfSections(); ++s) {
        int64_t perLine = layout ? layout->preferredCellCountForSection(s) : 1;
        std::vector<CGRect> section;
        y += in.top;
        CGFloat x = in.left, lineHeight = 0;
        int64_t n = numberOfItemsInSection(s);
        for (int64_t i = 0; i < n; ++i) {
            CGSize size = sized ? send<CGSize(Id, Id, Id)>(d, "collectionView:layout:sizeForItemAtIndexPath:"_sel, self,
                                                           Id(collectionViewLayout()),
                                                           Id(std::make_shared<QFIndexPath>(s, i)))
                                : fallback;
            size.width = std::max<CGFloat>(size.width, 0);
            size.height = std::max<CGFloat>(size.height, 0);
            // The first item's line is already open, hence i > 0. With 2 per line, insets of 10 at
            // the top and 5 at the left, both spacings 10 and items of 50 by 50, the third item
            // moves y from 10 to 70 and x back to 5.
            if (i > 0 && i % perLine == 0) {
                y += lineHeight + lineSpacing;
                x = in.left;
                lineHeight = 0;
            }
            section.push_back({{x, y}, size});
            x += size.width + interitem;
            // The tallest item sets the line's height, so the next line starts below all of them.
            lineHeight = std::max(lineHeight, size.height);
        }
        // The last line adds no line spacing. An empty section adds just its insets, and its empty
        // list is still stored so that indexes in frames_ match section numbers.
        y += lineHeight + in.bottom;
        frames_.push_back(std::move(section));
    }
}

CGRect KUICCurvedCollectionView::_frameForItem(int64_t section, int64_t item) const {
    if (section < 0 || static_cast<size_t>(section) >= frames_.size()) return CGRectZero;
    auto &items = frames_[static_cast<size_t>(section)];
    if (item < 0 || static_cast<size_t>(item) >= items.size()) {
        // An empty section sits where it starts.
        CGFloat top = 0;
        for (int64_t s = section - 1; s >= 0 && top == 0; --s)
            if (!frames_[static_cast<size_t>(s)].empty()) top = CGRectGetMaxY(frames_[static_cast<size_t>(s)].back());
        return {{0, top}, {0, 0}};
    }
    return items[static_cast<size_t>(item)];
}

Id KUICCurvedCollectionView::layoutAttributesForItemAtIndexPath(const Id &path) const {
    auto p = runtime::cast<QFIndexPath>(path);
    // The range is checked here because _frameForItem answers a missing item with an empty
    // rectangle, which could not be told from a real item of no size.
    if (!p || p->section() < 0 || static_cast<size_t>(p->section()) >= frames_.size() || p->item() < 0 ||
        static_cast<size_t>(p->item()) >= frames_[static_cast<size_t>(p->section())].size())
        return nullptr;
    auto a = std::make_shared<KUICCurvedCollectionViewLayoutAttributes>();
    a->indexPath_ = std::make_shared<QFIndexPath>(p->section(), p->item());
    a->frame_ = _frameForItem(p->section(), p->item());
    // The easing is worked out against the bounds of this moment; attributes handed out earlier do
    // not follow a later scroll.
    a->easing_ = KUICCurvedFlowLayout::easingForFrameInBounds(a->frame_, bounds());
    return a;
}

void KUICCurvedCollectionView::_didPlaceCell(const std::shared_ptr<UICollectionViewCell> &cell, int64_t section,
                                             int64_t item) {
    if (!runtime::respondsToSelector(cell, "applyLayoutAttributes:"_sel)) return;
    Id attributes = layoutAttributesForItemAtIndexPath(Id(std::make_shared<QFIndexPath>(section, item)));
    if (attributes) send<void(Id)>(cell, "applyLayoutAttributes:"_sel, attributes);
}

CGPoint KUICCurvedCollectionView::restingOffsetForOffset(CGPoint offset) const {
    auto layout = curved();
    if (!layout) return offset;
    // Within a snapping section the offset goes to the nearer of the tops of
    // the line it falls in and the next one (the section's end after the last).
    for (size_t s = 0; s < frames_.size(); ++s) {
        if (frames_[s].empty() ||
            layout->snappingBehaviorForSection(static_cast<int64_t>(s)) != KUICCurvedSnappingBehaviorItems)
            continue;
        std::vector<CGFloat> tops;
        CGFloat end = 0;
        // Items on one line share their y, so only a larger y adds an entry. Two lines starting at
        // 0 and 100, the second 100 high, give 0, 100 and, with the end added, 200.
        for (const CGRect &f : frames_[s]) {
            if (tops.empty() || f.origin.y > tops.back()) tops.push_back(f.origin.y);
            end = std::max(end, CGRectGetMaxY(f));
        }
        tops.push_back(end);
        for (size_t i = 0; i + 1 < tops.size(); ++i) {
            if (offset.y < tops[i] || offset.y >= tops[i + 1]) continue;
            // With tops of 0, 100 and 200, an offset of 140 is 40 into its line, less than half of
            // 100, and rests at 100; 160 goes on to 200, and so does 150.
            CGFloat rest = offset.y - tops[i] < (tops[i + 1] - tops[i]) / 2 ? tops[i] : tops[i + 1];
            CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
            // std::clamp needs its lower bound not to exceed the upper one, so the upper is raised
            // to lo.y if the maximum offset lies below the minimum.
            return {offset.x, std::clamp(rest, lo.y, std::max(lo.y, hi.y))};
        }
    }
    return offset;
}

CGPoint KUICCurvedCollectionView::_restingOffsetForDragEnd(CGPoint target, CGPoint) const {
    return restingOffsetForOffset(target);
}

}  // namespace platform::ui
